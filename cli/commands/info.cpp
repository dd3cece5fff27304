// info: what a firmware file holds, without a device: whether it fits each flash size, the
// flash it fills, the 64-byte blocks it sets a byte in, its EEPROM, configuration and ID data,
// and its SHA-256.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/file_format.h"
#include "cli/json.h"
#include "cli/standard_streams.h"
#include "cli/usage_errors.h"
#include "core/chip.h"
#include "core/hex_digits.h"
#include "operations/file_contents.h"

namespace vantro::cli {

// Reads a firmware file, has DescribeFirmware analyse it and reports the facts twice, as text
// lines and as one JSON object. RunInfo settles the format and the base address first, then reads
// the file, and prints only once nothing can be refused any more. The helpers between format that
// one FileContents: RunsText shortens the list of used blocks for people, while InfoObject writes
// it whole. No DeviceRun is involved, so failures leave through EarlyFailure with their own exit
// status.
CLI::App* DefineInfo(CLI::App& program, CommandLine& line) {
  CLI::App* info =
      AddCommand(program, "info",
                 "what a HEX or binary file holds, without a device: the fit, the blocks, SHA-256");
  AddOption(*info, "FILE", line.file, "the Intel HEX file, or a raw binary; - for standard input")
      .Required();
  AddFormatOption(*info, line);
  AddAddressOption(*info, line);
  return info;
}

namespace {

// Both ends are inclusive.
std::string SpanText(const FlashSpan& span) {
  return HexAddress(span.first) + "-" + HexAddress(span.last);
}

// The area's start is common to the targets; only its end comes from the fit.
std::string TargetLabel(const TargetFitFacts& fit) {
  return std::string(TargetInfoOf(fit.target).text) + " (" + HexAddress(kApplicationAreaStart) +
         "-" + HexAddress(fit.areaEnd) + ")";
}

// At most this many runs of used blocks on the line; the JSON object has them all.
constexpr std::size_t kRunsShown = 8;

// With 10 runs the text lists eight and ends in ", and 2 more"; with exactly eight the loop ends
// first and no tail is added. No runs give an empty text.
std::string RunsText(const FileContents& contents) {
  std::string text;
  for (std::size_t index = 0; index < contents.usedBlockRuns.size(); ++index) {
    if (index == kRunsShown) {
      text += ", and " + std::to_string(contents.usedBlockRuns.size() - kRunsShown) + " more";
      break;
    }
    text += (index == 0 ? "" : ", ") + SpanText(contents.usedBlockRuns[index]);
  }
  return text;
}

// Status 0 and "ok" are written as constants, so this may be called only after the contents were
// accepted. The file name goes through JsonString because it can hold quotes or backslashes;
// sha256 is inserted as it stands and must need no escaping.
std::string InfoObject(const std::string& file, bool binary, std::size_t size,
                       const std::string& sha256, const FileContents& contents) {
  // An absent address becomes a bare null, not a quoted string, so a reader can tell it from a
  // real address.
  const auto addressOrNull = [](const std::optional<std::uint32_t>& address) {
    return address ? JsonString(HexAddress(*address)) : std::string("null");
  };
  std::string object =
      "{\"command\":\"info\",\"status\":0,\"result\":\"ok\",\"file\":" + JsonString(file) +
      ",\"format\":" + (binary ? "\"bin\"" : "\"hex\"") + ",\"bytes\":" + std::to_string(size) +
      ",\"sha256\":\"" + sha256 + "\"";
  object +=
      ",\"flash_first\":" +
      addressOrNull(contents.flashSet ? std::optional(contents.flashSet->first) : std::nullopt) +
      ",\"flash_last\":" +
      addressOrNull(contents.flashSet ? std::optional(contents.flashSet->last) : std::nullopt) +
      ",\"data_last\":" + addressOrNull(contents.highestData) +
      ",\"flash_bytes\":" + std::to_string(contents.flashBytes) +
      ",\"bytes_below_area\":" + std::to_string(contents.bytesBelowArea);
  object += ",\"used_blocks\":" + std::to_string(contents.usedBlocks) + ",\"used_block_runs\":[";
  // The first run opens with a quote alone and later ones with a comma and a quote, so an empty
  // list stays a valid [].
  for (std::size_t index = 0; index < contents.usedBlockRuns.size(); ++index)
    object += (index == 0 ? "\"" : ",\"") + SpanText(contents.usedBlockRuns[index]) + "\"";
  object += "],\"eeprom_bytes\":" + std::to_string(contents.eepromBytes) +
            ",\"config_bytes\":" + std::to_string(contents.configBytes) +
            ",\"id_bytes\":" + std::to_string(contents.idBytes);
  // "fits_4550", "fits_4455": the flash sizes by the number that --target takes.
  for (const TargetFitFacts& fit : contents.fits) {
    // A two-way choice: any target other than kTargetPic18F4550 is labelled 4455. A further flash
    // size needs its own number here, or the object would carry the same key twice.
    object += std::string(",\"fits_") + (fit.target == kTargetPic18F4550 ? "4550" : "4455") +
              "\":" + (fit.fits ? "true" : "false");
  }
  return object + "}";
}

}  // namespace

int RunInfo(const CommandLine& line, OutputSink& sink, int in, const CLI::App* command) {
  const bool binary = IsBinaryFile(line.file, line.format);
  // Checked before the file is opened, so a usage error does not depend on the file being readable
  // and consumes nothing from standard input.
  if (AddressGiven(line) && !binary) {
    return EarlyFailure(sink, "info", kUsage,
                        UsageMessage("--address places a raw binary; " + line.file +
                                         " is read as Intel HEX, whose records carry their "
                                         "addresses (a binary: --format bin)",
                                     command));
  }
  auto read = ReadInputFile(line.file, in);
  if (auto* error = std::get_if<std::string>(&read))
    return EarlyFailure(sink, "info", kFileRefused, *error);
  // This refers into read, which must therefore live until the last use below.
  const FirmwareFile& firmware = std::get<FirmwareFile>(read);
  const std::string name = firmware.path();
  // 0x0800 is used when --address is absent, and also when its text does not parse. For Intel HEX
  // the address is never shown, as the records carry their own.
  const std::uint32_t address =
      AddressGiven(line) ? ParseFlashAddress(line.address).value_or(0x0800) : 0x0800;
  const FileContents contents =
      DescribeFirmware(name, std::span<const std::uint8_t>(firmware.bytes()), binary, address);
  // A refusal returns before the first Result, so no partial description is printed.
  if (contents.refusal)
    return EarlyFailure(sink, "info", kFileRefused, *contents.refusal);

  sink.Result(name + ": " + (binary ? "raw binary at " + HexAddress(address) : "Intel HEX") + ", " +
              std::to_string(firmware.bytes().size()) + " bytes");
  sink.Result(
      "flash: " +
      (contents.flashSet ? SpanText(*contents.flashSet) + " (" +
                               std::to_string(contents.flashBytes) + " bytes set)"
                         : std::string("none")) +
      (contents.highestData ? ", data up to " + HexAddress(*contents.highestData) : std::string()));
  sink.Result("used 64-byte blocks: " + std::to_string(contents.usedBlocks) +
              (contents.usedBlocks > 0 ? ": " + RunsText(contents) : std::string()));
  // One line per flash size; the reason is printed only for a size that does not fit.
  for (const TargetFitFacts& fit : contents.fits) {
    sink.Result("fits " + TargetLabel(fit) + ": " +
                (fit.fits ? std::string("yes") : "no, " + fit.reason));
  }
  if (contents.bytesBelowArea > 0) {
    sink.Result("below " + HexAddress(kApplicationAreaStart) + ": " +
                std::to_string(contents.bytesBelowArea) +
                " bytes in the bootloader's area, which an upload never writes");
  }
  // The three counts are always shown, even as zeros; the remark in brackets appears only if at
  // least one is above zero.
  sink.Result("EEPROM: " + std::to_string(contents.eepromBytes) +
              " bytes, configuration: " + std::to_string(contents.configBytes) +
              " bytes, ID: " + std::to_string(contents.idBytes) + " bytes" +
              (contents.eepromBytes + contents.configBytes + contents.idBytes > 0
                   ? " (the bootloader writes none of them)"
                   : ""));
  sink.Result("SHA-256: " + firmware.sha256());
  // Takes the same name, size and hash as the text lines, so the two forms agree.
  sink.Json(InfoObject(name, binary, firmware.bytes().size(), firmware.sha256(), contents));
  return kDone;
}

}  // namespace vantro::cli
