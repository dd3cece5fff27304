// Several emulated devices on the one umockdev bus at once, each at its own port, on its own
// clock, driven by a host thread of its own over the libusb backend: each reaches only its own
// chip, a reset re-enumerates one device at its port while the others go on, and on real-time
// clocks the devices' transfers run side by side instead of taking turns in the bus's handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/libusb/libusb_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string NodeOf(int address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  return node;
}

void RunEachOnItsOwnThread(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  for (const auto& job : jobs)
    threads.emplace_back(job);
  for (std::thread& thread : threads)
    thread.join();
}

std::uint32_t AreaEnd(Chip chip) {
  return chip == Chip::Pic18F4550 ? 0x7FFF : 0x5FFF;
}

int TargetOf(Chip chip) {
  return chip == Chip::Pic18F4550 ? kTargetPic18F4550 : kTargetPic18F4455;
}

// Firmware over the whole application area of the chip, its bytes drawn from the seed.
Firmware WholeArea(Chip chip, std::uint32_t seed) {
  Firmware firmware;
  firmware.Fill(EmulatedDevice::kBootloaderEnd,
                PatternBytes(AreaEnd(chip) + 1 - EmulatedDevice::kBootloaderEnd, seed));
  return firmware;
}

// Detection and one upload of the file, as a user runs them on this device; the device time
// of the upload.
DeviceDuration DetectAndUpload(BusDevice& rig, Chip chip, const std::string& path) {
  rig.handlers.CheckForUsbKolvat();
  {
    auto lock = rig.bus.Lock();
    rig.device.ClearRecording();
  }
  if (!rig.session.detection.bootloaderFound)
    return DeviceDuration::zero();
  rig.window.SelectTarget(TargetOf(chip));
  rig.window.dialogAnswers.push_back(path);
  const DeviceDuration start = rig.device.clock().Now();
  rig.handlers.UploadFirmware();
  return rig.device.clock().Now() - start;
}

// The device time an upload of the file takes with the in-process library.
DeviceDuration InProcessUploadTime(Chip chip, const std::string& path) {
  DeviceSession inProcess(chip);
  inProcess.DetectAndClearRecording();
  const DeviceDuration start = inProcess.device.clock().Now();
  inProcess.Upload(path, TargetOf(chip));
  return inProcess.device.clock().Now() - start;
}

std::size_t FlashDifferences(BusDevice& rig, const Firmware& firmware, Chip chip) {
  auto lock = rig.bus.Lock();
  std::size_t differences = 0;
  for (std::uint32_t address = EmulatedDevice::kBootloaderEnd; address <= AreaEnd(chip);
       ++address) {
    if (rig.device.FlashByte(address) != firmware.Expected(address))
      ++differences;
  }
  return differences;
}

// Packets of a whole upload: per 64-byte block one erase and four writes, then a read for each
// 16 bytes, and the signature.
std::size_t UploadPackets(Chip chip) {
  const std::size_t bytes = AreaEnd(chip) + 1 - EmulatedDevice::kBootloaderEnd;
  return bytes / 64 * 5 + bytes / 16 + 1;
}

TEST(LibusbBus, EachDeviceHasItsOwnPortAndDeviceNumber) {
  BusDevice first;
  BusDevice second;
  BusDevice fifth(Chip::Pic18F4550, UmockdevBusOptions{.port = 5});
  BusDevice third;  // the lowest port still free
  PlugIn({&first, &second, &third, &fifth});
  EXPECT_EQ(first.bus.place(), "1-1");
  EXPECT_EQ(second.bus.place(), "1-2");
  EXPECT_EQ(third.bus.place(), "1-3");
  EXPECT_EQ(fifth.bus.place(), "1-5");
  EXPECT_THROW(UmockdevBus(second.device, UmockdevBusOptions{.port = 2}), std::runtime_error);

  std::vector<ListedDevice> listed = ListedDevices();
  std::sort(listed.begin(), listed.end(),
            [](const ListedDevice& a, const ListedDevice& b) { return a.place < b.place; });
  ASSERT_EQ(listed.size(), 4u);
  const std::array<std::string, 4> places = {"1-1", "1-2", "1-3", "1-5"};
  const std::array<BusDevice*, 4> rigs = {&first, &second, &third, &fifth};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].place, places[i]);
    EXPECT_EQ(rigs[i]->bus.DeviceNode(), NodeOf(listed[i].address)) << places[i];
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_NE(listed[i].address, listed[j].address);
  }
}

