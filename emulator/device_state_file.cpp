#include "emulator/device_state_file.h"

#include <filesystem>
#include <map>
#include <vector>

#include "core/durable_file.h"
#include "core/json_text.h"
#include "core/platform.h"
#include "core/sha256.h"

namespace vantro {
namespace {

// The chips that --emulated makes, the ones a description may name.
constexpr Chip kKeptChips[] = {Chip::Pic18F4550, Chip::Pic18F4455};

std::optional<Chip> KeptChipNamed(const std::string& name) {
  for (const Chip chip : kKeptChips) {
    if (ChipInfoOf(chip).name == name)
      return chip;
  }
  return std::nullopt;
}

// The words must match those that Load accepts. With no default label, a compiler can warn when a
// new mode is not handled here.
const char* ModeText(DeviceMode mode) {
  switch (mode) {
    case DeviceMode::Application:
      return "application";
    case DeviceMode::Detached:
      return "detached";
    case DeviceMode::Bootloader:
      break;
  }
  return "bootloader";
}

std::size_t FlashSize(Chip chip) {
  return std::size_t{ChipFlashEnd(chip)} + 1;
}

DeviceStateError Refused(const std::string& message) {
  return DeviceStateError(DeviceStateError::Kind::Refused, message);
}

constexpr const char* kNextSuffix = ".next.bin";

// A state file's bytes (at most limit + 1 of them), or nothing when it does not exist. A file
// that cannot be read, or is no regular file (a FIFO is never waited on), is refused.
std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit) {
  durable::ReadResult read = durable::ReadRegularFile(path, limit);
  if (read.missing)
    return std::nullopt;
  if (!read.error.empty())
    throw Refused("cannot read " + path + ": " + read.error);
  return std::move(read.bytes);
}

bool IsDigestText(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The description's keys: the four of every description, and the digest of its flash file,
// which the descriptions that predate it do without.
constexpr const char* kDigestKey = "flash_sha256";

}  // namespace

DeviceStateFile::DeviceStateFile(const std::string& directory, const std::string& place) {
  const std::filesystem::path folder = platform::PathOf(directory);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error))
    throw Refused("cannot use " + directory + " for the emulated devices: " + error.message());
  jsonPath_ = platform::NameOf(folder / (place + ".json"));
  flashPath_ = platform::NameOf(folder / (place + ".bin"));
  nextFlashPath_ = platform::NameOf(folder / (place + kNextSuffix));
  const std::string lockPath = platform::NameOf(folder / (place + ".lock"));
  durable::FileLock::Taken taken = durable::FileLock::Take(lockPath, false);
  if (taken.busy) {
    throw DeviceStateError(
        DeviceStateError::Kind::InUse,
        "the emulated device " + (folder / place).string() + " is in use by another program");
  }
  if (!taken.lock)
    throw Refused(taken.error);
  lock_ = std::move(taken.lock);
}

DeviceStateFile::~DeviceStateFile() = default;

DeviceStateFile::Kept DeviceStateFile::ReadKept(Chip chip) const {
  const std::optional<std::string> text = ReadStateFile(jsonPath_, 4096);
  std::optional<std::string> flash = ReadStateFile(flashPath_, FlashSize(chip));
  Kept kept;
  if (!text && !flash)
    return kept;  // the first use (a first save killed before its description is no use)
  if (!text)
    throw Refused(jsonPath_ + " is missing beside " + flashPath_);
  // The description is one flat object of these keys once each, nothing else.
  const std::optional<JsonObject> object = ParseJsonObject(*text);
  const auto value = [&](const char* key, JsonValue::Type type) -> const JsonValue* {
    const JsonValue* found = object->Find(key);
    return found != nullptr && found->type == type ? found : nullptr;
  };
  const std::string shape =
      jsonPath_ +
      " is no emulated device: it must be one JSON object with \"chip\" (\"PIC18F4550\" or "
      "\"PIC18F4455\"), \"bootloader_version\" (0 to 255), \"mode\" (\"bootloader\", "
      "\"application\" or \"detached\") and \"signed\" (true or false)";
  if (!object || object->HasRepeatedKey())
    throw Refused(shape);
  const JsonValue* digestValue = value(kDigestKey, JsonValue::Type::String);
  const bool digest = digestValue != nullptr && IsDigestText(digestValue->text);
  const JsonValue* chipValue = value("chip", JsonValue::Type::String);
  const JsonValue* versionValue = value("bootloader_version", JsonValue::Type::Number);
  const JsonValue* modeValue = value("mode", JsonValue::Type::String);
  const JsonValue* signedValue = value("signed", JsonValue::Type::Boolean);
  if (object->members.size() != (digest ? 5u : 4u) || !chipValue || !versionValue || !modeValue ||
      !signedValue) {
    throw Refused(shape);
  }
  kept.chipText = chipValue->text;
  kept.version = versionValue->Integer().value_or(-1);
  kept.modeText = modeValue->text;
  kept.signedFirmware = signedValue->boolean;
  const std::optional<Chip> keptChip = KeptChipNamed(kept.chipText);
  if (!keptChip || kept.version < 0 || kept.version > 255 ||
      (kept.modeText != "bootloader" && kept.modeText != "application" &&
       kept.modeText != "detached")) {
    throw Refused(shape);
  }
  if (*keptChip != chip) {
    throw Refused(jsonPath_ + " keeps a " + kept.chipText + ", not the " + ChipName(chip) +
                  " that --emulated asks for");
  }
  kept.described = true;
  if (!digest) {
    // A description without the digest speaks of DIR/PLACE.bin.
    if (!flash)
      throw Refused(flashPath_ + " is missing beside " + jsonPath_);
    kept.flash = std::move(*flash);
    kept.flashPath = flashPath_;
    return kept;
  }
  // The flash the description names by its digest: DIR/PLACE.bin, or the newer file beside it
  // when a save was stopped before it put that file in the place of the older one.
  const std::string& wanted = digestValue->text;
  if (flash && Sha256Hex(*flash) == wanted) {
    kept.flash = std::move(*flash);
    kept.flashPath = flashPath_;
    return kept;
  }
  std::optional<std::string> next = ReadStateFile(nextFlashPath_, FlashSize(chip));
  if (next && Sha256Hex(*next) == wanted) {
    kept.flash = std::move(*next);
    kept.flashPath = nextFlashPath_;
    kept.pending = true;
    return kept;
  }
  throw Refused(jsonPath_ + " speaks of a flash with the SHA-256 " + wanted + ", which " +
                flashPath_ + " does not hold");
}

