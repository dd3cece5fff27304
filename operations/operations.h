// The bootloader operations, one per button: detection, upload with verification, reset and
// the hand-over from application firmware to the bootloader. Each runs to its end on the
// calling (user-interface) thread; runtime failures propagate to the window's guard.
#pragma once

#include <cstdint>

#include "operations/session.h"

namespace vantro {

// Detection: sets DeviceFound and BootloaderFound, shows Button3 for application firmware,
// shows or hides BootGroupBox, logs the bootloader's version and selects the second target for
// version 5.
void CheckForUsbKolvat(Session& session);

// "1. Upload new Firmware": choose and load a HEX file, erase and write the application area,
// read it back and compare, sign what verified.
void UploadFirmware(Session& session);

// "2. Reset": sends ResetDevice and closes the operation in the log.
void ResetDeviceAndFinish(Session& session);

// "Activate Bootloader": asks application firmware to hand over, resets, waits 2000 ms.
void HandOverToBootloader(Session& session);

// End of the application area for the selected target: 0x5FFF for item 1, else 0x7FFF.
std::uint32_t ApplicationAreaEnd(int selectedTarget);
inline constexpr std::uint32_t kApplicationAreaStart = 0x0800;

}  // namespace vantro
