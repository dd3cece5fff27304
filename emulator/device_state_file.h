// An emulated device that outlives the process, so that commands run one after the other meet
// the same chip: DIR/PLACE.json says what it is (chip, bootloader version, mode, signed) and
// DIR/PLACE.bin holds its whole flash, bootloader area included. The files are made by the
// first save; each save writes a temporary file beside each of them and renames it over the
// old one, so a reader never sees half a file. DIR/PLACE.lock carries the lock that keeps a
// second process away while one works with the device.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "emulator/emulated_device.h"

namespace vantro {

class DeviceStateError : public std::runtime_error {
 public:
  enum class Kind {
    InUse,    // another process holds the device
    Refused,  // files of the wrong size or shape, another chip, a directory that cannot be used
  };
  DeviceStateError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class DeviceStateFile {
 public:
  // Takes the lock of the place in the directory, which is made when it is missing. Throws
  // DeviceStateError: InUse while another process holds the lock, Refused when the directory
  // or the lock file cannot be made. The lock lasts as long as the object.
  DeviceStateFile(const std::string& directory, const std::string& place);
  ~DeviceStateFile();
  DeviceStateFile(const DeviceStateFile&) = delete;
  DeviceStateFile& operator=(const DeviceStateFile&) = delete;

  // The device as the files keep it, or nothing while neither file exists (the first use).
  // Throws DeviceStateError (Refused) for one file without the other, a description that is
  // not one, a flash file of another size than the chip's flash, or a chip other than `chip`.
  std::unique_ptr<EmulatedDevice> Load(Chip chip) const;

  // Writes both files; the reason when that failed.
  std::optional<std::string> Save(const EmulatedDevice& device) const;

  const std::string& jsonPath() const { return jsonPath_; }
  const std::string& flashPath() const { return flashPath_; }

 private:
  std::string jsonPath_;
  std::string flashPath_;
  int lockFd_ = -1;
};

// The description of DIR/PLACE.json, for example
// {"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader", "signed": false}.
std::string DeviceStateJson(const EmulatedDevice& device);

}  // namespace vantro
