#include "trace/trace_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <variant>

namespace vantro {
namespace {

constexpr std::pair<TraceKind, const char*> kKindNames[] = {
    {TraceKind::GetDllVersion, "MPUSBGetDLLVersion"},
    {TraceKind::GetDeviceCount, "MPUSBGetDeviceCount"},
    {TraceKind::DevicePlaces, "DevicePlaces"},
    {TraceKind::Open, "MPUSBOpen"},
    {TraceKind::Write, "MPUSBWrite"},
    {TraceKind::Read, "MPUSBRead"},
    {TraceKind::Close, "MPUSBClose"},
    {TraceKind::EndOperation, "EndOperation"},
    {TraceKind::Arrived, "arrived"},
    {TraceKind::Left, "left"},
};

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      list += ',';
    list += Quoted(items[i]);
  }
  return list + "]";
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::int64_t Microseconds(DeviceDuration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The values this format uses: strings, whole numbers, true, false, null, lists of strings.
struct Null {};
using Value = std::variant<Null, bool, std::int64_t, std::string, std::vector<std::string>>;
using Object = std::map<std::string, Value, std::less<>>;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Object> ReadObject(std::string& error) {
    Object object;
    Blanks();
    if (!Take('{'))
      return Fail(error, "not a JSON object");
    Blanks();
    if (Take('}'))
      return End(object, error);
    for (;;) {
      Blanks();
      std::optional<std::string> key = ReadString();
      if (!key)
        return Fail(error, "a key is not a string");
      Blanks();
      if (!Take(':'))
        return Fail(error, "no ':' after \"" + *key + "\"");
      Blanks();
      std::optional<Value> value = ReadValue();
      if (!value)
        return Fail(error, "the value of \"" + *key + "\" is not of this format");
      object[*key] = std::move(*value);
      Blanks();
      if (Take('}'))
        return End(object, error);
      if (!Take(','))
        return Fail(error, "no ',' or '}' after \"" + *key + "\"");
    }
  }

 private:
  std::optional<Object> Fail(std::string& error, const std::string& reason) {
    error = reason;
    return std::nullopt;
  }
  std::optional<Object> End(Object& object, std::string& error) {
    Blanks();
    if (at_ != text_.size())
      return Fail(error, "text after the object");
    return std::move(object);
  }
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r'))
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
  std::optional<std::string> ReadString() {
    if (!Take('"'))
      return std::nullopt;
    std::string value;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size())
          return std::nullopt;
        c = text_[at_++];
        switch (c) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'u': {
            unsigned code = 0;
            const auto hex = text_.substr(at_, 4);
            if (hex.size() != 4 ||
                std::from_chars(hex.data(), hex.data() + 4, code, 16).ptr != hex.data() + 4 ||
                code > 0x7F) {
              return std::nullopt;  // the writer escapes control characters only
            }
            at_ += 4;
            c = static_cast<char>(code);
            break;
          }
          case '"':
          case '\\':
          case '/':
            break;
          default:
            return std::nullopt;
        }
      }
      value += c;
    }
    if (!Take('"'))
      return std::nullopt;
    return value;
  }
  std::optional<Value> ReadValue() {
    if (at_ >= text_.size())
      return std::nullopt;
    const char c = text_[at_];
    if (c == '"') {
      std::optional<std::string> text = ReadString();
      if (!text)
        return std::nullopt;
      return Value(std::move(*text));
    }
    if (c == '[') {
      ++at_;
      std::vector<std::string> items;
      Blanks();
      if (Take(']'))
        return Value(std::move(items));
      for (;;) {
        Blanks();
        std::optional<std::string> item = ReadString();
        if (!item)
          return std::nullopt;
        items.push_back(std::move(*item));
        Blanks();
        if (Take(']'))
          return Value(std::move(items));
        if (!Take(','))
          return std::nullopt;
      }
    }
    if (TakeWord("true"))
      return Value(true);
    if (TakeWord("false"))
      return Value(false);
    if (TakeWord("null"))
      return Value(Null{});
    std::int64_t number = 0;
    const char* first = text_.data() + at_;
    const char* last = text_.data() + text_.size();
    const auto [end, problem] = std::from_chars(first, last, number);
    if (problem != std::errc() || end == first)
      return std::nullopt;
    at_ += static_cast<std::size_t>(end - first);
    return Value(number);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Typed access to an object's values; a missing key reads as absent, a key of the wrong type
// is an error.
class Fields {
 public:
  Fields(const Object& object, std::string& error) : object_(object), error_(error) {}

  bool ok() const { return ok_; }
  bool Has(std::string_view key) const { return object_.find(key) != object_.end(); }

  template <typename T>
  std::optional<T> Get(std::string_view key) {
    const auto it = object_.find(key);
    if (it == object_.end())
      return std::nullopt;
    if (const T* value = std::get_if<T>(&it->second))
      return *value;
    Wrong(key);
    return std::nullopt;
  }
  template <typename T>
  T Need(std::string_view key) {
    if (!Has(key)) {
      Missing(key);
      return T{};
    }
    return Get<T>(key).value_or(T{});
  }
  std::uint32_t NeedUnsigned(std::string_view key) {
    const std::int64_t number = Need<std::int64_t>(key);
    if (number < 0 || number > 0xFFFFFFFFLL)
      Wrong(key);
    return static_cast<std::uint32_t>(number);
  }
  // A time or a duration in microseconds: within ±10^12 µs (eleven and a half days), so that it
  // fits the device clock's nanoseconds with room for sums.
  DeviceDuration NeedMicroseconds(std::string_view key) {
    constexpr std::int64_t kLimit = 1'000'000'000'000;
    const std::int64_t number = Need<std::int64_t>(key);
    if (number < -kLimit || number > kLimit) {
      Fail(Named(key, " lies outside -1000000000000..1000000000000 microseconds"));
      return {};
    }
    return std::chrono::microseconds(number);
  }
  bool IsNull(std::string_view key) const {
    const auto it = object_.find(key);
    return it != object_.end() && std::holds_alternative<Null>(it->second);
  }
  std::vector<std::uint8_t> NeedHex(std::string_view key) {
    const std::string text = Need<std::string>(key);
    std::vector<std::uint8_t> bytes;
    if (text.size() % 2 != 0) {
      Wrong(key);
      return bytes;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
      unsigned byte = 0;
      if (std::from_chars(text.data() + i, text.data() + i + 2, byte, 16).ptr !=
          text.data() + i + 2) {
        Wrong(key);
        return {};
      }
      bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
  }
  void Fail(const std::string& reason) {
    if (ok_)
      error_ = reason;
    ok_ = false;
  }

 private:
  void Wrong(std::string_view key) { Fail(Named(key, " has a wrong value")); }
  void Missing(std::string_view key) { Fail(Named(key, " is missing")); }
  static std::string Named(std::string_view key, const char* what) {
    std::string text = "\"";
    text.append(key).append("\"").append(what);
    return text;
  }

  const Object& object_;
  std::string& error_;
  bool ok_ = true;
};

std::optional<TraceKind> KindNamed(std::string_view name, bool event) {
  for (const auto& [kind, kindName] : kKindNames) {
    const bool isEvent = kind == TraceKind::Arrived || kind == TraceKind::Left;
    if (name == kindName && isEvent == event)
      return kind;
  }
  return std::nullopt;
}

}  // namespace

bool TraceRecord::Failed() const {
  switch (kind) {
    case TraceKind::Open:
      return result == INVALID_HANDLE_VALUE;
    case TraceKind::Write:
    case TraceKind::Read:
      return result == 0;
    default:  // a close that finds nothing to close leaves no last-error code
      return false;
  }
}

const char* TraceKindName(TraceKind kind) {
  for (const auto& [each, name] : kKindNames) {
    if (each == kind)
      return name;
  }
  return "?";
}

std::string SpacedHex(const std::vector<std::uint8_t>& bytes) {
  const std::string packed = Hex(bytes);
  std::string spaced;
  for (std::size_t i = 0; i < packed.size(); i += 2) {
    if (i)
      spaced += ' ';
    spaced.append(packed, i, 2);
  }
  return spaced;
}

std::string TraceHeaderJson(const TraceHeader& header) {
  return "{\"vantro_trace\":" + std::to_string(header.format) +
         ",\"program\":" + Quoted(header.program) +
         ",\"command_line\":" + QuotedList(header.commandLine) +
         ",\"clock\":" + Quoted(header.clock) + "}";
}

std::string TraceRecordJson(const TraceRecord& record) {
  std::string json = "{\"t_us\":" + std::to_string(Microseconds(record.start));
  if (!record.IsEvent())
    json += ",\"us\":" + std::to_string(Microseconds(record.duration));
  json += record.IsEvent() ? ",\"event\":" : ",\"call\":";
  json += Quoted(TraceKindName(record.kind));
  if (!record.session.empty())
    json += ",\"session\":" + Quoted(record.session);
  auto add = [&json](const char* key, const std::string& value) {
    json += ",\"";
    json += key;
    json += "\":" + value;
  };
  auto pipe = [](PipeHandle handle) {
    return handle == INVALID_HANDLE_VALUE ? std::string("null") : std::to_string(handle);
  };
  switch (record.kind) {
    case TraceKind::GetDllVersion:
      add("result", std::to_string(record.result));
      break;
    case TraceKind::GetDeviceCount:
      add("device", Quoted(record.deviceId));
      add("result", std::to_string(record.result));
      break;
    case TraceKind::DevicePlaces:
      add("device", Quoted(record.deviceId));
      add("places", QuotedList(record.places));
      break;
    case TraceKind::Open:
      add("instance", std::to_string(record.instance));
      add("device", Quoted(record.deviceId));
      add("endpoint", Quoted(record.endpoint));
      add("direction", record.direction == WriteDirection  ? Quoted("out")
                       : record.direction == ReadDirection ? Quoted("in")
                                                           : std::to_string(record.direction));
      add("result", pipe(record.result));
      break;
    case TraceKind::Write:
      add("pipe", pipe(record.pipe));
      add("length", std::to_string(record.length));
      add("timeout_ms", std::to_string(record.timeoutMs));
      add("out", Quoted(Hex(record.data)));
      add("result", std::to_string(record.result));
      add("sent", std::to_string(record.transferred));
      break;
    case TraceKind::Read:
      add("pipe", pipe(record.pipe));
      add("length", std::to_string(record.length));
      add("timeout_ms", std::to_string(record.timeoutMs));
      add("result", std::to_string(record.result));
      add("read", std::to_string(record.transferred));
      add("in", Quoted(Hex(record.data)));
      break;
    case TraceKind::Close:
      add("pipe", pipe(record.pipe));
      add("result", record.result ? "true" : "false");
      break;
    case TraceKind::EndOperation:
      break;
    case TraceKind::Arrived:
    case TraceKind::Left:
      if (record.places.empty())
        add("devices", std::to_string(record.result));
      else
        add("place", Quoted(record.places.front()));
      break;
  }
  if (record.Failed())
    add("error", std::to_string(record.error));
  return json + "}";
}

std::optional<TraceHeader> ParseTraceHeader(std::string_view line, std::string& error) {
  std::optional<Object> object = Reader(line).ReadObject(error);
  if (!object)
    return std::nullopt;
  Fields fields(*object, error);
  if (!fields.Has("vantro_trace")) {
    error = "no trace header (\"vantro_trace\")";
    return std::nullopt;
  }
  TraceHeader header;
  header.format = static_cast<int>(fields.Need<std::int64_t>("vantro_trace"));
  header.program = fields.Need<std::string>("program");
  header.commandLine = fields.Need<std::vector<std::string>>("command_line");
  header.clock = fields.Need<std::string>("clock");
  if (fields.ok() && header.format != kTraceFormat)
    fields.Fail("trace format " + std::to_string(header.format) + ", not " +
                std::to_string(kTraceFormat));
  if (!fields.ok())
    return std::nullopt;
  return header;
}

std::optional<TraceRecord> ParseTraceRecord(std::string_view line, std::string& error) {
  std::optional<Object> object = Reader(line).ReadObject(error);
  if (!object)
    return std::nullopt;
  Fields fields(*object, error);
  const bool event = fields.Has("event");
  const std::string name = fields.Need<std::string>(event ? "event" : "call");
  if (!fields.ok())
    return std::nullopt;
  const std::optional<TraceKind> kind = KindNamed(name, event);
  if (!kind) {
    error = "unknown " + std::string(event ? "event" : "call") + " \"" + name + "\"";
    return std::nullopt;
  }
  TraceRecord record;
  record.kind = *kind;
  record.session = fields.Get<std::string>("session").value_or("");
  record.start = fields.NeedMicroseconds("t_us");
  if (!event)
    record.duration = fields.NeedMicroseconds("us");
  auto pipe = [&fields](const char* key) -> std::uint64_t {
    if (fields.IsNull(key))
      return INVALID_HANDLE_VALUE;
    const std::int64_t handle = fields.Need<std::int64_t>(key);
    if (handle < 0)
      fields.Fail(std::string("\"") + key + "\" has a wrong value");
    return static_cast<std::uint64_t>(handle);
  };
  switch (record.kind) {
    case TraceKind::GetDllVersion:
      record.result = fields.NeedUnsigned("result");
      break;
    case TraceKind::GetDeviceCount:
      record.deviceId = fields.Need<std::string>("device");
      record.result = fields.NeedUnsigned("result");
      break;
    case TraceKind::DevicePlaces:
      record.deviceId = fields.Need<std::string>("device");
      record.places = fields.Need<std::vector<std::string>>("places");
      break;
    case TraceKind::Open: {
      record.instance = fields.NeedUnsigned("instance");
      record.deviceId = fields.Need<std::string>("device");
      record.endpoint = fields.Need<std::string>("endpoint");
      if (const std::optional<std::string> direction = fields.Get<std::string>("direction")) {
        if (*direction != "out" && *direction != "in")
          fields.Fail("\"direction\" has a wrong value");
        record.direction = *direction == "in" ? ReadDirection : WriteDirection;
      } else {
        record.direction = fields.NeedUnsigned("direction");
      }
      record.result = pipe("result");
      break;
    }
    case TraceKind::Write:
      record.pipe = pipe("pipe");
      record.length = fields.NeedUnsigned("length");
      record.timeoutMs = fields.NeedUnsigned("timeout_ms");
      record.data = fields.NeedHex("out");
      record.result = fields.NeedUnsigned("result");
      record.transferred = fields.NeedUnsigned("sent");
      if (fields.ok() && record.data.size() != record.length)
        fields.Fail("\"out\" does not hold \"length\" bytes");
      break;
    case TraceKind::Read:
      record.pipe = pipe("pipe");
      record.length = fields.NeedUnsigned("length");
      record.timeoutMs = fields.NeedUnsigned("timeout_ms");
      record.result = fields.NeedUnsigned("result");
      record.transferred = fields.NeedUnsigned("read");
      record.data = fields.NeedHex("in");
      if (fields.ok() &&
          record.data.size() != (record.result ? std::min(record.transferred, record.length) : 0))
        fields.Fail("\"in\" does not hold \"read\" bytes");
      break;
    case TraceKind::Close:
      record.pipe = pipe("pipe");
      record.result = fields.Need<bool>("result") ? 1 : 0;
      break;
    case TraceKind::EndOperation:
      break;
    case TraceKind::Arrived:
    case TraceKind::Left:
      if (fields.Has("place"))
        record.places = {fields.Need<std::string>("place")};
      else
        record.result = fields.NeedUnsigned("devices");
      break;
  }
  if (record.Failed())
    record.error = fields.NeedUnsigned("error");
  if (!fields.ok())
    return std::nullopt;
  return record;
}

std::optional<Trace> ReadTrace(std::istream& in, std::string& error) {
  Trace trace;
  std::string line;
  std::size_t number = 0;
  bool headerRead = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line == "\r")
      continue;
    std::string reason;
    if (!headerRead) {
      std::optional<TraceHeader> header = ParseTraceHeader(line, reason);
      if (!header) {
        error = "line " + std::to_string(number) + ": " + reason;
        return std::nullopt;
      }
      trace.header = std::move(*header);
      headerRead = true;
      continue;
    }
    std::optional<TraceRecord> record = ParseTraceRecord(line, reason);
    if (!record) {
      error = "line " + std::to_string(number) + ": " + reason;
      return std::nullopt;
    }
    trace.records.push_back(std::move(*record));
    trace.lines.push_back(number);
  }
  if (!headerRead) {
    error = "no trace header";
    return std::nullopt;
  }
  return trace;
}

std::optional<Trace> ReadTraceFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::optional<Trace> trace = ReadTrace(in, error);
  if (!trace)
    error = path + ": " + error;
  return trace;
}

}  // namespace vantro