// Two chips with two different images, uploaded at once on a thread each, and a third device
// on the bus that nobody talks to: each uploaded chip holds its own image afterwards and took
// only its own upload's packets, its own clock counted only its own upload's time, and the
// third took nothing.
TEST(LibusbBus, ParallelUploadsReachOnlyTheirOwnChip) {
  const std::array<Chip, 2> chips = {Chip::Pic18F4455, Chip::Pic18F4455};
  BusDevice first(chips[0]);
  BusDevice idle(Chip::Pic18F4550);
  BusDevice second(chips[1]);
  PlugIn({&first, &idle, &second});
  const std::array<BusDevice*, 2> rigs = {&first, &second};
  const Bytes idleFlashBefore(idle.device.flash().begin(), idle.device.flash().end());
  DeviceSession files;  // for its temporary directory
  std::vector<Firmware> images;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    images.push_back(WholeArea(chips[i], static_cast<std::uint32_t>(11 + i)));
    paths.push_back(files.WriteHexFile("firmware" + std::to_string(i) + ".hex", images[i]));
  }

  std::array<DeviceDuration, 2> uploadTimes{};
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    jobs.push_back([&, i] { uploadTimes[i] = DetectAndUpload(*rigs[i], chips[i], paths[i]); });
  }
  RunEachOnItsOwnThread(jobs);

  for (std::size_t i = 0; i < chips.size(); ++i) {
    BusDevice& rig = *rigs[i];
    SCOPED_TRACE(rig.bus.place());
    EXPECT_TRUE(HasLine(rig.window.log, "OK")) << ::testing::PrintToString(rig.window.log);
    EXPECT_TRUE(rig.window.notices.empty());
    EXPECT_EQ(FlashDifferences(rig, images[i], chips[i]), 0u);
    // Virtual clocks complete every URB at once, without the timer.
    EXPECT_EQ(rig.bus.traffic().completedLater, 0u);
    auto lock = rig.bus.Lock();
    EXPECT_TRUE(rig.device.IsSigned());
    EXPECT_EQ(rig.device.receivedPackets().size(), UploadPackets(chips[i]));
  }
  // Only the drain read of its own library's claim in PlugIn reached it.
  EXPECT_EQ(idle.bus.traffic().submitted, 1u);
  {
    auto lock = idle.bus.Lock();
    EXPECT_TRUE(idle.device.receivedPackets().empty());
    EXPECT_EQ(Bytes(idle.device.flash().begin(), idle.device.flash().end()), idleFlashBefore);
  }
  // Each device's own clock counted its own upload and nothing else: as long as the same
  // upload takes in process.
  for (std::size_t i = 0; i < chips.size(); ++i)
    EXPECT_EQ(uploadTimes[i], InProcessUploadTime(chips[i], paths[i])) << i;
  EXPECT_GT(uploadTimes[0], std::chrono::seconds(5));
}

// ReadFlash exchanges of one device through the transport, after its detection.
std::size_t FailedReads(BusDevice& rig, int count) {
  rig.handlers.CheckForUsbKolvat();
  std::size_t failed = 0;
  std::uint32_t address = EmulatedDevice::kBootloaderEnd;
  for (int i = 0; i < count; ++i, address += 16) {
    if (SendReadFlash(rig.session.link, address) != kExchangeComplete)
      ++failed;
  }
  return failed;
}

// ReadFlash exchanges of the device through the transport, each checked against the chip's
// own flash: how many failed or brought other bytes.
std::size_t WrongReads(BusDevice& rig, int count) {
  std::size_t wrong = 0;
  std::uint32_t address = EmulatedDevice::kBootloaderEnd;
  for (int i = 0; i < count; ++i, address += 16) {
    if (SendReadFlash(rig.session.link, address) != kExchangeComplete) {
      ++wrong;
      continue;
    }
    auto lock = rig.bus.Lock();
    for (std::uint32_t offset = 0; offset < 16; ++offset) {
      if (rig.session.link.receiveBuffer()[5 + offset] != rig.device.FlashByte(address + offset)) {
        ++wrong;
        break;
      }
    }
  }
  return wrong;
}

