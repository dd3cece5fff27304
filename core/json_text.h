// JSON as the programs write and read it: flat objects whose values are strings, numbers, true,
// false, null and arrays of strings (the board objects, log records, trace lines and state
// files). Strings are written quoted, with their escapes, and always UTF-8 (a byte that starts
// no well-formed sequence becomes U+FFFD, since paths and arguments may hold any bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantro {

std::string JsonString(std::string_view text);
std::string JsonStringArray(const std::vector<std::string>& items);

// One object, its members in the order they are added. Line: {"key":value,...} on one line;
// Indented: one member a line, two spaces in, "key": value (the state files, read by people).
class JsonObjectWriter {
 public:
  enum class Layout { Line, Indented };
  explicit JsonObjectWriter(Layout layout = Layout::Line) : layout_(layout) {}
  // Goes on with an object already written on one line: its members stay as they are, the
  // ones added go after them (an empty text starts a new object).
  static JsonObjectWriter Continuing(std::string_view object);

  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& Integer(std::string_view key, std::int64_t value);
  JsonObjectWriter& Unsigned(std::string_view key, std::uint64_t value);
  // A number with this many digits after the point ("%.6f").
  JsonObjectWriter& Fixed(std::string_view key, double value, int decimals);
  JsonObjectWriter& Boolean(std::string_view key, bool value);
  JsonObjectWriter& Null(std::string_view key);
  JsonObjectWriter& StringArray(std::string_view key, const std::vector<std::string>& items);

  std::string Text() const;

 private:
  JsonObjectWriter& Member(std::string_view key, const std::string& value);

  Layout layout_;
  std::string members_;
};

struct JsonValue {
  enum class Type { String, Number, Boolean, Null, StringArray };
  Type type = Type::Null;
  std::string text;                // String: the text, unescaped; Number: as written
  bool boolean = false;            // Boolean
  std::vector<std::string> items;  // StringArray, unescaped
  std::string raw;                 // the value as it stands in the text, escapes and all

  // A Number without fraction or exponent that fits; nothing for any other value.
  std::optional<std::int64_t> Integer() const;
  // Any Number; nothing for any other value.
  std::optional<double> Double() const;
};

struct JsonMember {
  std::string key;  // unescaped
  JsonValue value;
};

struct JsonObject {
  std::vector<JsonMember> members;  // in the order written; a key written twice stands twice

  // The value of the key's last member, or nothing.
  const JsonValue* Find(std::string_view key) const;
  // A key stands more than once.
  bool HasRepeatedKey() const;
};

// Reads one flat object, blanks around it allowed. Nothing for any other text, with the
// reason in error when one is given (for example "text after the object"). The escapes are
// JSON's (\uXXXX, surrogate pairs too, become UTF-8); other bytes of a string are taken as they
// stand.
std::optional<JsonObject> ParseJsonObject(std::string_view text, std::string* error = nullptr);

}  // namespace vantro
