// An emulated device that outlives the process, so that commands run one after the other meet
// the same chip: DIR/PLACE.json says what it is (chip, bootloader version, mode, signed, and
// the SHA-256 of its flash) and DIR/PLACE.bin holds its whole flash, bootloader area included.
// The files are made by the first save, through the durable-file layer, in an order that
// leaves the old state or the new one loadable wherever a save is killed: the new flash first
// under a name of its own (DIR/PLACE.next.bin), then the description that names it, then
// DIR/PLACE.bin. A description without the digest (as earlier saves wrote it) speaks of
// DIR/PLACE.bin. DIR/PLACE.lock carries the lock that keeps a second process away while one
// works with the device.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/durable_file.h"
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
  // not one, a flash file of another size than the chip's flash or other than the one the
  // description names, a file that is not a regular file, or a chip other than `chip`.
  std::unique_ptr<EmulatedDevice> Load(Chip chip) const;

  // Writes the files; the reason when that failed (the old state then still loads).
  std::optional<std::string> Save(const EmulatedDevice& device) const;

  const std::string& jsonPath() const { return jsonPath_; }
  const std::string& flashPath() const { return flashPath_; }

 private:
  // What the files hold, as far as they are read before the device is made of them.
  struct Kept {
    bool described = false;  // false: the first use
    std::string chipText;
    long long version = 0;
    std::string modeText;
    bool signedFirmware = false;
    std::string flash;      // the bytes of the flash the description speaks of
    std::string flashPath;  // and the file they came from
    bool pending = false;   // that file is DIR/PLACE.next.bin, not yet in DIR/PLACE.bin
  };
  Kept ReadKept(Chip chip) const;

  std::string jsonPath_;
  std::string flashPath_;
  std::string nextFlashPath_;
  std::unique_ptr<durable::FileLock> lock_;
};

// The description of DIR/PLACE.json, for example
// {"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader", "signed": false,
//  "flash_sha256": "…"}.
std::string DeviceStateJson(const EmulatedDevice& device);

}  // namespace vantro
