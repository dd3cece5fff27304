// "-" on the command line: standard input as the FILE of upload, verify and info, standard
// output as the OUT of read (whose other output then goes to standard error).
#pragma once

#include <string>
#include <variant>

#include "operations/firmware_file.h"

namespace vantro::cli {

inline constexpr const char* kStandardStreamArgument = "-";
// What the file read from standard input is called in log lines and messages, as compilers
// call it.
inline constexpr const char* kStandardInputName = "<stdin>";

inline bool IsStandardStream(const std::string& file) {
  return file == kStandardStreamArgument;
}

// The firmware file of the command line read whole: a file, or with "-" standard input (the
// descriptor in), which must not be a terminal; the reason when it cannot be read.
std::variant<FirmwareFile, std::string> ReadInputFile(const std::string& file, int in);

}  // namespace vantro::cli
