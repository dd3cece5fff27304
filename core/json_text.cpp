#include "core/json_text.h"

#include <charconv>
#include <cstdio>
#include <set>

namespace vantro {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there starts
// none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + length > text.size())
    return 0;
  if (byte(i + 1) < low || byte(i + 1) > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
  }
  return length;
}

// Reads one flat object; the reasons are those a reader of a line names.
class ObjectReader {
 public:
  explicit ObjectReader(std::string_view text) : text_(text) {}

  std::optional<JsonObject> Read(std::string* error) {
    JsonObject object;
    Blanks();
    if (!Take('{'))
      return Fail(error, "not a JSON object");
    Blanks();
    if (Take('}'))
      return End(std::move(object), error);
    for (;;) {
      Blanks();
      std::optional<std::string> key = ReadString();
      if (!key)
        return Fail(error, "a key is not a string");
      Blanks();
      if (!Take(':'))
        return Fail(error, "no ':' after \"" + *key + "\"");
      Blanks();
      const std::size_t start = at_;
      std::optional<JsonValue> value = ReadValue();
      if (!value)
        return Fail(error, "the value of \"" + *key + "\" is not of this format");
      value->raw = std::string(text_.substr(start, at_ - start));
      object.members.push_back({std::move(*key), std::move(*value)});
      Blanks();
      if (Take('}'))
        return End(std::move(object), error);
      if (!Take(','))
        return Fail(error, "no ',' or '}' after \"" + object.members.back().key + "\"");
    }
  }

 private:
  static std::optional<JsonObject> Fail(std::string* error, const std::string& reason) {
    if (error)
      *error = reason;
    return std::nullopt;
  }
  std::optional<JsonObject> End(JsonObject object, std::string* error) {
    Blanks();
    if (at_ != text_.size())
      return Fail(error, "text after the object");
    return object;
  }
  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
  }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool TakeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }
  std::optional<unsigned> ReadHex4() {
    unsigned code = 0;
    const std::string_view hex = text_.substr(at_, 4);
    if (hex.size() != 4 ||
        std::from_chars(hex.data(), hex.data() + 4, code, 16).ptr != hex.data() + 4)
      return std::nullopt;
    at_ += 4;
    return code;
  }
  static void AppendUtf8(std::string& text, unsigned code) {
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // The code point of a \u escape after its "\u", a surrogate pair taken whole; nothing for a
  // surrogate without its other half.
  std::optional<unsigned> ReadEscapedCode() {
    const std::optional<unsigned> code = ReadHex4();
    if (!code || (*code >= 0xDC00 && *code <= 0xDFFF))
      return std::nullopt;
    if (*code < 0xD800 || *code > 0xDBFF)
      return code;
    if (!TakeWord("\\u"))
      return std::nullopt;
    const std::optional<unsigned> low = ReadHex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF)
      return std::nullopt;
    return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
  }
  std::optional<std::string> ReadString() {
    if (!Take('"'))
      return std::nullopt;
    std::string value;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20)
        return std::nullopt;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (at_ >= text_.size())
        return std::nullopt;
      switch (text_[at_++]) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case '/':
          value += '/';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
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
        case 'u': {
          const std::optional<unsigned> code = ReadEscapedCode();
          if (!code)
            return std::nullopt;
          AppendUtf8(value, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (!Take('"'))
      return std::nullopt;
    return value;
  }
  // A number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<std::string> ReadNumber() {
    const std::size_t start = at_;
    const auto digits = [this] {
      const std::size_t first = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        ++at_;
      return at_ - first;
    };
    Take('-');
    if (Take('0')) {
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (Take('.') && digits() == 0)
      return std::nullopt;
    if (Take('e') || Take('E')) {
      if (!Take('+'))
        Take('-');
      if (digits() == 0)
        return std::nullopt;
    }
    return std::string(text_.substr(start, at_ - start));
  }
  std::optional<JsonValue> ReadValue() {
    JsonValue value;
    if (at_ >= text_.size())
      return std::nullopt;
    if (text_[at_] == '"') {
      std::optional<std::string> text = ReadString();
      if (!text)
        return std::nullopt;
      value.type = JsonValue::Type::String;
      value.text = std::move(*text);
      return value;
    }
    if (Take('[')) {
      value.type = JsonValue::Type::StringArray;
      Blanks();
      if (Take(']'))
        return value;
      for (;;) {
        Blanks();
        std::optional<std::string> item = ReadString();
        if (!item)
          return std::nullopt;
        value.items.push_back(std::move(*item));
        Blanks();
        if (Take(']'))
          return value;
        if (!Take(','))
          return std::nullopt;
      }
    }
    if (TakeWord("true") || TakeWord("false")) {
      value.type = JsonValue::Type::Boolean;
      value.boolean = text_.substr(0, at_).ends_with("true");
      return value;
    }
    if (TakeWord("null"))
      return value;
    std::optional<std::string> number = ReadNumber();
    if (!number)
      return std::nullopt;
    value.type = JsonValue::Type::Number;
    value.text = std::move(*number);
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          quoted += escape;
        } else if (static_cast<unsigned char>(c) < 0x80) {
          quoted += c;
        } else if (const std::size_t length = Utf8SequenceLength(text, i); length != 0) {
          quoted.append(text, i, length);
          i += length - 1;
        } else {
          // A path or argument may hold any bytes; JSON holds only UTF-8.
          quoted += "\xEF\xBF\xBD";  // U+FFFD
        }
    }
  }
  return quoted + "\"";
}

