/*
 * Gives the failure kinds their fixed German texts at construction, so that what() already holds
 * the message to show, and turns signed 32-bit overflow into an exception.
 */
#include "core/runtime_failure.h"

namespace vantro {

RangeCheckFailure::RangeCheckFailure() : RuntimeFailure(kRangeCheckMessage) {}

IntegerOverflowFailure::IntegerOverflowFailure() : RuntimeFailure(kIntegerOverflowMessage) {}

// MessageFor can run before the base class exists because it is static and uses no member.
InputOutputFailure::InputOutputFailure(int code) : RuntimeFailure(MessageFor(code)), code_(code) {}

std::string InputOutputFailure::MessageFor(int code) {
  switch (code) {
    case 2:
      return "Datei nicht gefunden";
    case 3:
      return "Ungültiger Dateiname";
    case 4:
      return "Zu viele geöffnete Dateien";
    case 5:
      return "Dateizugriff verweigert";
    case 100:
      return "Versuch hinter dem Dateiende zu lesen";
    case 101:
      return "Zu wenig Speicherplatz";
    case 106:
      return "Ungültige numerische Eingabe";
    default:
      return "E/A-Fehler " + std::to_string(code);
  }
}

// The builtin reports whether the exact sum fits, which avoids the undefined overflow of a plain
// signed addition: 2147483647 + 1 throws.
std::int32_t CheckedAdd(std::int32_t a, std::int32_t b) {
  std::int32_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) {
    throw IntegerOverflowFailure();
  }
  return result;
}

std::int32_t CheckedMultiply(std::int32_t a, std::int32_t b) {
  std::int32_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) {
    throw IntegerOverflowFailure();
  }
  return result;
}

}  // namespace vantro
