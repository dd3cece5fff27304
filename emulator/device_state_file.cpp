#include "emulator/device_state_file.h"
#include "core/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace vantro {
namespace {

const char* ChipText(Chip chip) {
  return chip == Chip::Pic18F4455 ? "PIC18F4455" : "PIC18F4550";
}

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
  return chip == Chip::Pic18F4455 ? 0x6000 : 0x8000;
}

DeviceStateError Refused(const std::string& message) {
  return DeviceStateError(DeviceStateError::Kind::Refused, message);
}

// The value of one key of the description: a string, a whole number or a truth value.
struct JsonValue {
  enum class Type { String, Number, Boolean } type;
  std::string text;
  long long number = 0;
  bool boolean = false;
};

// Reads a flat JSON object of strings, whole numbers and truth values, the only shape the
// description has; nothing for any other text.
std::optional<std::map<std::string, JsonValue>> ParseFlatObject(const std::string& text) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
  };
  auto take = [&](char c) {
    skipSpace();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  auto readString = [&]() -> std::optional<std::string> {
    if (!take('"'))
      return std::nullopt;
    std::string value;
    while (at < text.size() && text[at] != '"') {
      if (text[at] == '\\' || static_cast<unsigned char>(text[at]) < 0x20)
        return std::nullopt;  // no escapes: no value of the description needs one
      value += text[at++];
    }
    if (at == text.size())
      return std::nullopt;
    ++at;
    return value;
  };
  std::map<std::string, JsonValue> object;
  if (!take('{'))
    return std::nullopt;
  if (!take('}')) {
    do {
      const std::optional<std::string> key = readString();
      if (!key || !take(':') || object.count(*key) != 0)
        return std::nullopt;
      skipSpace();
      JsonValue value{JsonValue::Type::Number, "", 0, false};
      if (at < text.size() && text[at] == '"') {
        const std::optional<std::string> string = readString();
        if (!string)
          return std::nullopt;
        value.type = JsonValue::Type::String;
        value.text = *string;
      } else if (text.compare(at, 4, "true") == 0 || text.compare(at, 5, "false") == 0) {
        value.type = JsonValue::Type::Boolean;
        value.boolean = text[at] == 't';
        at += value.boolean ? 4 : 5;
      } else {
        const std::size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
               at - start < 9)
          ++at;
        if (at == start)
          return std::nullopt;
        value.number = std::stoll(text.substr(start, at - start));
      }
      object.emplace(*key, value);
    } while (take(','));
    if (!take('}'))
      return std::nullopt;
  }
  skipSpace();
  if (at != text.size())
    return std::nullopt;
  return object;
}

std::optional<std::string> ReadWhole(const std::string& path, std::size_t limit) {
  const int fd =
      platform::OpenFile(path, O_RDONLY | platform::kOpenNotInherited | platform::kOpenNoTerminal);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::ptrdiff_t n = platform::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit)
      break;  // too long for what it should hold: the caller refuses it by its size
  }
  ::close(fd);
  return text;
}

// Writes the bytes into the file through a temporary file in the same directory and a rename.
std::optional<std::string> WriteWhole(const std::string& path, const std::string& bytes) {
  const std::filesystem::path target(path);
  // Built piece by piece: GCC 12 at -O3 takes "." + a temporary for overlapping copies.
  std::string hidden = ".";
  hidden.append(target.filename().string()).append(".XXXXXX");
  std::string temporary = (target.parent_path() / hidden).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    return "cannot write " + path + ": " + std::strerror(errno);
  platform::SetFileMode(fd, 0644);
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const std::ptrdiff_t n = platform::WriteSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && platform::SyncFile(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && platform::RenameOver(temporary, path) != 0)
    error = errno;
  if (error == 0)
    return std::nullopt;
  ::unlink(temporary.c_str());
  return "cannot write " + path + ": " + std::strerror(error);
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

DeviceStateFile::DeviceStateFile(const std::string& directory, const std::string& place) {
  const std::filesystem::path folder(directory);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error))
    throw Refused("cannot use " + directory + " for the emulated devices: " + error.message());
  jsonPath_ = (folder / (place + ".json")).string();
  flashPath_ = (folder / (place + ".bin")).string();
  const std::string lockPath = (folder / (place + ".lock")).string();
  lockFd_ = platform::OpenFile(
      lockPath, O_RDWR | O_CREAT | platform::kOpenNotInherited | platform::kOpenNoTerminal, 0644);
  if (lockFd_ < 0)
    throw Refused("cannot make " + lockPath + ": " + std::strerror(errno));
  const int locked = platform::LockExclusive(lockFd_, false);
  if (locked != 0) {
    const int reason = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (reason == EWOULDBLOCK) {
      throw DeviceStateError(
          DeviceStateError::Kind::InUse,
          "the emulated device " + (folder / place).string() + " is in use by another program");
    }
    throw Refused("cannot lock " + lockPath + ": " + std::strerror(reason));
  }
}