std::string JsonStringArray(const std::vector<std::string>& items) {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0)
      list += ',';
    list += JsonString(items[i]);
  }
  return list + "]";
}

JsonObjectWriter& JsonObjectWriter::Member(std::string_view key, const std::string& value) {
  if (layout_ == Layout::Line) {
    members_ += members_.empty() ? "" : ",";
    members_ += JsonString(key) + ":" + value;
  } else {
    members_ += members_.empty() ? "\n  " : ",\n  ";
    members_ += JsonString(key) + ": " + value;
  }
  return *this;
}

JsonObjectWriter JsonObjectWriter::Continuing(std::string_view object) {
  JsonObjectWriter writer;
  const std::size_t open = object.find('{');
  const std::size_t close = object.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    writer.members_ = std::string(object.substr(open + 1, close - open - 1));
  return writer;
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  return Member(key, JsonString(value));
}

JsonObjectWriter& JsonObjectWriter::Integer(std::string_view key, std::int64_t value) {
  return Member(key, std::to_string(value));
}

JsonObjectWriter& JsonObjectWriter::Unsigned(std::string_view key, std::uint64_t value) {
  return Member(key, std::to_string(value));
}

JsonObjectWriter& JsonObjectWriter::Fixed(std::string_view key, double value, int decimals) {
  char number[64];
  std::snprintf(number, sizeof number, "%.*f", decimals, value);
  return Member(key, number);
}

JsonObjectWriter& JsonObjectWriter::Boolean(std::string_view key, bool value) {
  return Member(key, value ? "true" : "false");
}

JsonObjectWriter& JsonObjectWriter::Null(std::string_view key) {
  return Member(key, "null");
}

JsonObjectWriter& JsonObjectWriter::StringArray(std::string_view key,
                                                const std::vector<std::string>& items) {
  return Member(key, JsonStringArray(items));
}

std::string JsonObjectWriter::Text() const {
  if (layout_ == Layout::Indented && !members_.empty())
    return "{" + members_ + "\n}";
  return "{" + members_ + "}";
}

std::optional<std::int64_t> JsonValue::Integer() const {
  if (type != Type::Number || text.find_first_of(".eE") != std::string::npos)
    return std::nullopt;
  std::int64_t number = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (problem != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return number;
}

std::optional<double> JsonValue::Double() const {
  if (type != Type::Number)
    return std::nullopt;
  double number = 0;
  // from_chars, not strtod: a locale's decimal comma does not change what a file means.
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

const JsonValue* JsonObject::Find(std::string_view key) const {
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->key == key)
      return &member->value;
  }
  return nullptr;
}

bool JsonObject::HasRepeatedKey() const {
  std::set<std::string_view> keys;
  for (const JsonMember& member : members) {
    if (!keys.insert(member.key).second)
      return true;
  }
  return false;
}

std::optional<JsonObject> ParseJsonObject(std::string_view text, std::string* error) {
  return ObjectReader(text).Read(error);
}

}  // namespace vantro
