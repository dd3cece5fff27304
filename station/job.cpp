#include "station/job.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/hex_digits.h"
#include "core/json_text.h"
#include "core/platform.h"
#include "core/sha256.h"
#include "operations/firmware_file.h"

namespace vantro {
namespace {

enum class KeyType { Text, Boolean, Number };

struct JobKey {
  const char* name;
  KeyType type;
  bool required;
};

constexpr JobKey kJobKeys[] = {
    {"name", KeyType::Text, true},          {"firmware", KeyType::Text, true},
    {"sha256", KeyType::Text, true},        {"log", KeyType::Text, true},
    {"target", KeyType::Text, false},       {"only_used", KeyType::Boolean, false},
    {"write_all", KeyType::Boolean, false}, {"reset", KeyType::Boolean, false},
    {"activate", KeyType::Boolean, false},  {"serial_overwrite", KeyType::Boolean, false},
    {"retry", KeyType::Number, false},      {"stop_after_failures", KeyType::Number, false},
    {"read_size", KeyType::Number, false},  {"wait", KeyType::Number, false},
    {"serial", KeyType::Text, false},       {"serial_file", KeyType::Text, false},
    {"station", KeyType::Text, false},      {"lot", KeyType::Text, false},
};

constexpr std::size_t kMostJobBytes = 1 << 20;

const char* TypeName(KeyType type) {
  switch (type) {
    case KeyType::Text:
      return "a string";
    case KeyType::Boolean:
      return "true or false";
    case KeyType::Number:
      return "a number";
  }
  return "a string";
}

const char* ValueKind(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::String:
      return "a string";
    case JsonValue::Type::Number:
      return "a number";
    case JsonValue::Type::Boolean:
      return value.boolean ? "true" : "false";
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::StringArray:
      return "an array";
  }
  return "null";
}

bool TypeMatches(KeyType type, const JsonValue& value) {
  switch (type) {
    case KeyType::Text:
      return value.type == JsonValue::Type::String;
    case KeyType::Boolean:
      return value.type == JsonValue::Type::Boolean;
    case KeyType::Number:
      return value.type == JsonValue::Type::Number;
  }
  return false;
}

std::string KnownKeys() {
  std::string keys;
  for (const JobKey& key : kJobKeys) {
    keys += (keys.empty() ? "" : ", ") + std::string(key.name);
  }
  return keys;
}

std::string Resolve(const std::string& folder, const std::string& path) {
  const std::filesystem::path given = platform::PathOf(path);
  if (folder.empty() || given.is_absolute())
    return path;
  return platform::NameOf((platform::PathOf(folder) / given).lexically_normal());
}

// A whole number from first to last, or the fault.
std::variant<long long, JobFault> WholeNumber(const JsonValue& value, const char* key,
                                              long long first, long long last) {
  const std::optional<std::int64_t> number = value.Integer();
  if (!number || *number < first || *number > last) {
    return JobFault{key, "a whole number from " + std::to_string(first) + " to " +
                             std::to_string(last) + ", not " + value.text};
  }
  return static_cast<long long>(*number);
}

}  // namespace

std::string JobFault::Text() const {
  return key.empty() ? what : JsonString(key) + ": " + what;
}

bool IsSha256Text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}

