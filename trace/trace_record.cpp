#include "trace/trace_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "core/json_text.h"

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
template <typename T>
std::optional<T> ValueAs(const JsonValue& value);
template <>
std::optional<std::string> ValueAs(const JsonValue& value) {
  return value.type == JsonValue::Type::String ? std::optional(value.text) : std::nullopt;
}
template <>
std::optional<std::int64_t> ValueAs(const JsonValue& value) {
  return value.Integer();
}
template <>
std::optional<bool> ValueAs(const JsonValue& value) {
  return value.type == JsonValue::Type::Boolean ? std::optional(value.boolean) : std::nullopt;
}
template <>
std::optional<std::vector<std::string>> ValueAs(const JsonValue& value) {
  return value.type == JsonValue::Type::StringArray ? std::optional(value.items) : std::nullopt;
}

// Typed access to an object's values; a missing key reads as absent, a key of the wrong type
// is an error.
class Fields {
 public:
  Fields(const JsonObject& object, std::string& error) : object_(object), error_(error) {}

  bool ok() const { return ok_; }
  bool Has(std::string_view key) const { return object_.Find(key) != nullptr; }

  template <typename T>
  std::optional<T> Get(std::string_view key) {
    const JsonValue* value = object_.Find(key);
    if (value == nullptr)
      return std::nullopt;
    if (std::optional<T> typed = ValueAs<T>(*value))
      return typed;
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
    const JsonValue* value = object_.Find(key);
    return value != nullptr && value->type == JsonValue::Type::Null;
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

  const JsonObject& object_;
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
  return JsonObjectWriter()
      .Integer("vantro_trace", header.format)
      .String("program", header.program)
      .StringArray("command_line", header.commandLine)
      .String("clock", header.clock)
      .Text();
}

std::string TraceRecordJson(const TraceRecord& record) {
  JsonObjectWriter json;
  json.Integer("t_us", Microseconds(record.start));
  if (!record.IsEvent())
    json.Integer("us", Microseconds(record.duration));
  json.String(record.IsEvent() ? "event" : "call", TraceKindName(record.kind));
  if (!record.session.empty())
    json.String("session", record.session);
  const auto pipe = [&json](const char* key, std::uint64_t handle) {
    if (handle == INVALID_HANDLE_VALUE)
      json.Null(key);
    else
      json.Unsigned(key, handle);
  };
  switch (record.kind) {
    case TraceKind::GetDllVersion:
      json.Unsigned("result", record.result);
      break;
    case TraceKind::GetDeviceCount:
      json.String("device", record.deviceId);
      json.Unsigned("result", record.result);
      break;
    case TraceKind::DevicePlaces:
      json.String("device", record.deviceId);
      json.StringArray("places", record.places);
      break;
    case TraceKind::Open:
      json.Unsigned("instance", record.instance);
      json.String("device", record.deviceId);
      json.String("endpoint", record.endpoint);
      if (record.direction == WriteDirection)
        json.String("direction", "out");
      else if (record.direction == ReadDirection)
        json.String("direction", "in");
      else
        json.Unsigned("direction", record.direction);
      pipe("result", record.result);
      break;
    case TraceKind::Write:
      pipe("pipe", record.pipe);
      json.Unsigned("length", record.length);
      json.Unsigned("timeout_ms", record.timeoutMs);
      json.String("out", Hex(record.data));
      json.Unsigned("result", record.result);
      json.Unsigned("sent", record.transferred);
      break;
    case TraceKind::Read:
      pipe("pipe", record.pipe);
      json.Unsigned("length", record.length);
      json.Unsigned("timeout_ms", record.timeoutMs);
      json.Unsigned("result", record.result);
      json.Unsigned("read", record.transferred);
      json.String("in", Hex(record.data));
      break;
    case TraceKind::Close:
      pipe("pipe", record.pipe);
      json.Boolean("result", record.result != 0);
      break;
    case TraceKind::EndOperation:
      break;
    case TraceKind::Arrived:
    case TraceKind::Left:
      if (record.places.empty())
        json.Unsigned("devices", record.result);
      else
        json.String("place", record.places.front());
      break;
  }
  if (record.Failed())
    json.Unsigned("error", record.error);
  return json.Text();
}

std::optional<TraceHeader> ParseTraceHeader(std::string_view line, std::string& error) {
  std::optional<JsonObject> object = ParseJsonObject(line, &error);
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
  std::optional<JsonObject> object = ParseJsonObject(line, &error);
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
