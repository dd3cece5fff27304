// What vantro-cli's command line says, as CLI11 fills it in, and the pieces of the definitions
// that several commands share (--target, --wait).
#pragma once

#include "core/hex_digits.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/device_run.h"

namespace vantro::cli {

struct CommandLine {
  bool all = false;
  std::string device;
  bool json = false;
  bool quiet = false;
  std::string emulated;
  std::string emulatedState;  // --emulated-state DIR
  bool realTime = false;      // --real-time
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

// "0x0800-0x0FFF": two hexadecimal addresses (the 0x is optional), inclusive, within the
// largest flash.
std::optional<FlashRange> ParseRange(const std::string& text);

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
// Whether any command's --address was given.
bool AddressGiven(const CommandLine& line);

// upload --serial, --serial-file, --serial-overwrite and --retry; verify --serial.
void AddSerialOptions(CLI::App& command, CommandLine& line, bool upload);

// The request the command line makes of the command.
CommandRequest RequestOf(CommandKind kind, const CommandLine& line);

}  // namespace vantro::cli
