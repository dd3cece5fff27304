// The three kinds of runtime failure that end a running operation: the range check, the
// integer overflow and the input/output failure. Nothing below the window catches them; the
// window's handler guard shows their message in the exception box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantro {

class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An index or a value outside the declared range of its array or variable.
class RangeCheckFailure : public RuntimeFailure {
 public:
  RangeCheckFailure();
};

// An integer operation whose result does not fit its type.
class IntegerOverflowFailure : public RuntimeFailure {
 public:
  IntegerOverflowFailure();
};

// A failed file operation. Codes below 100 are the operating system's error codes, codes
// from 100 on those of the text-file input (100: read past the end of the file).
class InputOutputFailure : public RuntimeFailure {
 public:
  explicit InputOutputFailure(int code);
  int code() const { return code_; }

  // The message shown for a code, e.g. "Datei nicht gefunden" for 2, "E/A-Fehler 7" for 7.
  static std::string MessageFor(int code);

 private:
  int code_;
};

inline constexpr const char* kRangeCheckMessage = "Fehler bei Bereichsprüfung";
inline constexpr const char* kIntegerOverflowMessage = "Integerüberlauf";

// Checked element access: throws RangeCheckFailure for an index outside the container.
template <typename Container>
auto& CheckedAt(Container& container, long long index) {
  if (index < 0 || static_cast<unsigned long long>(index) >= container.size()) {
    throw RangeCheckFailure();
  }
  return container[static_cast<std::size_t>(index)];
}

// Checked 32-bit signed arithmetic: throws IntegerOverflowFailure when the result does not fit.
std::int32_t CheckedAdd(std::int32_t a, std::int32_t b);
std::int32_t CheckedMultiply(std::int32_t a, std::int32_t b);

}  // namespace vantro
