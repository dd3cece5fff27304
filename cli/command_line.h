// What vantro-cli's command line says, as CLI11 fills it in, and the pieces of the definitions
// that several commands share (--target, --wait).
#pragma once

#include "core/hex_digits.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/definitions.h"
#include "station/board_run.h"

namespace vantro::cli {

struct CommandLine {
  bool all = false;
  std::string device;
  bool json = false;
  bool quiet = false;
  std::string emulated;
  std::string emulatedState;                // --emulated-state DIR
  bool realTime = false;                    // --real-time
  std::vector<std::string> emulatedFaults;  // --emulated-fault, each as given
  std::string completionShell;              // completion SHELL
  std::string file;
  std::string target;
  bool writeAll = false;
  bool onlyUsed = false;  // upload --only-used
  int readSize = 59;      // --read-size: 16 reads as the window does
  bool reset = false;
  std::string range;
  CLI::Option* rangeOption = nullptr;  // read --range, when given
  double waitSeconds = 5.0;
  bool verbose = false;  // -v: one line per exchange
  std::string trace;     // --trace FILE
  std::string format;    // --format: "bin", "hex", or empty to go by the file's name
  std::string address;   // --address: where a binary's byte 0 goes
  std::vector<CLI::Option*> addressOptions;  // each command's --address
  std::string log;                           // --log FILE: a record per board
  // upload and verify --serial, upload --serial-file, --serial-overwrite and --retry
  std::string serial;
  std::string serialFile;
  bool serialOverwrite = false;
  int retry = 0;
  // watch
  bool activate = false;
  std::size_t count = 0;
  std::size_t stopAfterFailures = 0;  // 0: never
  bool bell = false;
  std::vector<std::pair<CLI::App*, CommandKind>> watchCommands;
  // watch --job FILE: the station's job, which sets the options below (never given with it)
  std::string job;
  CLI::Option* jobOption = nullptr;
  std::vector<CLI::Option*> jobSetOptions;
  // watch: what every board's record names beside the job
  std::string operatorName;
  std::string label;
  std::string station;
  std::string lot;
  std::string jobFile;            // job check FILE
  std::string expectSha256;       // upload --expect-sha256 HEX
  std::string progress = "auto";  // --progress: auto, bar, lines or none
};

// The numbers of the command line. An address (--range, --address, --serial ADDR) is written
// 0x...; plain digits there are refused with both readings, since the one meant cannot be told.
// Counts, numbers and times are decimal, or hexadecimal with 0x.

// A count or number: decimal, or hexadecimal with 0x; nothing for anything else.
std::optional<std::uint64_t> ParseNumber(const std::string& text);
// "0x0800-0x0FFF": two addresses, inclusive, within the largest flash, the first not above the
// last.
std::optional<FlashRange> ParseRange(const std::string& text);
// Where a binary's byte 0 goes: an address within the largest flash.
std::optional<std::uint32_t> ParseFlashAddress(const std::string& text);
// What is wrong with the value of --range, of --address, with the address of --serial; nothing
// when it is right (--serial's numbers and its place in the area are ParseSerialPlan's).
std::optional<std::string> RangeError(const std::string& text);
std::optional<std::string> AddressError(const std::string& text);
std::optional<std::string> SerialAddressError(const std::string& text);

inline constexpr std::uint64_t kMostRetries = 100;     // upload --retry
inline constexpr std::uint64_t kMostBoards = 1000000;  // watch --count, --stop-after-failures

// The checks of an option's value, in the program's words ("--retry takes 0 to 100, not
// \"x\""), without a name that the help would show beside the value's.
ValueRule Refusal(ValueCheck check);
// A count from least to most; the value becomes its decimal text.
ValueRule NumberFrom(const std::string& option, std::uint64_t least, std::uint64_t most);
ValueRule OneOf(const std::string& option, const std::vector<std::string>& choices);
// The name of OneOf's rule begins with this, the choices following it.
inline const std::string kChoicesValidator = "choices:";

// The item of the target selection that --target names.
int TargetItem(const std::string& name);

// --target on the command: the chip's flash size.
void AddTargetOption(CLI::App& command, CommandLine& line);
// --wait on the command: how long the device may take to answer again.
CLI::Option* AddWaitOption(CLI::App& command, CommandLine& line);
// --format on the command: a raw binary or Intel HEX.
void AddFormatOption(CLI::App& command, CommandLine& line);
// --address on the command: where a binary's byte 0 goes.
void AddAddressOption(CLI::App& command, CommandLine& line);
// --read-size on the command: the length of the read-back's reads.
void AddReadSizeOption(CLI::App& command, CommandLine& line);
// --emulated-fault on the program: faults of the emulated devices (emulated_fault_option.cpp).
CLI::Option* AddEmulatedFaultOption(CLI::App& program, CommandLine& line);
// Whether any command's --address was given.
bool AddressGiven(const CommandLine& line);

// upload --serial, --serial-file, --serial-overwrite and --retry; verify --serial.
void AddSerialOptions(CLI::App& command, CommandLine& line, bool upload);

// The request the command line makes of the command.
CommandRequest RequestOf(CommandKind kind, const CommandLine& line);

}  // namespace vantro::cli
