#include "cli/command_line.h"

#include "cli/usage_errors.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/file_format.h"
#include "core/chip.h"
#include "core/hex_digits.h"

namespace vantro::cli {

std::optional<FlashRange> ParseRange(const std::string& text) {
  const auto dash = text.find('-');
  if (dash == std::string::npos)
    return std::nullopt;
  auto parse = [](std::string part) -> std::optional<std::uint32_t> {
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
      part = part.substr(2);
    if (part.size() > 6)
      return std::nullopt;
    return ParseHexDigits(part);
  };
  const auto first = parse(text.substr(0, dash));
  const auto last = parse(text.substr(dash + 1));
  if (!first || !last || *first > *last || *last > kLargestFlashEnd)
    return std::nullopt;
  return FlashRange{*first, *last};
}

int TargetItem(const std::string& name) {
  const std::optional<ChipModel> chip = ChipOfNumber(name);
  return chip ? TargetOfChip(*chip) : kTargetPic18F4550;
}

void AddTargetOption(CLI::App& command, CommandLine& line) {
  command
      .add_option("--target", line.target,
                  "the chip's flash size: 4550 or 2550 (to " +
                      HexAddress(TargetFlashEnd(kTargetPic18F4550)) + "), 4455 or 2455 (to " +
                      HexAddress(TargetFlashEnd(kTargetPic18F4455)) +
                      "), also as 18F4550 or PIC18F4550 in any case; by default the chip "
                      "check, else the bootloader version")
      ->type_name("CHIP")
      ->transform(CLI::Validator(
          [](std::string& text) -> std::string {
            const auto number = TargetNumber(text);
            if (!number)
              return "--target takes 4550, 2550, 4455 or 2455 (also as 18F4550 or "
                     "PIC18F4550), not \"" +
                     text + "\"";
            text = *number;
            return "";
          },
          "CHIP"));
}

CLI::Option* AddWaitOption(CLI::App& command, CommandLine& line) {
  return command
      .add_option("--wait", line.waitSeconds,
                  "seconds to wait for the device to answer again (default 5, at most a day)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // NaN and infinity pass a range check; a wait must end.
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
                seconds > 86400)
              return "--wait takes a number of seconds from 0 to 86400, not \"" + text + "\"";
            return "";
          },
          "SECONDS"))
      ->type_name("SECONDS");
}

// Raw binary files beside Intel HEX.
void AddFormatOption(CLI::App& command, CommandLine& line) {
  command
      .add_option("--format", line.format,
                  "bin: the file is a raw binary, hex: Intel HEX; by default a name ending "
                  "in .bin is a binary")
      ->check(CLI::IsMember({"bin", "hex"}));
}

void AddAddressOption(CLI::App& command, CommandLine& line) {
  line.addressOptions.push_back(
      command
          .add_option("--address", line.address,
                      "where byte 0 of a binary file goes (default 0x0800); not for a HEX "
                      "file, whose records carry their addresses")
          ->type_name("ADDR")
          ->check(
              [](const std::string& text) {
                return ParseFlashAddress(text) ? std::string()
                                               : std::string("not a flash address 0x0000-0x7FFF");
              },
              ""));
}

void AddReadSizeOption(CLI::App& command, CommandLine& line) {
  command
      .add_option("--read-size", line.readSize,
                  "bytes per read of the read-back: 59 (the default) when the device answers "
                  "reads that long completely and 16-byte reads confirm them (else 16, and "
                  "what the long reads read is read again); 16 reads as the window does and "
                  "trusts nothing but 16-byte reads")
      ->type_name("16|59")
      ->check(CLI::IsMember({16, 59}));
}

bool AddressGiven(const CommandLine& line) {
  for (const CLI::Option* option : line.addressOptions) {
    if (option->count() > 0)
      return true;
  }
  return false;
}

void AddSerialOptions(CLI::App& command, CommandLine& line, bool upload) {
  if (!upload) {
    command
        .add_option("--serial", line.serial,
                    "ADDR: leave out the 4 bytes of a serial number at ADDR "
                    "from the comparison, and show the number found there")
        ->type_name("ADDR");
    return;
  }
  command
      .add_option("--serial", line.serial,
                  "ADDR[:START[:STEP]]: write a number of its own into each board's image "
                  "before it is flashed, 4 bytes little-endian at ADDR (aligned to 4, in the "
                  "application area; 0x for hexadecimal), from START (default 1) in steps of "
                  "STEP (default 1), up to 0xFFFFFFFE; a file with data other than 0xFF there is "
                  "refused (status 4); without --serial-file each run starts at START again")
      ->type_name("ADDR[:START[:STEP]]");
  command
      .add_option("--serial-file", line.serialFile,
                  "keep the next serial number in FILE across runs and stations (START when it "
                  "does not exist): for every board it is locked (FILE.lock), read, advanced and "
                  "synced before the board is flashed, so no number is handed out twice, by "
                  "any number of stations sharing it, even after a crash")
      ->type_name("FILE");
  command.add_flag("--serial-overwrite", line.serialOverwrite,
                   "write the serial number over the file's own data at ADDR");
  command
      .add_option("--retry", line.retry,
                  "flash a board again from the start, up to N more times, when its upload "
                  "failed with a transfer failure or differences (a refused file never)")
      ->check(CLI::Range(0, 100))
      ->type_name("N");
}

CommandRequest RequestOf(CommandKind kind, const CommandLine& line) {
  CommandRequest request;
  request.kind = kind;
  request.file = line.file;
  if (!line.target.empty())
    request.target = TargetItem(line.target);
  request.writeAll = line.writeAll;
  request.onlyUsed = line.onlyUsed;
  request.reads = line.readSize == 16 ? ReadLength::Short : ReadLength::Longest;
  request.resetAfter = line.reset;
  // read --range, at the top or under watch: either fills the text.
  if (!line.range.empty())
    request.range = ParseRange(line.range);
  request.wait = std::chrono::milliseconds(static_cast<long long>(line.waitSeconds * 1000));
  request.binary = IsBinaryFile(line.file, line.format);
  if (AddressGiven(line) && request.binary)
    request.address = *ParseFlashAddress(line.address);
  request.serialOverwrite = line.serialOverwrite;
  request.retries = line.retry;
  return request;
}

}  // namespace vantro::cli