// A device that resets into its signed application while two others keep reading their chips
// comes back at its port under a new device number; the others' exchanges go on undisturbed.
TEST(LibusbBus, AResetDeviceComesBackAtItsPortWhileTheOthersWork) {
  BusDevice first;
  BusDevice second;
  BusDevice resetting;
  PlugIn({&first, &second, &resetting});
  {
    // Different flash on each chip, so that a reply from the wrong one shows.
    auto lock = first.bus.Lock();
    first.device.ProgramFlash(EmulatedDevice::kBootloaderEnd, PatternBytes(0x2000, 31));
    second.device.ProgramFlash(EmulatedDevice::kBootloaderEnd, PatternBytes(0x2000, 32));
    resetting.device.ProgramFlash(EmulatedDevice::kSignatureAddress, Bytes{0x00, 0x00});
  }
  resetting.handlers.CheckForUsbKolvat();
  ASSERT_TRUE(resetting.session.detection.bootloaderFound);
  const std::string nodeBefore = resetting.bus.DeviceNode();

  constexpr int kReads = 400;
  std::array<std::size_t, 2> wrong{};
  std::size_t firstPacketsAtReset = 0;
  RunEachOnItsOwnThread({
      [&] {
        first.handlers.CheckForUsbKolvat();
        wrong[0] = WrongReads(first, kReads);
      },
      [&] {
        second.handlers.CheckForUsbKolvat();
        wrong[1] = WrongReads(second, kReads);
      },
      [&] {
        // Once the first device's reads are under way.
        for (int wait = 0; wait < 10000; ++wait) {
          {
            auto lock = first.bus.Lock();
            if (first.device.receivedPackets().size() >= 50)
              break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        resetting.handlers.ResetDevice();
        {
          auto lock = first.bus.Lock();
          firstPacketsAtReset = first.device.receivedPackets().size();
        }
        resetting.window.button3Visible = false;
        DetectUntil(resetting.handlers, [&] { return resetting.window.button3Visible; });
      },
  });

  EXPECT_GE(firstPacketsAtReset, 50u);
  EXPECT_LT(firstPacketsAtReset, static_cast<std::size_t>(kReads));
  EXPECT_EQ(resetting.window.log.back(), "finished");
  EXPECT_TRUE(resetting.window.notices.empty());
  EXPECT_TRUE(resetting.window.button3Visible);  // found again, running its application
  EXPECT_FALSE(resetting.session.detection.bootloaderFound);
  EXPECT_EQ(resetting.bus.enumerations(), 2u);
  const std::string nodeAfter = resetting.bus.DeviceNode();
  EXPECT_NE(nodeAfter, nodeBefore);
  EXPECT_NE(nodeAfter, "");
  // libusb lists it at the same place, under the new number.
  bool listedThere = false;
  for (const ListedDevice& listed : ListedDevices()) {
    if (listed.place == resetting.bus.place()) {
      listedThere = true;
      EXPECT_EQ(nodeAfter, NodeOf(listed.address));
    }
  }
  EXPECT_TRUE(listedThere);

  for (std::size_t i = 0; i < 2; ++i) {
    BusDevice& rig = i == 0 ? first : second;
    SCOPED_TRACE(rig.bus.place());
    EXPECT_EQ(wrong[i], 0u);
    EXPECT_TRUE(rig.window.notices.empty());
    EXPECT_EQ(rig.bus.enumerations(), 1u);
  }
}

bool Overlap(const UsbTransferTime& a, const UsbTransferTime& b) {
  return a.submitted < b.end && b.submitted < a.end;
}

// On real-time clocks every URB ends when its device's time has reached the transfer's end,
// and umockdev's one handler thread does not make the devices take turns: seen on the devices'
// own clocks, the transfers of the two overlap.
TEST(LibusbBus, OnRealTimeClocksTheTransfersOfTwoDevicesRunSideBySide) {
  RealTimeClock firstClock;
  RealTimeClock secondClock;
  // The second clock's time less the first's, read back to back.
  const DeviceDuration secondAhead = secondClock.Now() - firstClock.Now();
  UmockdevBusOptions recording;
  recording.recordTransfers = true;
  BusDevice first(Chip::Pic18F4550, recording, &firstClock);
  BusDevice second(Chip::Pic18F4550, recording, &secondClock);
  // Long frames, so that the devices' time outweighs the host's and umockdev's work between
  // transfers (which runs on umockdev's one thread for both).
  for (BusDevice* rig : {&first, &second}) {
    auto lock = rig->bus.Lock();
    rig->device.timing().frame = std::chrono::milliseconds(10);
  }
  PlugIn({&first, &second});

  constexpr int kReads = 50;
  std::array<std::size_t, 2> failed{};
  std::array<DeviceDuration, 2> elapsed{};
  std::array<std::size_t, 2> detectionTransfers{};
  const std::array<BusDevice*, 2> rigs = {&first, &second};
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    jobs.push_back([&, i] {
      const DeviceDuration start = rigs[i]->device.clock().Now();
      failed[i] = FailedReads(*rigs[i], kReads);
      elapsed[i] = rigs[i]->device.clock().Now() - start;
    });
  }
  RunEachOnItsOwnThread(jobs);

  std::array<std::vector<UsbTransferTime>, 2> times;
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(rigs[i]->bus.place());
    EXPECT_EQ(failed[i], 0u);
    times[i] = rigs[i]->bus.transferTimes();
    // Detection's exchanges and an OUT and an IN transfer for each read.
    ASSERT_GE(times[i].size(), 2u * kReads);
    detectionTransfers[i] = times[i].size() - 2u * kReads;
    // Each exchange took its OUT frame and its IN frame on the device's clock: the host could
    // reap no URB before its end.
    EXPECT_GE(elapsed[i], 2 * kReads * rigs[i]->device.timing().frame);
    EXPECT_GE(rigs[i]->bus.traffic().completedLater, static_cast<std::size_t>(kReads));
  }
  for (UsbTransferTime& time : times[1]) {
    time.submitted -= secondAhead;
    time.end -= secondAhead;
  }
  std::size_t overlapping = 0;
  for (std::size_t a = detectionTransfers[0]; a < times[0].size(); ++a) {
    for (std::size_t b = detectionTransfers[1]; b < times[1].size(); ++b) {
      if (Overlap(times[0][a], times[1][b])) {
        ++overlapping;
        break;
      }
    }
  }
  // Taking turns, no transfer of one would overlap one of the other; side by side, nearly all
  // of them do.
  EXPECT_GT(overlapping, static_cast<std::size_t>(kReads)) << "of " << 2 * kReads;
}

