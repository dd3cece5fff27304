// The operation log's two routines. Error lines begin with "## "; diagnostic lines appear only
// in a build with DiagnosticOutput switched on.
#pragma once

#include <string>

#include "core/window.h"

namespace vantro {

inline constexpr bool DiagnosticOutput = false;

// Appends "## " followed by the text.
inline void LogError(WindowPort& window, const std::string& text) {
  window.AppendLogLine("## " + text);
}

// Appends the text unchanged, but only when DiagnosticOutput is on.
inline void LogInfo(WindowPort& window, const std::string& text) {
  window.TraceDiagnostic(text);
  if constexpr (DiagnosticOutput) {
    window.AppendLogLine(text);
  }
}

}  // namespace vantro