DeviceStateFile::~DeviceStateFile() {
  if (lockFd_ >= 0)
    ::close(lockFd_);  // releases the lock
}

std::unique_ptr<EmulatedDevice> DeviceStateFile::Load(Chip chip) const {
  const bool haveJson = Exists(jsonPath_);
  const bool haveFlash = Exists(flashPath_);
  if (!haveJson && !haveFlash)
    return nullptr;
  if (!haveJson)
    throw Refused(jsonPath_ + " is missing beside " + flashPath_);
  if (!haveFlash)
    throw Refused(flashPath_ + " is missing beside " + jsonPath_);

  const std::optional<std::string> text = ReadWhole(jsonPath_, 4096);
  if (!text)
    throw Refused("cannot read " + jsonPath_ + ": " + std::strerror(errno));
  const auto object = ParseFlatObject(*text);
  const auto has = [&](const char* key, JsonValue::Type type) {
    const auto found = object->find(key);
    return found != object->end() && found->second.type == type;
  };
  const std::string shape =
      jsonPath_ +
      " is no emulated device: it must be one JSON object with \"chip\" (\"PIC18F4550\" or "
      "\"PIC18F4455\"), \"bootloader_version\" (0 to 255), \"mode\" (\"bootloader\", "
      "\"application\" or \"detached\") and \"signed\" (true or false)";
  if (!object || object->size() != 4 || !has("chip", JsonValue::Type::String) ||
      !has("bootloader_version", JsonValue::Type::Number) ||
      !has("mode", JsonValue::Type::String) || !has("signed", JsonValue::Type::Boolean)) {
    throw Refused(shape);
  }
  const std::string& chipText = object->at("chip").text;
  const long long version = object->at("bootloader_version").number;
  const std::string& modeText = object->at("mode").text;
  if ((chipText != "PIC18F4550" && chipText != "PIC18F4455") || version > 255 ||
      (modeText != "bootloader" && modeText != "application" && modeText != "detached")) {
    throw Refused(shape);
  }
  const Chip kept = chipText == "PIC18F4455" ? Chip::Pic18F4455 : Chip::Pic18F4550;
  if (kept != chip) {
    throw Refused(jsonPath_ + " keeps a " + chipText + ", not the " + ChipText(chip) +
                  " that --emulated asks for");
  }

  const std::optional<std::string> flash = ReadWhole(flashPath_, FlashSize(chip));
  if (!flash)
    throw Refused("cannot read " + flashPath_ + ": " + std::strerror(errno));
  if (flash->size() != FlashSize(chip)) {
    throw Refused(flashPath_ + " holds " + std::to_string(flash->size()) + " bytes, not the " +
                  std::to_string(FlashSize(chip)) + " of the " + chipText + "'s flash");
  }
  const DeviceMode mode = modeText == "application" ? DeviceMode::Application
                          : modeText == "detached"  ? DeviceMode::Detached
                                                    : DeviceMode::Bootloader;
  auto device = std::make_unique<EmulatedDevice>(chip, static_cast<std::uint8_t>(version), mode);
  const std::vector<std::uint8_t> bytes(flash->begin(), flash->end());
  device->ProgramFlash(0, bytes);
  if (device->IsSigned() != object->at("signed").boolean) {
    throw Refused(jsonPath_ + " says the firmware is " +
                  (device->IsSigned() ? "not signed" : "signed") + ", but the signature word at " +
                  "0x0000FE in " + flashPath_ + " says otherwise");
  }
  if (mode == DeviceMode::Detached)
    device->Detach();
  return device;
}

std::optional<std::string> DeviceStateFile::Save(const EmulatedDevice& device) const {
  const std::span<const std::uint8_t> flash = device.flash();
  // The flash first: the description, renamed last, then speaks of the flash beside it.
  if (auto error = WriteWhole(flashPath_, std::string(flash.begin(), flash.end())))
    return error;
  return WriteWhole(jsonPath_, DeviceStateJson(device));
}

std::string DeviceStateJson(const EmulatedDevice& device) {
  return std::string("{\n  \"chip\": \"") + ChipText(device.chip()) +
         "\",\n  \"bootloader_version\": " + std::to_string(device.bootloaderVersion()) +
         ",\n  \"mode\": \"" + ModeText(device.settledMode()) +
         "\",\n  \"signed\": " + (device.IsSigned() ? "true" : "false") + "\n}\n";
}

}  // namespace vantro
