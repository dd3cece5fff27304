// A station's job: what the line flashes, fixed in one file (NAME.vantro-job) that the person
// who sets up the line writes and the operator cannot change. One JSON object with these keys
// and no others:
//   name, firmware, sha256, log            required: the job's name, the firmware file, its
//                                          SHA-256 (64 hex digits), the board log
//   target                                 "auto" (the default), "4550" or "4455"
//   only_used, write_all, reset, activate, serial_overwrite   booleans (false)
//   retry, stop_after_failures, read_size, wait               numbers
//   serial ("ADDR[:START[:STEP]]"), serial_file               the serial numbers
//   station, lot                                              free text for the record
// Paths (firmware, log, serial_file) are relative to the job file's folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "station/serial_numbers.h"

namespace vantro {

inline constexpr const char* kJobExtension = ".vantro-job";

struct StationJob {
  std::string file;    // the job file, as it was named
  std::string sha256;  // of the job file's bytes
  std::string name;
  std::string firmware;               // the firmware's path, resolved against the job's folder
  std::string firmwareSha256;         // expected, lower-case hexadecimal
  std::string log;                    // resolved like firmware
  std::optional<std::string> target;  // "4550" or "4455"; none: "auto"
  bool onlyUsed = false;
  bool writeAll = false;
  bool reset = false;
  bool activate = false;
  bool serialOverwrite = false;
  int retry = 0;
  std::size_t stopAfterFailures = 0;
  int readSize = 59;
  std::chrono::milliseconds wait{5000};
  std::optional<std::string> serial;  // as written; it parses (ParseSerialPlan)
  std::optional<SerialPlan> serialPlan;
  std::optional<std::string> serialFile;  // resolved
  std::optional<std::string> station;
  std::optional<std::string> lot;
};

// Why a job is malformed: the key ("" for the object as a whole) and what is wrong with it.
struct JobFault {
  std::string key;
  std::string what;
  // "\"retry\": a number from 0 to 100, not \"two\"" ("what" alone without a key).
  std::string Text() const;
};

// Reads a job from its text; folder is the job file's folder, against which its paths are
// resolved ("" for the current one).
std::variant<StationJob, JobFault> ParseJob(std::string_view text, const std::string& folder);

// Reads the job file (at most 1 MiB): the job, or the fault (a file that cannot be read is a
// fault of the whole job).
std::variant<StationJob, JobFault> ReadJobFile(const std::string& path);

// "firmware.hex is not the file this job names (SHA-256 ab…, expected cd…); nothing was
// written": what refuses a firmware file whose digest is not the one expected. `names` says who
// names the file: "this job", "--expect-sha256".
std::string FirmwareMismatch(const std::string& file, const std::string& actual,
                             const std::string& expected, const std::string& names);

// The job's firmware file against the job: there and readable, with the SHA-256 the job names.
struct JobFirmware {
  enum class State { Matches, Missing, Differs };
  State state = State::Missing;
  std::string sha256;   // of the file's bytes, when it could be read
  std::string message;  // why it does not match (Missing, Differs)
};
JobFirmware CheckJobFirmware(const StationJob& job);

// Whether a text is a SHA-256 as a job or --expect-sha256 writes it: 64 hex digits, in either
// case.
bool IsSha256Text(std::string_view text);

// The same digest in either case.
bool SameSha256(std::string_view a, std::string_view b);

}  // namespace vantro