// On a real-time clock a device that resets stays off the bus for the time its restart and
// re-enumeration take on its clock, and then comes back at its port by itself.
TEST(LibusbBus, OnARealTimeClockAResetDeviceComesBackWhenItsTimeAwayHasPassed) {
  RealTimeClock clock;
  BusDevice rig(Chip::Pic18F4550, {}, &clock);
  PlugIn({&rig});
  {
    auto lock = rig.bus.Lock();
    rig.device.timing().attachDebounce = std::chrono::seconds(1);
    rig.device.ProgramFlash(EmulatedDevice::kSignatureAddress, Bytes{0x00, 0x00});
  }
  rig.handlers.CheckForUsbKolvat();
  ASSERT_TRUE(rig.session.detection.bootloaderFound);
  const std::string nodeBefore = rig.bus.DeviceNode();

  rig.handlers.ResetDevice();
  std::optional<DeviceDuration> back;
  {
    auto lock = rig.bus.Lock();
    back = rig.device.backOnBus();
  }
  ASSERT_TRUE(back.has_value());
  const std::string nodeWhileAway = rig.bus.DeviceNode();
  const std::size_t enumerationsWhileAway = rig.bus.enumerations();
  // Both were read before the device's time away had passed.
  ASSERT_LT(clock.Now(), *back);
  EXPECT_EQ(nodeWhileAway, "");
  EXPECT_EQ(enumerationsWhileAway, 1u);

  rig.window.button3Visible = false;
  DetectUntil(rig.handlers, [&] { return rig.window.button3Visible; });
  EXPECT_TRUE(rig.window.button3Visible);
  EXPECT_GE(clock.Now(), *back);
  EXPECT_EQ(rig.bus.enumerations(), 2u);
  EXPECT_NE(rig.bus.DeviceNode(), nodeBefore);
  EXPECT_EQ(rig.bus.place(), "1-1");
}

}  // namespace
}  // namespace vantro::testing
