// vantro-cli over emulated devices on one bus: what each command does to the devices, what it
// writes to standard output and error, and its exit status for every kind of outcome.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/device_run.h"
#include "image/hex_reader.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/recording_messages.h"

namespace vantro::testing {
namespace {

class CliTest : public CliBusTest {};

// Two devices in the bootloader and one running application firmware.
class ThreeDeviceTest : public CliBusTest {
 protected:
  ThreeDeviceTest()
      : first(AddDevice()),
        second(AddDevice(Chip::Pic18F4455, 5)),
        third(AddDevice(Chip::Pic18F4550, 4, DeviceMode::Application)) {}
  EmulatedDevice& first;
  EmulatedDevice& second;
  EmulatedDevice& third;
};

TEST_F(ThreeDeviceTest, ListShowsEveryDeviceWithItsPlaceAndWhatAnswers) {
  const CliResult result = Run({"list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.OutLines(),
            (Lines{"emu-1  bootloader v4", "emu-2  bootloader v5", "emu-3  application firmware"}));
  EXPECT_EQ(result.err, "");

  second.Detach();
  EXPECT_EQ(Run({"list"}).OutLines(),
            (Lines{"emu-1  bootloader v4", "emu-3  application firmware"}));
}

TEST_F(ThreeDeviceTest, DeviceOptionPicksOneAndOnlyThatChipChanges) {
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const std::vector<std::uint8_t> firstBefore(first.flash().begin(), first.flash().end());

  // The option may stand before or after the command.
  const CliResult result = Run({"upload", file, "--device", "emu-2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(AreaEquals(second, firmware, 0x5FFF));
  EXPECT_TRUE(second.IsSigned());
  EXPECT_TRUE(first.receivedPackets().empty());
  EXPECT_TRUE(third.receivedPackets().empty());
  EXPECT_EQ(std::vector<std::uint8_t>(first.flash().begin(), first.flash().end()), firstBefore);
  // Version 5 and the chip both say PIC18F4455: the area ends at 0x5FFF.
  EXPECT_EQ(PacketsWithCommand(second, kEraseFlash).size(), 352u);
}

TEST_F(ThreeDeviceTest, TwoOrMoreDevicesNeedTheDeviceOption) {
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult result = Run({"upload", file});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "vantro-cli: 3 devices attached (emu-1, emu-2, emu-3): choose one with --device "
            "PLACE. See vantro-cli help upload.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(NoPacketSent());
}

TEST_F(ThreeDeviceTest, AnUnknownPlaceIsNoDevice) {
  const CliResult result = Run({"--device", "1-4.2", "detect"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "vantro-cli: no device at 1-4.2 (attached: emu-1, emu-2, emu-3)\n");
  EXPECT_TRUE(NoPacketSent());
}

TEST_F(ThreeDeviceTest, ActivateEndsWithTheBootloaderAnsweringAtTheSamePlace) {
  const CliResult result = Run({"activate", "--device", "emu-3"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(third.mode(), DeviceMode::Bootloader);
  EXPECT_EQ(result.OutLines(), Lines{"-- Bootloader, V. 4"});
  const auto handOver = PacketsWithCommand(third, kActivateBootloader);
  ASSERT_EQ(handOver.size(), 1u);
  EXPECT_EQ(handOver[0], (Bytes{0x5A, 0x02, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Run({"list"}).OutLines(),
            (Lines{"emu-1  bootloader v4", "emu-2  bootloader v5", "emu-3  bootloader v4"}));
  // The hand-over's wait went through the device's clock.
  EXPECT_GE(third.clock().Now(), std::chrono::milliseconds(2000));
}

TEST_F(ThreeDeviceTest, JsonGivesOneObjectPerDeviceWithTheAgreedKeys) {
  const CliResult list = Run({"--json", "list"});
  ASSERT_EQ(list.status, 0);
  const Lines lines = list.OutLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> places = {"emu-1", "emu-2", "emu-3"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::optional<JsonObject> object = ParseFlatJsonObject(lines[i]);
    ASSERT_TRUE(object) << lines[i];
    EXPECT_EQ(object->keys,
              (std::vector<std::string>{"place", "command", "status", "result", "message",
                                        "warnings", "seconds", "device_seconds"}));
    EXPECT_EQ(object->values.at("place"), places[i]);
    EXPECT_EQ(object->values.at("command"), "list");
    EXPECT_EQ(object->values.at("status"), "0");
  }

  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult upload = Run({"upload", file, "--json", "--device=emu-1"});
  ASSERT_EQ(upload.OutLines().size(), 1u) << upload.out;  // no log lines
  const std::optional<JsonObject> object = ParseFlatJsonObject(upload.OutLines()[0]);
  ASSERT_TRUE(object) << upload.out;
  EXPECT_EQ(object->values.at("place"), "emu-1");
  EXPECT_EQ(object->values.at("command"), "upload");
  EXPECT_EQ(object->values.at("status"), "0");
  EXPECT_EQ(object->values.at("message"), "OK");
  EXPECT_FALSE(object->isString.at("seconds"));
  EXPECT_FALSE(object->isString.at("device_seconds"));

  // An error before a device is chosen is an object too, without a place.
  const CliResult refused = Run({"--json", "upload", PathOf("missing.hex")});
  const std::optional<JsonObject> failure = ParseFlatJsonObject(refused.out);
  ASSERT_TRUE(failure) << refused.out;
  EXPECT_EQ(failure->values.at("place"), "null");
  EXPECT_EQ(failure->values.at("status"), "4");
}

TEST_F(CliTest, UploadPrintsTheWindowsLogAndTheChipHoldsTheImage) {
  EmulatedDevice& device = AddDevice();
  device.ProgramFlash(0x0800, PatternBytes(0x7800, 3));  // old firmware everywhere
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());

  const CliResult result = Run({"upload", file});
  ASSERT_EQ(result.status, 0) << result.err;
  // The terminal drops the log's leading empty line.
  Lines expected = {"HEX-file-name : app.hex",
                    "-- HEX-file loaded",
                    "-- 17 k FLASH needed",
                    "-- 0 Byte EEPROM needed",
                    "",
                    "-- Bootloader, V. 4",
                    "-- chip: PIC18F4550"};
  expected.insert(expected.end(), kUploadTail.begin(), kUploadTail.end());
  EXPECT_EQ(result.OutLines(), expected);
  EXPECT_EQ(result.err, "hint: vantro-cli reset (or upload --reset) starts the new firmware\n");
  EXPECT_TRUE(AreaEquals(device, firmware, 0x7FFF));
  EXPECT_TRUE(device.IsSigned());
  // Every block erased and the whole area read back; writes only where the image holds data.
  EXPECT_EQ(PacketsWithCommand(device, kEraseFlash).size(), 480u);
  EXPECT_EQ(PacketsWithCommand(device, kWriteFlash).size(), (0x300u / 64 + 1) * 4);
  // The chip check, the probe of long reads (one of 59 bytes, the same bytes in four), the
  // area in 521 reads of 59 bytes (the last of 40) and their checks in 16-byte reads: the first
  // in four reads, the last in three, one in each fourth of the 519 between.
  EXPECT_EQ(PacketsWithCommand(device, kReadFlash).size(), 1u + 5 + 521 + 4 + 3 + 129);
  EXPECT_EQ(PacketsWithCommand(device, kSignFirmware).size(), 1u);

  // As the window does: every write, every read of 16 bytes.
  device.ClearRecording();
  ASSERT_EQ(Run({"upload", "--write-all", "--read-size", "16", file}).status, 0);
  EXPECT_EQ(PacketsWithCommand(device, kWriteFlash).size(), 1920u);
  EXPECT_EQ(PacketsWithCommand(device, kReadFlash).size(), 1920u + 1);
}

TEST_F(CliTest, UploadWarnsOfEepromAndConfigurationDataAndResetsWhenAsked) {
  EmulatedDevice& device = AddDevice();
  const std::string text =
      ":020000040000FA\n:0108000055A2\n:0200000400F00A\n:0100000011EE\n"
      ":020000040030CA\n:0100000022DD\n:00000001FF\n";
  const std::string file = WriteFile("with-data.hex", text);
  const CliResult result = Run({"upload", file, "--reset"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.ErrLines(),
            Lines{"warning: the bootloader writes neither EEPROM nor configuration data; the "
                  "file's EEPROM and configuration data are not written"});
  EXPECT_EQ(device.FlashByte(0x0800), 0x55);
  // Reset after the clean verify: the signed firmware runs, found again at the same place.
  EXPECT_EQ(device.mode(), DeviceMode::Application);
  const Lines out = result.OutLines();
  // The reset's line of one space is dropped; no hint, the firmware runs.
  EXPECT_EQ(Lines(out.end() - 3, out.end()),
            (Lines{"then press the \"RESET\" button", "", "finished"}));
}

TEST_F(CliTest, ReadThenUploadOfTheReadFileRoundTrips) {
  EmulatedDevice& source = AddDevice();
  source.ProgramFlash(0x0800, PatternBytes(0x7800, 21));
  const std::string backup = PathOf("backup.hex");
  const CliResult read = Run({"read", backup});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.OutLines().back(), "-- read 0x0800-0x7FFF (30720 bytes) into " + backup);

  // LF line ends, and the reader loads it back to the same bytes.
  std::ifstream in(backup, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 13), "\n:00000001FF\n");
  HexFileState state;
  state.HexFileName = backup;
  auto image = std::make_unique<TPIC>();
  RecordingMessages window;
  LoadFile(state, *image, window);
  ASSERT_TRUE(state.FileLoaded);
  for (std::uint32_t a = 0x0800; a <= 0x7FFF; ++a)
    ASSERT_EQ(image->Flash[a] & 0xFF, source.FlashByte(a)) << a;

  // Onto a second chip: the same area.
  devices.clear();
  EmulatedDevice& target = AddDevice();
  ASSERT_EQ(Run({"upload", backup}).status, 0);
  for (std::uint32_t a = 0x0800; a <= 0x7FFF; ++a)
    ASSERT_EQ(target.FlashByte(a), image->Flash[a] & 0xFF) << a;
  EXPECT_TRUE(target.IsSigned());
}

TEST_F(CliTest, ReadOfARangeAndAFailedReadLeavesNoFile) {
  EmulatedDevice& device = AddDevice();
  const std::string part = PathOf("part.hex");
  ASSERT_EQ(Run({"read", part, "--range", "0x0000-0x000F"}).status, 0);
  std::ifstream in(part);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, ":10000000121920272E353C434A51585F666D747B88");

  Fault shortReply = Fault::OnCommand(kReadFlash, 0x2000, FaultKind::ShortReply);
  shortReply.length = 10;
  device.AddFault(shortReply);
  const std::string failed = PathOf("failed.hex");
  // In 16-byte reads, so that the faulted read is one of them (a long read that fails is read
  // again in 16-byte reads: the read-back tests).
  const CliResult result = Run({"read", failed, "--read-size", "16"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.ErrLines(),
            Lines{"vantro-cli: emu-1: no complete reply to the read at 0x2000; no file written"});
  // Neither the file nor its temporary stays behind.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"part.hex"});

  const CliResult badRange = Run({"read", failed, "--range", "0x0FFF-0x0800"});
  EXPECT_EQ(badRange.status, 2);
}

// read's output file: known to be writable before the first packet; an existing file keeps its
// permission bits, a new one gets the umask's; a symbolic link is written through to its
// target; and a name as long as the file system takes works.
TEST_F(CliTest, ReadWritesItsFileAsAUserExpects) {
  EmulatedDevice& device = AddDevice();
  const auto modeOf = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };

  const std::string missing = PathOf("no-such-folder/backup.hex");
  const CliResult unwritable = Run({"read", missing});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.ErrLines(),
            Lines{"vantro-cli: emu-1: cannot write " + missing + ": No such file or directory"});
  EXPECT_TRUE(device.receivedPackets().empty());

  const mode_t previous = umask(027);
  const std::string fresh = PathOf("fresh.hex");
  EXPECT_EQ(Run({"read", fresh}).status, 0);
  EXPECT_EQ(modeOf(fresh), 0640u);
  umask(previous);

  const std::string kept = WriteFile("kept.hex", "old");
  chmod(kept.c_str(), 0604);
  EXPECT_EQ(Run({"read", kept}).status, 0);
  EXPECT_EQ(modeOf(kept), 0604u);

  const std::string target = WriteFile("target.hex", "old");
  const std::string link = PathOf("link.hex");
  std::filesystem::create_symlink("target.hex", link);
  EXPECT_EQ(Run({"read", link}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::ifstream in(target);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, 9), ":10080000");  // the read, not "old"

  const std::string longest = PathOf(std::string(251, 'n') + ".hex");  // 255 bytes
  EXPECT_EQ(Run({"read", longest}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(longest));

  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    EXPECT_NE(entry.path().filename().string().rfind(".vantro-", 0), 0u) << entry.path();
}

// A complete answer to the chip check that names none of the four chips says which ID it read,
// unlike a check that got no answer.
TEST_F(CliTest, DetectNamesAnIdThatNamesNoKnownChip) {
  EmulatedDevice& device = AddDevice();
  device.SetDeviceId(0x85, 0x12);
  const CliResult unknown = Run({"detect"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.ErrLines(),
            Lines{"the device ID 0x1285 names none of the PIC18F2455, 2550, 4455 and 4550"});
  device.AddFault(Fault::OnCommand(kReadFlash, 0x3FFFFE, FaultKind::ShortReply));
  EXPECT_EQ(Run({"detect"}).ErrLines().back(), "no complete answer to the chip check");
}

TEST_F(CliTest, VerifyCountsTheDifferingBytesAndWritesNothing) {
  EmulatedDevice& device = AddDevice();
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  ASSERT_EQ(Run({"upload", file}).status, 0);
  device.ClearRecording();
  EXPECT_EQ(Run({"verify", file}).OutLines().back(), "-- 0x0800-0x7FFF: no byte differs");

  device.ProgramFlash(0x0810, Bytes{0x00, 0x00});
  device.ProgramFlash(0x4005, Bytes{0x00});
  device.ClearRecording();
  const CliResult result = Run({"verify", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.OutLines().back(),
            "-- 0x0800-0x7FFF: 3 bytes differ, first at 0x0810 0x0811 0x4005");
  EXPECT_TRUE(PacketsWithCommand(device, kWriteFlash).empty());
  EXPECT_TRUE(PacketsWithCommand(device, kEraseFlash).empty());
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
}

TEST_F(CliTest, EraseClearsTheApplicationArea) {
  EmulatedDevice& device = AddDevice(Chip::Pic18F4455, 5);
  device.ProgramFlash(0x0800, PatternBytes(0x5800, 4));
  const CliResult result = Run({"erase"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.OutLines().back(), "-- erased 0x0800-0x5FFF");
  for (std::uint32_t a = 0x0800; a <= 0x5FFF; ++a)
    ASSERT_EQ(device.FlashByte(a), 0xFF);
}

struct DetectCase {
  const char* name;
  DeviceMode mode;
  std::uint8_t devid1;
  int status;
  Lines out;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectTest : public CliBusTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectTest, ReportsWhatAnswersAndTheChip) {
  const DetectCase& c = GetParam();
  AddDevice(Chip::Pic18F4550, 4, c.mode).SetDeviceId(c.devid1, 0x12);
  const CliResult result = Run({"detect"});
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.OutLines(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DetectTest,
    ::testing::Values(
        DetectCase{"Pic18F4550",
                   DeviceMode::Bootloader,
                   0x07,
                   0,
                   {"-- Bootloader, V. 4", "-- chip: PIC18F4550"}},
        DetectCase{"Pic18F2550",
                   DeviceMode::Bootloader,
                   0x45,
                   0,
                   {"-- Bootloader, V. 4", "-- chip: PIC18F2550"}},
        DetectCase{"Pic18F2455",
                   DeviceMode::Bootloader,
                   0x61,
                   0,
                   {"-- Bootloader, V. 4", "-- chip: PIC18F2455"}},
        DetectCase{
            "ApplicationFirmware", DeviceMode::Application, 0x07, 0, {"-- application firmware"}}),
    [](const ::testing::TestParamInfo<DetectCase>& p) { return p.param.name; });

TEST_F(CliTest, ChipCheckRefusesATargetOfTheOtherFlashSizeBeforeErasingAnything) {
  EmulatedDevice& device = AddDevice();
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult result = Run({"upload", file, "--target", "2455"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.ErrLines(), Lines{"vantro-cli: emu-1: the target PIC18F2455 / 4455 does not "
                                     "fit the PIC18F4550; nothing was changed"});
  EXPECT_TRUE(PacketsWithCommand(device, kEraseFlash).empty());
  // 2550 names the same target as 4550.
  EXPECT_EQ(Run({"upload", file, "--target", "2550"}).status, 0);
}

TEST_F(CliTest, WithoutACompleteChipAnswerTheVersionRuleDecides) {
  EmulatedDevice& device = AddDevice(Chip::Pic18F4455, 5);
  device.AddFault(Fault::OnCommand(kReadFlash, 0x3FFFFE, FaultKind::NoReply));
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult result = Run({"upload", file});
  EXPECT_EQ(result.status, 0);
  // The time-out's notice box, then what the program makes of it, whatever the output mode.
  const Lines expected{"Error Code :121",
                       "warning: the chip did not answer the chip check; taking the PIC18F2455 / "
                       "4455 area (0x0800 to 0x5FFF) from the bootloader version; give --target "
                       "to choose",
                       "hint: vantro-cli reset (or upload --reset) starts the new firmware"};
  EXPECT_EQ(result.ErrLines(), expected);
  EXPECT_EQ(PacketsWithCommand(device, kEraseFlash).size(), 352u);  // version 5: 0x5FFF
  // The same but for the hint, which is for a person at the terminal.
  const Lines withoutHint(expected.begin(), expected.end() - 1);
  for (const char* mode : {"--quiet", "--json"}) {
    SCOPED_TRACE(mode);
    device.AddFault(Fault::OnCommand(kReadFlash, 0x3FFFFE, FaultKind::NoReply));
    EXPECT_EQ(Run({mode, "upload", file}).ErrLines(), withoutHint);
  }
}

TEST_F(CliTest, ADeviceDetachedInTheMiddleFailsAndNothingIsSigned) {
  EmulatedDevice& device = AddDevice();
  device.AddFault(Fault::AtExchange(300, FaultKind::Detach));
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult result = Run({"upload", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.OutLines().back(), "Flash-Error");
  EXPECT_FALSE(device.IsSigned());
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
}

// "OK" needs the device's confirmation of the signature; without it, --reset sends no reset,
// so a chip that may not be signed stays in its bootloader.
TEST_F(CliTest, AnUnconfirmedSignatureIsStatusOneAndNoReset) {
  for (const FaultKind kind :
       {FaultKind::StallWrite, FaultKind::NoReply, FaultKind::Detach, FaultKind::ShortReply}) {
    SCOPED_TRACE(static_cast<int>(kind));
    devices.clear();
    EmulatedDevice& device = AddDevice();
    // ShortReply: the reply arrives without its one byte.
    device.AddFault(Fault::OnCommand(kSignFirmware, std::nullopt, kind));
    const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
    const CliResult result = Run({"upload", file, "--reset"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.OutLines().back(), "Flash-Error");
    EXPECT_EQ(result.ErrLines().back(),
              "vantro-cli: emu-1: the firmware verified, but the device did not confirm the "
              "signature; it may not be signed");
    EXPECT_TRUE(
        PacketsWithCommand(device, static_cast<std::uint8_t>(Command::ResetDevice)).empty());
  }
}

// A reply that one run left on the IN endpoint (its read timed out, and the reply came late)
// is not the answer to the next run's first packet: each run drains the endpoint first.
TEST_F(CliTest, AReplyLeftByAnEarlierRunIsNotTakenForTheNextOnesAnswer) {
  EmulatedDevice& device = AddDevice();
  device.AddFault(Fault::OnCommand(kReadFlash, 0x3FFFFE, FaultKind::TimeOutRead));
  const CliResult first = Run({"detect"});
  EXPECT_EQ(first.status, 0);
  ASSERT_EQ(device.queuedReplies(), 1u);  // the chip check's late reply waits
  for (int run = 0; run < 6; ++run) {
    const CliResult next = Run({"detect"});
    EXPECT_EQ(next.status, 0) << run << next.err;
    EXPECT_EQ(next.OutLines().back(), "-- chip: PIC18F4550") << run;
  }
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  device.AddFault(Fault::OnCommand(kReadFlash, 0x3FFFFE, FaultKind::TimeOutRead));
  EXPECT_EQ(Run({"detect"}).status, 0);
  EXPECT_EQ(Run({"upload", file}).status, 0);
  EXPECT_TRUE(device.IsSigned());
}

TEST_F(CliTest, CtrlCStopsAtASafePointWithStatus130AndNeverSigns) {
  for (const std::size_t writes : {50u, 2000u}) {  // while writing, while verifying
    SCOPED_TRACE(writes);
    devices.clear();
    EmulatedDevice& device = AddDevice();
    std::atomic<bool> interrupted{false};
    stop = &interrupted;
    wrapBackend = [&](std::unique_ptr<cli::Backend> inner) {
      return InterruptAfterWrites(std::move(inner), writes, interrupted);
    };
    const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
    const CliResult result = Run({"upload", "--write-all", file});
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.ErrLines().back(),
              "vantro-cli: emu-1: interrupted; the firmware is not signed");
    EXPECT_FALSE(device.IsSigned());
    EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
    // Every block that was begun got its four writes.
    EXPECT_EQ(PacketsWithCommand(device, kWriteFlash).size() % 4, 0u);
  }
}

struct OpenFailureCase {
  const char* name;
  std::uint32_t error;
  Lines err;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenFailureTest : public CliBusTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, IsStatusFiveWithItsReason) {
  AddDevice();
  std::unique_ptr<cli::Backend> held;
  // Every library of the run refuses its opens.
  wrapBackend = [&](std::unique_ptr<cli::Backend> inner) {
    return std::make_unique<WrappingBackend>(
        std::move(inner), [&](const std::string& place, std::unique_ptr<UsbLibrary> library) {
          if (!place.empty())
            static_cast<EmulatedLibrary&>(*library).SetOpenFailure(GetParam().error);
          return library;
        });
  };
  const CliResult result = Run({"detect"});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.ErrLines(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{
            "NoPermission",
            ERROR_ACCESS_DENIED,
            {cli::kPermissionHint, "vantro-cli: emu-1: no permission to open the device"}},
        OpenFailureCase{
            "InUse",
            ERROR_BUSY,
            {kDeviceBusyNotice, "vantro-cli: emu-1: the device is in use by another program"}},
        OpenFailureCase{"NoWinUsbDriver",
                        ERROR_NOT_SUPPORTED,
                        {"The USB device 04D8:FF0B is not bound to the WinUSB driver. Bind it "
                         "with Zadig (WinUSB) or install the driver that comes with Vantro, "
                         "then plug the device in again. This replaces the driver that another "
                         "program may use for this device.",
                         "vantro-cli: emu-1: the device has no WinUSB driver"}}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& p) { return p.param.name; });

TEST_F(CliTest, NoDeviceAndNoBootloaderAreStatusThree) {
  const CliResult none = Run({"detect"});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err,
            "vantro-cli: no device 04D8:FF0B attached: plug the board in, in its bootloader mode "
            "(hold the bootloader jumper or button while plugging it in), see what is attached "
            "with vantro-cli list, or try without a board with --emulated\n");
  const CliResult list = Run({"list"});
  EXPECT_EQ(list.status, 3);
  EXPECT_EQ(list.err,
            "vantro-cli: no device 04D8:FF0B attached: plug the board in, in its bootloader mode "
            "(hold the bootloader jumper or button while plugging it in), or try without a "
            "board with --emulated\n");

  EmulatedDevice& device = AddDevice(Chip::Pic18F4550, 4, DeviceMode::Application);
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult upload = Run({"upload", file});
  EXPECT_EQ(upload.status, 3);
  EXPECT_EQ(upload.ErrLines().back(),
            "vantro-cli: emu-1: runs application firmware, not the bootloader (see activate)");
  EXPECT_TRUE(PacketsWithCommand(device, kEraseFlash).empty());
}

TEST_F(CliTest, QuietLeavesOnlyErrors) {
  AddDevice();
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult result = Run({"--quiet", "upload", file});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Bad input: a clear message, the documented status, and not one packet to any device.
struct BadInputCase {
  const char* name;
  std::string file;  // the file's text; "<none>" for no file at all, "/" for a directory
  bool unreadable;
  std::vector<std::string> extra;  // further arguments
  int status;
  std::string errStart;  // the start of the last line on standard error
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.name;
}

class BadInputTest : public CliBusTest, public ::testing::WithParamInterface<BadInputCase> {
 protected:
  BadInputTest() { AddDevice(); }
};

TEST_P(BadInputTest, GetsAClearMessageAndNeverTouchesTheDevice) {
  const BadInputCase& c = GetParam();
  std::string path = PathOf("input.hex");
  if (c.file == "/")
    std::filesystem::create_directory(path);
  else if (c.file != "<none>")
    WriteFile("input.hex", c.file);
  if (c.unreadable)
    chmod(path.c_str(), 0);
  std::vector<std::string> arguments = {"upload", path};
  arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());

  // A root process (CI) reads every file: be an ordinary user while the program runs.
  const int previous = c.unreadable ? setfsuid(65534) : -1;
  const CliResult result = Run(arguments);
  if (c.unreadable)
    setfsuid(static_cast<uid_t>(previous));

  EXPECT_EQ(result.status, c.status);
  ASSERT_FALSE(result.ErrLines().empty());
  const std::string last = result.ErrLines().back();
  EXPECT_EQ(last.substr(0, c.errStart.size()), c.errStart) << last;
  EXPECT_TRUE(NoPacketSent());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(BadInputCase{"Missing", "<none>", false, {}, 4, "vantro-cli: "},
                      BadInputCase{"Unreadable", "x", true, {}, 4, "vantro-cli: cannot read "},
                      BadInputCase{"Directory", "/", false, {}, 4, "vantro-cli: "},
                      BadInputCase{
                          "UnknownOption",
                          ":00000001FF\n",
                          false,
                          {"--frobnicate"},
                          2,
                          "vantro-cli: unknown option '--frobnicate'. See vantro-cli help upload."},
                      BadInputCase{"UnknownTarget",
                                   ":00000001FF\n",
                                   false,
                                   {"--target", "4620"},
                                   2,
                                   "vantro-cli: --target takes"},
                      BadInputCase{"EmulatedValue",
                                   ":00000001FF\n",
                                   false,
                                   {"--emulated=4620"},
                                   2,
                                   "vantro-cli: --emulated takes"}),
    [](const ::testing::TestParamInfo<BadInputCase>& p) { return p.param.name; });

TEST_F(CliTest, EmulatedRunsOnItsOwnDeviceAndTellsTheDeviceTime) {
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  // --emulated takes no separate value: the file stays the command's.
  const CliResult result = Run({"--emulated", "upload", file});
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_FALSE(result.ErrLines().empty());
  EXPECT_EQ(result.ErrLines().back().rfind("device time: ", 0), 0u);
  EXPECT_NE(result.ErrLines().back().find(" s (what a real chip would take)"), std::string::npos);
  EXPECT_EQ(Run({"--emulated=4455:app", "list"}).OutLines(), Lines{"emu-1  application firmware"});
  EXPECT_EQ(Run({"detect", "--emulated=4455"}).OutLines(),
            (Lines{"-- Bootloader, V. 5", "-- chip: PIC18F4455"}));
}

}  // namespace
}  // namespace vantro::testing
