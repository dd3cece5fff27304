// How long a real PIC18F2455/2550/4455/4550 with its USB bootloader and the full-speed link to
// it take: every figure of the emulated device's time in one place, each with where it comes
// from. No data sheet is at hand where this was written: the chip's figures are those of the
// PIC18F2455/2550/4455/4550 data sheet (Microchip DS39632) as remembered, and marked where
// unsure. All of them are parameters: a test or a benchmark may set others.
//
// What one exchange costs. The host submits the OUT transfer with the command packet and, once
// it has ended, the IN transfer for the reply (the pipe transport does the two one after the
// other, each waiting for the last). On a full-speed bus every transfer runs inside a 1 ms
// frame, and the host controller reports it at the end of that frame (UHCI and OHCI raise
// their completion interrupt at the frame's end; an xHCI controller can be quicker for bulk,
// so this errs on the slow side). So:
//   - bulk: the OUT packet goes out in the frame the host submits it in and ends with that
//     frame; the IN transfer is tried again and again within its frame while the device is
//     still busy (NAK) and ends with the frame in which the reply was ready;
//   - interrupt: the host polls each endpoint once per frame, at its start (bInterval 1): the
//     OUT goes at the next poll, and the IN finds the reply only at the first poll after the
//     device has armed it.
// A command that needs no flash work thus costs 2 ms on either kind: the OUT frame and the IN
// frame. An erase or a write makes the device busy for its time from the moment it took the
// packet; the reply follows in the frame in which it is ready (bulk) or in the frame after
// (interrupt).
#pragma once

#include <chrono>
#include <cstdint>

#include "core/device_clock.h"

namespace vantro {

enum class EndpointKind { Bulk, Interrupt };

struct DeviceTiming {
  // A full-speed bus starts a new frame (a start-of-frame packet) every 1.000 ms.
  DeviceDuration frame = std::chrono::milliseconds(1);
  // The bootloader's own work on any packet: taking it from the endpoint buffer, decoding it,
  // copying up to 59 bytes (table reads for ReadFlash, the holding registers for WriteFlash)
  // and arming the reply. Assumption: a few hundred instructions at 12 MIPS (48 MHz clock),
  // rounded up to 50 us.
  DeviceDuration commandHandling = std::chrono::microseconds(50);
  // Erasing one 64-byte block: data sheet, section 6.4 "Erasing Flash Program Memory": the CPU
  // stalls for the erase, timed internally, "about 2 ms" (typical, not a limit).
  DeviceDuration blockErase = std::chrono::milliseconds(2);
  // The chip writes flash 32 bytes at a time from its holding registers (data sheet, section
  // 6.5), a self-timed cycle of about 2 ms (parameter D133A as remembered: 2 ms typical;
  // unsure whether the family's figure is 1 ms or 2 ms).
  std::uint32_t writeBlockSize = 32;
  DeviceDuration blockWrite = std::chrono::milliseconds(2);
  // A WriteFlash carries 16 bytes, half a write block. The model charges the write time on the
  // WriteFlash whose data reach the last byte of a write block, that is on every second one of
  // an upload: the bootloader fills the holding registers with the first half and starts the
  // write cycle when the block is complete. (A bootloader that starts a cycle for each packet
  // would take one write time per WriteFlash: set writeBlockSize to 16 for it.) SignFirmware
  // writes the 2-byte signature word: one write cycle.
  //
  // After ResetDevice the device leaves the bus and comes back as a new device. The reset
  // exchange itself returns at once (its reply length is 0); this time passes on the clock
  // while the device is away, from the host's side as a Linux host behaves (about 250 ms):
  // - the chip's restart: oscillator start-up and PLL lock, at most 2 ms (data sheet, PLL
  //   start-up time as remembered; the power-up timer is taken as off). The device's pull-up is
  //   on again after it.
  DeviceDuration chipRestart = std::chrono::milliseconds(2);
  // - the hub driver learns of the departure and reads the port's status every 25 ms
  //   (drivers/usb/core/hub.c, HUB_DEBOUNCE_STEP); the read that sees the departure, and the
  //   next one, which sees the connection back with its change bit set, count nothing. So the
  //   connection's stable time starts counting at the first read after the chip's restart, at
  //   the latest 25 ms after the departure;
  DeviceDuration debounceStep = std::chrono::milliseconds(25);
  // - the attach debounce: USB 2.0, 7.1.7.3, TATTDB, at least 100 ms; Linux goes on once the
  //   connection has stayed the same for 100 ms (HUB_DEBOUNCE_STABLE);
  DeviceDuration attachDebounce = std::chrono::milliseconds(100);
  // - the port reset: TDRSTR, 50 ms for a root port (USB 2.0, 7.1.7.5; 10 to 20 ms at a hub,
  //   TDRST; the longer one is taken);
  DeviceDuration portReset = std::chrono::milliseconds(50);
  // - the reset recovery: TRSTRCY, 10 ms (USB 2.0, 9.2.6.2), which Linux stretches to 50 ms
  //   ("10 + 40" after every port reset in hub_port_reset);
  DeviceDuration resetRecovery = std::chrono::milliseconds(50);
  // - enumeration: about ten control transfers of one to three frames each (descriptors,
  //   SET_ADDRESS, SET_CONFIGURATION), Linux's 10 ms after SET_ADDRESS (2 ms in USB 2.0,
  //   9.2.6.3) and the system binding its driver. Assumption: 25 ms.
  DeviceDuration enumeration = std::chrono::milliseconds(25);
  // The kind of endpoint 1 (the umockdev bus can serve either).
  EndpointKind endpoints = EndpointKind::Bulk;

  // From the device taking ResetDevice until it is back on the bus: 250 ms with the figures
  // above. The hand-over waits 2000 ms for it, eight times as long: room for a slower hub, a
  // second port reset when the first enumeration fails, or a busy host.
  DeviceDuration Reenumeration() const {
    const DeviceDuration connected = chipRestart > debounceStep ? chipRestart : debounceStep;
    return connected + attachDebounce + portReset + resetRecovery + enumeration;
  }

  // When the packet of an OUT transfer submitted at `submitted` reaches the device, and when the
  // host sees the transfer end.
  DeviceDuration PacketArrival(DeviceDuration submitted) const;
  DeviceDuration OutTransferEnd(DeviceDuration submitted) const;
  // When an IN transfer submitted at `submitted` ends, for a reply that the device has ready at
  // `ready`.
  DeviceDuration InTransferEnd(DeviceDuration submitted, DeviceDuration ready) const;

  // The flash work of a packet, on top of commandHandling: erasing `blocks` 64-byte blocks,
  // and writing `length` bytes from `address` on (a write cycle for each write block whose
  // last byte they reach).
  DeviceDuration EraseTime(std::uint32_t blocks) const;
  DeviceDuration WriteTime(std::uint32_t address, std::uint32_t length) const;

 private:
  DeviceDuration FrameStartAtOrBefore(DeviceDuration t) const;
  DeviceDuration FrameStartAtOrAfter(DeviceDuration t) const;
};

}  // namespace vantro