bool SameSha256(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FirmwareMismatch(const std::string& file, const std::string& actual,
                             const std::string& expected, const std::string& names) {
  std::string lower = expected;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return file + " is not the file " + names + " names (SHA-256 " + actual + ", expected " + lower +
         "); nothing was written";
}

std::variant<StationJob, JobFault> ParseJob(std::string_view text, const std::string& folder) {
  std::string error;
  const std::optional<JsonObject> object = ParseJsonObject(text, &error);
  if (!object)
    return JobFault{"", "not one JSON object of strings, numbers and booleans: " + error};
  for (std::size_t i = 0; i < object->members.size(); ++i) {
    const JsonMember& member = object->members[i];
    const auto key = std::find_if(std::begin(kJobKeys), std::end(kJobKeys),
                                  [&](const JobKey& known) { return member.key == known.name; });
    if (key == std::end(kJobKeys))
      return JobFault{member.key, "not a key of a job (its keys: " + KnownKeys() + ")"};
    for (std::size_t j = 0; j < i; ++j) {
      if (object->members[j].key == member.key)
        return JobFault{member.key, "stands twice"};
    }
    if (!TypeMatches(key->type, member.value)) {
      return JobFault{member.key, std::string("must be ") + TypeName(key->type) + ", not " +
                                      ValueKind(member.value)};
    }
  }
  for (const JobKey& key : kJobKeys) {
    if (key.required && object->Find(key.name) == nullptr)
      return JobFault{key.name, "missing (a job needs name, firmware, sha256 and log)"};
  }
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const JsonValue* value = object->Find(key);
    return value ? std::optional<std::string>(value->text) : std::nullopt;
  };
  auto flag = [&](const char* key) {
    const JsonValue* value = object->Find(key);
    return value != nullptr && value->boolean;
  };

  StationJob job;
  job.name = *text_of("name");
  if (job.name.empty())
    return JobFault{"name", "must not be empty"};
  for (const char* key : {"firmware", "log"}) {
    if (text_of(key)->empty())
      return JobFault{key, "must name a file"};
  }
  job.firmware = Resolve(folder, *text_of("firmware"));
  job.log = Resolve(folder, *text_of("log"));
  const std::string sha256 = *text_of("sha256");
  if (!IsSha256Text(sha256))
    return JobFault{"sha256",
                    "64 hex digits (the firmware file's SHA-256), not \"" + sha256 + "\""};
  job.firmwareSha256 = sha256;
  std::transform(job.firmwareSha256.begin(), job.firmwareSha256.end(), job.firmwareSha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  if (const auto target = text_of("target")) {
    if (*target != "auto" && *target != "4550" && *target != "4455")
      return JobFault{"target", "\"auto\", \"4550\" or \"4455\", not \"" + *target + "\""};
    if (*target != "auto")
      job.target = *target;
  }
  job.onlyUsed = flag("only_used");
  job.writeAll = flag("write_all");
  if (job.onlyUsed && job.writeAll)
    return JobFault{"write_all", "does not go with only_used (which writes only the used blocks)"};
  job.reset = flag("reset");
  job.activate = flag("activate");
  job.serialOverwrite = flag("serial_overwrite");

  if (const JsonValue* retry = object->Find("retry")) {
    auto number = WholeNumber(*retry, "retry", 0, 100);
    if (auto* fault = std::get_if<JobFault>(&number))
      return *fault;
    job.retry = static_cast<int>(std::get<long long>(number));
  }
  if (const JsonValue* stop = object->Find("stop_after_failures")) {
    auto number = WholeNumber(*stop, "stop_after_failures", 0, 1000000);
    if (auto* fault = std::get_if<JobFault>(&number))
      return *fault;
    job.stopAfterFailures = static_cast<std::size_t>(std::get<long long>(number));
  }
  if (const JsonValue* size = object->Find("read_size")) {
    const std::optional<std::int64_t> number = size->Integer();
    if (!number || (*number != 16 && *number != 59))
      return JobFault{"read_size", "16 or 59, not " + size->text};
    job.readSize = static_cast<int>(*number);
  }
  if (const JsonValue* wait = object->Find("wait")) {
    const std::optional<double> seconds = wait->Double();
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400)
      return JobFault{"wait", "a number of seconds from 0 to 86400, not " + wait->text};
    job.wait = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
  }
  if (const auto serial = text_of("serial")) {
    auto plan = ParseSerialPlan(*serial);
    if (auto* reason = std::get_if<std::string>(&plan))
      return JobFault{"serial", *reason};
    job.serial = *serial;
    job.serialPlan = std::get<SerialPlan>(plan);
  }
  if (const auto serialFile = text_of("serial_file")) {
    if (!job.serial)
      return JobFault{"serial_file", "needs \"serial\": \"ADDR[:START[:STEP]]\""};
    if (serialFile->empty())
      return JobFault{"serial_file", "must name a file"};
    job.serialFile = Resolve(folder, *serialFile);
  }
  if (job.serialOverwrite && !job.serial)
    return JobFault{"serial_overwrite", "needs \"serial\": \"ADDR[:START[:STEP]]\""};
  job.station = text_of("station");
  job.lot = text_of("lot");
  job.sha256 = Sha256Hex(text);
  return job;
}

JobFirmware CheckJobFirmware(const StationJob& job) {
  JobFirmware check;
  auto firmware = FirmwareFile::Read(job.firmware);
  if (auto* error = std::get_if<std::string>(&firmware)) {
    check.message = *error;
    return check;
  }
  check.sha256 = std::get<FirmwareFile>(firmware).sha256();
  if (!SameSha256(check.sha256, job.firmwareSha256)) {
    check.state = JobFirmware::State::Differs;
    check.message = FirmwareMismatch(job.firmware, check.sha256, job.firmwareSha256, "this job");
    return check;
  }
  check.state = JobFirmware::State::Matches;
  return check;
}

std::variant<StationJob, JobFault> ReadJobFile(const std::string& path) {
  std::error_code code;
  if (!std::filesystem::is_regular_file(platform::PathOf(path), code))
    return JobFault{"", std::filesystem::exists(platform::PathOf(path), code) ? "not a regular file"
                                                                              : "no such job file"};
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    text.resize(kMostJobBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!in && !in.eof())
    return JobFault{"", "cannot be read"};
  if (text.size() > kMostJobBytes)
    return JobFault{"", "larger than a job file can be (1 MiB)"};
  auto job = ParseJob(text, platform::NameOf(platform::PathOf(path).parent_path()));
  if (auto* read = std::get_if<StationJob>(&job))
    read->file = path;
  return job;
}

}  // namespace vantro