std::unique_ptr<EmulatedDevice> DeviceStateFile::Load(Chip chip) const {
  const Kept kept = ReadKept(chip);
  if (!kept.described)
    return nullptr;
  if (kept.flash.size() != FlashSize(chip)) {
    throw Refused(kept.flashPath + " holds " + std::to_string(kept.flash.size()) +
                  " bytes, not the " + std::to_string(FlashSize(chip)) + " of the " +
                  kept.chipText + "'s flash");
  }
  const DeviceMode mode = kept.modeText == "application" ? DeviceMode::Application
                          : kept.modeText == "detached"  ? DeviceMode::Detached
                                                         : DeviceMode::Bootloader;
  auto device =
      std::make_unique<EmulatedDevice>(chip, static_cast<std::uint8_t>(kept.version), mode);
  const std::vector<std::uint8_t> bytes(kept.flash.begin(), kept.flash.end());
  device->ProgramFlash(0, bytes);
  if (device->IsSigned() != kept.signedFirmware) {
    throw Refused(jsonPath_ + " says the firmware is " +
                  (device->IsSigned() ? "not signed" : "signed") + ", but the signature word at " +
                  "0x0000FE in " + kept.flashPath + " says otherwise");
  }
  if (mode == DeviceMode::Detached)
    device->Detach();
  return device;
}

// A save never leaves a moment at which neither the old state nor the new one can be loaded:
//  1. DIR/PLACE.bin is made to hold what the description names (a save stopped after its
//     description left that flash in DIR/PLACE.next.bin);
//  2. the new flash goes into DIR/PLACE.next.bin, while the description still names the old
//     flash in DIR/PLACE.bin;
//  3. the new description, naming the new flash by its SHA-256, is put in place: the moment
//     the new state takes over;
//  4. the new flash goes into DIR/PLACE.bin too.
// Each file is replaced whole (a temporary file, synced, renamed, the folder synced).
std::optional<std::string> DeviceStateFile::Save(const EmulatedDevice& device) const {
  const std::span<const std::uint8_t> flash = device.flash();
  const std::string bytes(flash.begin(), flash.end());
  const auto write = [](const std::string& path,
                        const std::string& content) -> std::optional<std::string> {
    if (auto error = durable::ReplaceFile(path, content))
      return "cannot write " + path + ": " + *error;
    return std::nullopt;
  };
  try {
    const Kept kept = ReadKept(device.chip());
    if (kept.pending) {
      if (auto error = write(flashPath_, kept.flash))
        return error;
    }
  } catch (const DeviceStateError&) {
    // Files that do not load are replaced by the new state; their DIR/PLACE.bin names no
    // flash that the description needs.
  }
  if (auto error = write(nextFlashPath_, bytes))
    return error;
  if (auto error = write(jsonPath_, DeviceStateJson(device)))
    return error;
  return write(flashPath_, bytes);
}

std::string DeviceStateJson(const EmulatedDevice& device) {
  const std::span<const std::uint8_t> flash = device.flash();
  const std::string digest =
      Sha256Hex(std::string_view(reinterpret_cast<const char*>(flash.data()), flash.size()));
  return JsonObjectWriter(JsonObjectWriter::Layout::Indented)
             .String("chip", ChipName(device.chip()))
             .Unsigned("bootloader_version", device.bootloaderVersion())
             .String("mode", ModeText(device.settledMode()))
             .Boolean("signed", device.IsSigned())
             .String(kDigestKey, digest)
             .Text() +
         "\n";
}

}  // namespace vantro
