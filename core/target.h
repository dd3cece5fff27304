// Items of the target selection: both chips of one flash size share an item.
#pragma once

namespace vantro {

inline constexpr int kTargetPic18F4550 = 0;  // "PIC18F2550 / 4550", flash to 0x7FFF
inline constexpr int kTargetPic18F4455 = 1;  // "PIC18F2455 / 4455", flash to 0x5FFF

}  // namespace vantro
