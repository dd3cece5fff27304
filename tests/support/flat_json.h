// A strict reader of the flat JSON objects that the programs write one per line: string,
// number, true, false and null values, no nesting. A line that is no such object gives nothing,
// so a test that reads a record also checks that it parses.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vantro::testing {

// A type of its own keeps a null value apart from a missing key. The comparison is needed so that
// whole JsonValue variants can be compared.
struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};
using JsonValue = std::variant<std::string, double, bool, JsonNull>;
using FlatObject = std::map<std::string, JsonValue>;

// One cursor, `at`, is shared by both lambdas and the main loop; each part leaves it just past
// what it consumed. The first violation gives up the whole text, so no partly filled object is
// returned.
inline std::optional<FlatObject> ParseFlatObject(const std::string& text) {
  std::size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
  };
  // Expects the cursor on the opening quote and leaves it after the closing one. Text that runs
  // out before the closing quote gives nothing.
  auto string = [&]() -> std::optional<std::string> {
    if (at >= text.size() || text[at] != '"')
      return std::nullopt;
    std::string value;
    for (++at; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        ++at;
        return value;
      }
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from looking negative where char is
      // signed and being refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return std::nullopt;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (++at >= text.size())
        return std::nullopt;
      switch (text[at]) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case '/':
          value += '/';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'u': {
          if (at + 4 >= text.size())
            return std::nullopt;
          // For example, the digits 001f give 31, stored as a single char.
          const long code = std::strtol(text.substr(at + 1, 4).c_str(), nullptr, 16);
          if (code >= 0x80)
            return std::nullopt;  // the programs escape only control characters
          value += static_cast<char>(code);
          // Stops on the last digit; the loop's own step then moves past it.
          at += 4;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  };
  FlatObject object;
  skip();
  if (at >= text.size() || text[at++] != '{')
    return std::nullopt;
  skip();
  // An empty object is valid and gives an empty map, not nothing.
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skip();
      const std::optional<std::string> key = string();
      skip();
      // The order matters: the bounds check guards the read of the colon, and the key is
      // dereferenced only once it is known to exist. A repeated key is refused instead of
      // overwriting the first value.
      if (!key || at >= text.size() || text[at++] != ':' || object.count(*key) != 0)
        return std::nullopt;
      skip();
      if (at >= text.size())
        return std::nullopt;
      if (text[at] == '"') {
        const std::optional<std::string> value = string();
        if (!value)
          return std::nullopt;
        object[*key] = *value;
      } else if (text.compare(at, 4, "true") == 0) {
        object[*key] = true;
        at += 4;
      } else if (text.compare(at, 5, "false") == 0) {
        object[*key] = false;
        at += 5;
      } else if (text.compare(at, 4, "null") == 0) {
        object[*key] = JsonNull{};
        at += 4;
      } else {
        // Whatever is left must be a number; strtod reports how far it read, and that distance
        // moves the cursor.
        const char* start = text.c_str() + at;
        char* end = nullptr;
        const double number = std::strtod(start, &end);
        if (end == start)
          return std::nullopt;
        object[*key] = number;
        at += static_cast<std::size_t>(end - start);
      }
      skip();
      if (at < text.size() && text[at] == ',') {
        ++at;
        // Another key must follow, so a comma right before the closing brace fails at the next
        // string.
        continue;
      }
      if (at < text.size() && text[at] == '}') {
        ++at;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  // Anything but white space after the closing brace is refused, such as a second object on the
  // same line.
  if (at != text.size())
    return std::nullopt;
  return object;
}

}  // namespace vantro::testing
