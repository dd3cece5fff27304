/*
 * Turns the texts of the command line into checked values, and defines the options that several
 * commands share. The parsers return nothing for a bad text; RangeError and AddressError call the
 * same parser first, so a text is refused exactly when it does not parse. The Add functions attach
 * such checks to their options as rules, which run during the parse and may rewrite the text
 * before it is stored in the CommandLine. RequestOf comes after the parse, turns that CommandLine
 * into a CommandRequest and relies on the rules having passed.
 */
#include "cli/command_line.h"

#include "cli/usage_errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/file_format.h"
#include "core/chip.h"
#include "core/hex_digits.h"

namespace vantro::cli {

namespace {

bool HasHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// An empty text fails, so that "0x" with nothing behind it does not count as a number in
// ParseNumber.
bool AllOf(std::string_view text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr const char* kDecimalDigits = "0123456789";
constexpr const char* kHexDigits = "0123456789abcdefABCDEF";

// An address written 0x..., within the largest flash.
std::optional<std::uint32_t> ParseAddress(std::string_view text) {
  // Eight characters are the prefix and six digits, so the value is at most 0xFFFFFF before it is
  // compared with the flash's end. Longer forms are refused even when zeros pad them: 0x0800
  // passes, 0x00000800 does not.
  if (!HasHexPrefix(text) || text.size() > 8)
    return std::nullopt;
  const auto value = ParseHexDigits(text.substr(2));
  if (!value || *value > kLargestFlashEnd)
    return std::nullopt;
  return value;
}

// The address parts of an option's value (their start and length).
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Plain digits where an address stands: both readings, so that the user picks the bytes meant.
// Nothing when every address has its 0x, or a part is no number at all (the option's own
// message says what it takes).
std::optional<std::string> BareAddress(const std::string& option, const std::string& text,
                                       Spans spans) {
  // A length may be npos, meaning up to the end. It is cut to what is left, since start + length
  // would otherwise wrap round when the parts are copied below.
  for (auto& [start, length] : spans)
    length = std::min(length, text.size() - start);
  bool bare = false;
  bool decimal = true;
  for (const auto& [start, length] : spans) {
    const std::string_view part = std::string_view(text).substr(start, length);
    if (HasHexPrefix(part))
      continue;
    // Six digits at most also keep std::stoul below within its range.
    if (!AllOf(part, kHexDigits) || part.size() > 6)
      return std::nullopt;
    bare = true;
    // One part with a letter from A to F rules out the decimal reading for the whole value.
    decimal = decimal && AllOf(part, kDecimalDigits);
  }
  if (!bare)
    return std::nullopt;
  std::string hex;
  std::string fromDecimal;
  std::size_t done = 0;
  // done marks how far the text has been copied, so what stands between and after the addresses
  // goes over unchanged. For "800-0x0FFF" the first reading becomes 0x800-0x0FFF; in the second,
  // 800 is taken as decimal, which is the address 0x320, and the other end stays as it was.
  for (const auto& [start, length] : spans) {
    const std::string part = text.substr(start, length);
    const std::string before = text.substr(done, start - done);
    hex += before + (HasHexPrefix(part) ? part : "0x" + part);
    if (decimal)
      fromDecimal += before + (HasHexPrefix(part) ? part : HexAddress(std::stoul(part)));
    done = start + length;
  }
  hex += text.substr(done);
  fromDecimal += text.substr(done);
  return option + " " + text + ": write addresses with 0x: " + hex +
         (decimal ? " or " + fromDecimal + " (decimal)" : std::string());
}

std::string FlashLimits() {
  return HexAddress(0) + " to " + HexAddress(kLargestFlashEnd);
}

}  // namespace

// The characters are checked first because std::stoull would also take signs, leading spaces and
// trailing text. Fifteen digits fit 64 bits in either base (15 hex digits are 60 bits), so it
// cannot throw. The base is given outright, so 010 is ten and not octal.
std::optional<std::uint64_t> ParseNumber(const std::string& text) {
  const bool hex = HasHexPrefix(text);
  const std::string digits = hex ? text.substr(2) : text;
  if (!AllOf(digits, hex ? kHexDigits : kDecimalDigits) || digits.size() > 15)
    return std::nullopt;
  return std::stoull(digits, nullptr, hex ? 16 : 10);
}

// The first dash splits the text. Equal ends are accepted; a dash at the very end leaves an empty
// second part, which fails for want of its 0x.
std::optional<FlashRange> ParseRange(const std::string& text) {
  const auto dash = text.find('-');
  if (dash == std::string::npos)
    return std::nullopt;
  const auto first = ParseAddress(std::string_view(text).substr(0, dash));
  const auto last = ParseAddress(std::string_view(text).substr(dash + 1));
  if (!first || !last || *first > *last)
    return std::nullopt;
  return FlashRange{*first, *last};
}

// Advice about a missing 0x goes before the general message. "0800-0FFF" gets one suggestion, as F
// is no decimal digit, while "0800-1000" gets both readings.
std::optional<std::string> RangeError(const std::string& text) {
  if (ParseRange(text))
    return std::nullopt;
  const auto dash = text.find('-');
  if (dash != std::string::npos) {
    if (auto bare = BareAddress("--range", text, {{0, dash}, {dash + 1, std::string::npos}}))
      return bare;
  }
  return "--range takes FIRST-LAST, two addresses from " + FlashLimits() +
         ", the first not above the last (e.g. 0x0800-0x0FFF), not \"" + text + "\"";
}

std::optional<std::uint32_t> ParseFlashAddress(const std::string& text) {
  return ParseAddress(text);
}

std::optional<std::string> AddressError(const std::string& text) {
  if (ParseAddress(text))
    return std::nullopt;
  if (auto bare = BareAddress("--address", text, {{0, std::string::npos}}))
    return bare;
  return "--address takes a flash address from " + FlashLimits() + ", not \"" + text + "\"";
}

// Looks only for a missing 0x in the part before the first colon, so no message here does not mean
// that the whole value is good. For "7000:5" it suggests 0x7000:5 or, read as decimal, 0x1B58:5;
// START may be decimal and is left alone.
std::optional<std::string> SerialAddressError(const std::string& text) {
  return BareAddress("--serial", text, {{0, text.find(':')}});
}

// A name that ChipOfNumber does not know falls back to the PIC18F4550. The rule of --target has by
// then replaced the text with the number that TargetNumber found, or refused it.
int TargetItem(const std::string& name) {
  const std::optional<Chip> chip = ChipOfNumber(name);
  return chip ? TargetOfChip(*chip) : kTargetPic18F4550;
}

ValueRule Refusal(ValueCheck check) {
  // No name: the help shows the value's name alone.
  return ValueRule{std::move(check), ""};
}

// Both bounds belong to the range. The lambda captures by copy, since it runs during the parse,
// long after this call has returned. It rewrites the text, so it is attached with Transform, not
// with Check.
ValueRule NumberFrom(const std::string& option, std::uint64_t least, std::uint64_t most) {
  return Refusal([=](std::string& text) -> std::optional<std::string> {
    const std::optional<std::uint64_t> value = ParseNumber(text);
    if (!value || *value < least || *value > most) {
      return option + " takes " + std::to_string(least) + " to " + std::to_string(most) +
             ", not \"" + text + "\"";
    }
    text = std::to_string(*value);  // 0x... and leading zeros read as the number they are
    return std::nullopt;
  });
}

ValueRule OneOf(const std::string& option, const std::vector<std::string>& choices) {
  std::string listed;
  for (std::size_t index = 0; index < choices.size(); ++index) {
    // Index 0 is tested first, so a single choice gets no separator. The four of --progress read
    // "auto, bar, lines or none".
    listed += (index == 0 ? "" : index + 1 == choices.size() ? " or " : ", ") + choices[index];
  }
  ValueRule rule = Refusal([=](std::string& text) -> std::optional<std::string> {
    if (std::find(choices.begin(), choices.end(), text) != choices.end())
      return std::nullopt;
    return option + " takes " + listed + ", not \"" + text + "\"";
  });
  // The shell's completion offers the choices (completion.cpp).
  std::string words;
  for (const std::string& choice : choices)
    words += " " + choice;
  // Overrides the empty name that Refusal gave. The choices are separated by spaces, so one that
  // contained a space could not be told from two.
  rule.name = kChoicesValidator + words;
  return rule;
}

void AddTargetOption(CLI::App& command, CommandLine& line) {
  AddOption(command, "--target", line.target,
            "the chip's flash size: 4550 or 2550 (to " +
                HexAddress(TargetFlashEnd(kTargetPic18F4550)) + "), 4455 or 2455 (to " +
                HexAddress(TargetFlashEnd(kTargetPic18F4455)) +
                "), also as 18F4550 or PIC18F4550 in any case; by default the chip "
                "check, else the bootloader version")
      .TypeName("CHIP")
      .Transform(Refusal([](std::string& text) -> std::optional<std::string> {
        const auto number = TargetNumber(text);
        if (!number) {
          return "--target takes 4550, 2550, 4455 or 2455 (also as 18F4550 or PIC18F4550), "
                 "not \"" +
                 text + "\"";
        }
        // However the chip was written, TargetItem later has a single form to look up.
        text = *number;
        return std::nullopt;
      }));
}

CLI::Option* AddWaitOption(CLI::App& command, CommandLine& line) {
  return AddOption(command, "--wait", line.waitSeconds,
                   "seconds to wait for the device to answer again (default 5, 0 to 86400)")
      .Transform(Refusal([](std::string& text) -> std::optional<std::string> {
        // NaN and infinity pass a range check; a wait must end.
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        // strtod skips leading blanks and stops at the first character it cannot use, so both are
        // tested here: " 5" is refused for its blank and "5s" because the s is left over.
        if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
            end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
            seconds > 86400)
          return "--wait takes a number of seconds from 0 to 86400, not \"" + text + "\"";
        char decimal[64];
        // Seventeen significant digits give back the same double when the text is read again.
        // Other spellings that strtod takes become plain decimal: 1e2 is stored as 100.
        std::snprintf(decimal, sizeof decimal, "%.17g", seconds);
        text = decimal;
        return std::nullopt;
      }))
      .TypeName("SECONDS");
}

// Raw binary files beside Intel HEX.
void AddFormatOption(CLI::App& command, CommandLine& line) {
  AddOption(command, "--format", line.format,
            "bin: the file is a raw binary, hex: Intel HEX; by default a name ending "
            "in .bin is a binary")
      .TypeName("bin|hex")
      .Check(OneOf("--format", {"bin", "hex"}));
}

void AddAddressOption(CLI::App& command, CommandLine& line) {
  // Several commands can define an --address that writes to the same field, so each option is
  // collected here and AddressGiven asks them all.
  line.addressOptions.push_back(
      AddOption(command, "--address", line.address,
                "where byte 0 of a binary file goes, written 0x... (default 0x0800); not "
                "for a HEX file, whose records carry their addresses")
          .TypeName("ADDR")
          .Check(Refusal([](std::string& text) { return AddressError(text); })));
}

void AddReadSizeOption(CLI::App& command, CommandLine& line) {
  AddOption(command, "--read-size", line.readSize,
            "bytes per read of the read-back: 59 (the default) when the device answers "
            "reads that long completely and 16-byte reads confirm them (else 16, and "
            "what the long reads read is read again); 16 reads as the window does and "
            "trusts nothing but 16-byte reads")
      .TypeName("16|59")
      .Check(OneOf("--read-size", {"16", "59"}));
}

bool AddressGiven(const CommandLine& line) {
  for (const CLI::Option* option : line.addressOptions) {
    if (Given(option))
      return true;
  }
  return false;
}

// Without upload the command gets only the --serial that leaves bytes out of a comparison, and the
// early return skips the numbering and retry options. Both forms fill the same field, so the
// text's meaning depends on the command.
void AddSerialOptions(CLI::App& command, CommandLine& line, bool upload) {
  if (!upload) {
    AddOption(command, "--serial", line.serial,
              "ADDR (written 0x...): leave out the 4 bytes of a serial number at ADDR "
              "from the comparison, and show the number found there")
        .TypeName("ADDR")
        .Check(Refusal([](std::string& text) { return SerialAddressError(text); }));
    return;
  }
  AddOption(command, "--serial", line.serial,
            "ADDR[:START[:STEP]]: write a number of its own into each board's image "
            "before it is flashed, 4 bytes little-endian at ADDR (written 0x..., aligned "
            "to 4, in the application area), from START (default 1) in steps of "
            "STEP (default 1), both decimal or 0x..., up to 0xFFFFFFFE; a file with data "
            "other than 0xFF there is "
            "refused (status 4); without --serial-file each run starts at START again")
      .TypeName("ADDR[:START[:STEP]]")
      .Check(Refusal([](std::string& text) { return SerialAddressError(text); }));
  AddOption(command, "--serial-file", line.serialFile,
            "keep the next serial number in FILE across runs and stations (START when it "
            "does not exist): for every board it is locked (FILE.lock), read, advanced and "
            "synced before the board is flashed, so no number is handed out twice, by "
            "any number of stations sharing it, even after a crash")
      .TypeName("FILE");
  AddFlag(command, "--serial-overwrite", line.serialOverwrite,
          "write the serial number over the file's own data at ADDR");
  AddOption(command, "--retry", line.retry,
            "flash a board again from the start, up to N more times, when its upload "
            "failed with a transfer failure or differences (a refused file never)")
      .Transform(NumberFrom("--retry", 0, kMostRetries))
      .TypeName("N (0 to " + std::to_string(kMostRetries) + ")");
}

// Fields whose option was not given keep the defaults of CommandRequest, so the target and the
// range are set only when there is a text to convert.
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
  // The rule of --wait allows at most 86400 seconds, so the product stays small. The cast cuts off
  // fractions of a millisecond: 0.0015 s becomes 1 ms.
  request.wait = std::chrono::milliseconds(static_cast<long long>(line.waitSeconds * 1000));
  request.binary = IsBinaryFile(line.file, line.format);
  // binary must be set before this test: an address given with a HEX file is not passed on. The
  // result is dereferenced unchecked because the option's rule has refused every text that does
  // not parse.
  if (AddressGiven(line) && request.binary)
    request.address = *ParseFlashAddress(line.address);
  request.serialOverwrite = line.serialOverwrite;
  request.retries = line.retry;
  return request;
}

}  // namespace vantro::cli
