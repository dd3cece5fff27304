// vantro-cli over the real libusb backend and a umockdev bus: the place that list shows is
// the bus and port path, a command addressed to it reaches the device, the hand-over follows
// the device to its new address at the same place, a node without permission is status 5, and
// a stalled read and a device that leaves are told with libusb's own error name.
#include <gtest/gtest.h>

#include <thread>

#include "cli/device_run.h"
#include "tests/cli/cli_fixture.h"
#include "tests/libusb/libusb_fixture.h"

namespace vantro::testing {
namespace {

// The rig's library as the program's backend. Waits are short real sleeps: the bus needs
// real time to re-enumerate, not the seconds a chip takes.
class RigBackend : public cli::Backend {
 public:
  explicit RigBackend(UsbLibrary& library) : library_(library) {}
  UsbLibrary& library() override { return library_; }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override {
    return std::make_unique<LibusbLibrary>(std::make_shared<LibusbContext>(), place);
  }
  void Wait(const std::string&, std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(20)));
  }

 private:
  UsbLibrary& library_;
};

CliResult RunOnRig(UsbRig& rig, const std::vector<std::string>& arguments) {
  return RunCliWith(arguments, [&rig] { return std::make_unique<RigBackend>(rig.library); });
}

class LibusbCliTest : public CliBusTest {};

TEST_F(LibusbCliTest, ListShowsTheBusAndPortPathAndUploadReachesTheDeviceThere) {
  UsbRig rig;
  const CliResult list = RunOnRig(rig, {"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.OutLines(), Lines{"1-1  bootloader v4"});

  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x200, 5));
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const CliResult upload = RunOnRig(rig, {"--device", "1-1", "upload", file});
  EXPECT_EQ(upload.status, 0) << upload.err;
  auto lock = rig.bus.Lock();
  for (std::uint32_t a = 0x0800; a <= 0x7FFF; ++a)
    ASSERT_EQ(rig.device.FlashByte(a), firmware.Expected(a)) << a;
  EXPECT_TRUE(rig.device.IsSigned());
}

TEST_F(LibusbCliTest, ActivateFollowsTheDeviceToItsNewAddressAtTheSamePlace) {
  UsbRig rig(DeviceMode::Application);
  const std::string before = rig.bus.DeviceNode();
  const CliResult result = RunOnRig(rig, {"activate", "--device", "1-1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.OutLines(), Lines{"-- Bootloader, V. 4"});
  EXPECT_NE(rig.bus.DeviceNode(), before);
  EXPECT_EQ(RunOnRig(rig, {"list"}).OutLines(), Lines{"1-1  bootloader v4"});
}

TEST_F(LibusbCliTest, ANodeWithoutPermissionIsStatusFiveWithTheUdevHint) {
  UsbRig rig;
  CliResult result;
  {
    WithoutNodeAccess denied(rig.bus);
    result = RunOnRig(rig, {"detect"});
  }
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.OutLines(), Lines{"## no permission to open the USB device"});
  EXPECT_EQ(result.ErrLines(),
            (Lines{cli::kPermissionHint, "vantro-cli: 1-1: no permission to open the device"}));
}

// What libusb said reaches the person: the window's box text, then what happened and libusb's
// call and error name; the upload is not signed either way.
TEST_F(LibusbCliTest, AStalledReadAndADeviceThatLeavesAreToldWithLibusbsErrorName) {
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x200, 6));
  const std::string file = WriteFile("app.hex", firmware.HexText());
  {
    UsbRig rig;
    {
      auto lock = rig.bus.Lock();
      rig.device.AddFault(Fault::OnCommand(0x01, 0x2000, FaultKind::StallRead));
    }
    // In 16-byte reads, so that one of them is the read at 0x2000.
    const CliResult stalled = RunOnRig(rig, {"upload", file, "--read-size", "16"});
    EXPECT_EQ(stalled.status, 1);
    EXPECT_EQ(stalled.ErrLines(),
              (Lines{"Error Code :31 (the device stalled endpoint 0x81 on a read; "
                     "libusb_bulk_transfer: LIBUSB_ERROR_PIPE)",
                     "vantro-cli: 1-1: 24576 bytes not verified; the firmware is not signed"}));
    auto lock = rig.bus.Lock();
    EXPECT_FALSE(rig.device.IsSigned());
  }
  {
    UsbRig rig;
    {
      auto lock = rig.bus.Lock();
      rig.device.AddFault(Fault::AtExchange(300, FaultKind::Detach));
    }
    const CliResult gone = RunOnRig(rig, {"upload", file});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.ErrLines(),
              (Lines{"the device has gone: Error Code :6 (the device left the bus during a write "
                     "on endpoint 0x01; libusb_bulk_transfer: LIBUSB_ERROR_NO_DEVICE)",
                     "vantro-cli: 1-1: 30720 bytes not verified; the firmware is not signed"}));
  }
}

// A trace of the real backend, in wall time and with the bus's places, replays in process, the
// reset and the search for the device after it included.
TEST_F(LibusbCliTest, AnUploadTracedThroughLibusbReplaysInProcess) {
  UsbRig rig;
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x80, 9));
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const std::string trace = PathOf("upload.jsonl");
  const CliResult recorded = RunOnRig(rig, {"--trace", trace, "upload", file, "--reset"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;

  std::string error;
  const std::optional<Trace> loaded = ReadTraceFile(trace, error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->header.clock, "wall");
  ASSERT_FALSE(loaded->records.empty());
  EXPECT_EQ(loaded->records.front().kind, TraceKind::DevicePlaces);
  EXPECT_EQ(loaded->records.front().places, std::vector<std::string>{"1-1"});

  const Replayed replayed = Replay(*loaded, {"upload", file, "--reset"});
  EXPECT_EQ(replayed.difference, std::nullopt);
  EXPECT_EQ(replayed.callsLeft, 0u);
  EXPECT_EQ(replayed.result.status, 0) << replayed.result.err;
  EXPECT_EQ(replayed.result.out, recorded.out);
}

}  // namespace
}  // namespace vantro::testing
