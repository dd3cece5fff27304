// The flat JSON objects that the programs write one per line, as the tests compare them: each
// key once, its value a string, a number, true, false, null or an array of strings. A line that
// is no such object gives nothing, so a test that reads a record also checks that it parses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_text.h"

namespace vantro::testing {

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};
using JsonValue = std::variant<std::string, double, bool, JsonNull, std::vector<std::string>>;
using FlatObject = std::map<std::string, JsonValue>;

inline std::optional<FlatObject> ParseFlatObject(const std::string& text) {
  const std::optional<JsonObject> object = ParseJsonObject(text);
  if (!object || object->HasRepeatedKey())
    return std::nullopt;
  FlatObject flat;
  for (const JsonMember& member : object->members) {
    const ::vantro::JsonValue& value = member.value;
    switch (value.type) {
      case ::vantro::JsonValue::Type::String:
        flat[member.key] = value.text;
        break;
      case ::vantro::JsonValue::Type::Number:
        flat[member.key] = *value.Double();
        break;
      case ::vantro::JsonValue::Type::Boolean:
        flat[member.key] = value.boolean;
        break;
      case ::vantro::JsonValue::Type::Null:
        flat[member.key] = JsonNull{};
        break;
      case ::vantro::JsonValue::Type::StringArray:
        flat[member.key] = value.items;
        break;
    }
  }
  return flat;
}

}  // namespace vantro::testing
