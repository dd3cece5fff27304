// An emulated device kept in files between processes: what is saved and loaded, what is
// refused, and the lock that keeps a second user away.
#include "emulator/device_state_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vantro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a directory of its own, named by process id and a random number so that test
// runs at the same time don't meet, and removes it afterwards. The directory is not created here:
// a DeviceStateFile must have been used on it before Write, Read or Files can work.
class DeviceStateFileTest : public ::testing::Test {
 protected:
  DeviceStateFileTest() {
    std::random_device seed;
    base_ = std::filesystem::temp_directory_path() /
            ("vantro-state-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    dir = (base_ / "state").string();  // made by the first use
  }
  ~DeviceStateFileTest() override {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Replaces the whole file. If the directory does not exist yet, the stream fails to open and
  // nothing is written, without any error here.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << content;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      names.insert(entry.path().filename().string());
    return names;
  }
  // Saves a blank device of the chip, then lets the test spoil its files.
  void SaveBlank(Chip chip) {
    // The holder is local, so its lock is released on return and RefusalOf can take the same name.
    const DeviceStateFile file(dir, "emu-1");
    ASSERT_FALSE(file.Save(EmulatedDevice(chip)));
  }
  // Returns the message of the refusal, or "(loaded)" if the files were accepted. An error of
  // another kind, such as a name in use, fails the test here even if its text is not compared.
  std::string RefusalOf(Chip chip) {
    try {
      const DeviceStateFile file(dir, "emu-1");
      file.Load(chip);
    } catch (const DeviceStateError& error) {
      EXPECT_EQ(error.kind(), DeviceStateError::Kind::Refused);
      return error.what();
    }
    return "(loaded)";
  }

  std::string dir;

 private:
  std::filesystem::path base_;
};

TEST_F(DeviceStateFileTest, KeepsChipVersionModeSignatureAndTheWholeFlash) {
  EmulatedDevice device(Chip::Pic18F4455, 5, DeviceMode::Application);
  Bytes flash(0x6000);
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and a block that
  // is missing or shifted by a few bytes shows up in the comparison.
  for (std::size_t i = 0; i < flash.size(); ++i)
    flash[i] = static_cast<std::uint8_t>(i * 13 + 7);
  // The pattern alone would leave 0xED and 0xFA here (0xFE * 13 + 7 = 3309, low byte 0xED); both
  // bytes must be zero for the device to count as signed.
  flash[0xFE] = flash[0xFF] = 0x00;  // signed
  device.ProgramFlash(0, flash);
  {
    // The scope ends this holder before `again` locks the same name. Only the lock goes: the .lock
    // file stays, as the listing below shows.
    const DeviceStateFile file(dir, "emu-2");
    // With neither file there, Load gives null and does not throw; one file without the other is
    // refused, as a later test checks.
    EXPECT_EQ(file.Load(Chip::Pic18F4455), nullptr);  // nothing kept yet
    ASSERT_FALSE(file.Save(device));
  }
  EXPECT_EQ(Read("emu-2.json"),
            "{\n  \"chip\": \"PIC18F4455\",\n  \"bootloader_version\": 5,\n  \"mode\": "
            "\"application\",\n  \"signed\": true\n}\n");
  EXPECT_EQ(Read("emu-2.bin"), std::string(flash.begin(), flash.end()));
  // Written through renames: no temporary file is left.
  EXPECT_EQ(Files(), (std::set<std::string>{"emu-2.bin", "emu-2.json", "emu-2.lock"}));

  const DeviceStateFile again(dir, "emu-2");
  const std::unique_ptr<EmulatedDevice> loaded = again.Load(Chip::Pic18F4455);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->chip(), Chip::Pic18F4455);
  EXPECT_EQ(loaded->bootloaderVersion(), 5);
  EXPECT_EQ(loaded->mode(), DeviceMode::Application);
  EXPECT_TRUE(loaded->IsSigned());
  EXPECT_EQ(Bytes(loaded->flash().begin(), loaded->flash().end()), flash);
}

TEST_F(DeviceStateFileTest, ADeviceAwayAfterItsResetIsKeptInTheModeItComesBackIn) {
  EmulatedDevice device(Chip::Pic18F4550, 4, DeviceMode::Bootloader);
  // The zero signature word is why this device is saved as an application although it started in
  // its bootloader.
  device.ProgramFlash(0xFE, Bytes{0x00, 0x00});
  const std::uint8_t reset[] = {0xFF};
  device.ReceivePacket(reset);
  ASSERT_EQ(device.mode(), DeviceMode::Detached);  // still off the bus
  const DeviceStateFile file(dir, "emu-1");
  ASSERT_FALSE(file.Save(device));
  EXPECT_NE(Read("emu-1.json").find("\"mode\": \"application\""), std::string::npos);
}

// The steps build on each other: each spoils the files the previous one left, and a load that
// succeeds in between shows that only the spoiled part caused the refusals.
TEST_F(DeviceStateFileTest, RefusesFilesThatDoNotFitAndAnotherChip) {
  SaveBlank(Chip::Pic18F4550);
  const std::string json = dir + "/emu-1.json";
  const std::string bin = dir + "/emu-1.bin";
  EXPECT_EQ(RefusalOf(Chip::Pic18F4455),
            json + " keeps a PIC18F4550, not the PIC18F4455 that --emulated asks for");

  Write("emu-1.bin", std::string(0x6000, '\xFF'));  // the small chip's size
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550),
            bin + " holds 24576 bytes, not the 32768 of the PIC18F4550's flash");
  // One byte more than 0x8000: the size must match exactly, so a longer file is not cut to fit.
  Write("emu-1.bin", std::string(0x8001, '\xFF'));
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550),
            bin + " holds 32769 bytes, not the 32768 of the PIC18F4550's flash");
  Write("emu-1.bin", std::string(0x8000, '\xFF'));
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), "(loaded)");

  const std::string shape =
      json +
      " is no emulated device: it must be one JSON object with \"chip\" (\"PIC18F4550\" or "
      "\"PIC18F4455\"), \"bootloader_version\" (0 to 255), \"mode\" (\"bootloader\", "
      "\"application\" or \"detached\") and \"signed\" (true or false)";
  const std::string good =
      R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader", "signed": false})";
  // Most entries change one thing in the good text: the closing brace cut off, a key missing,
  // doubled or unknown, a value of the wrong type, or 256, one above the version's range. A
  // doubled key is refused even when both values agree.
  const std::vector<std::string> brokenTexts{
      std::string(""),
      std::string("[]"),
      good.substr(0, good.size() - 1),
      good + "x",
      R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader"})",
      R"({"chip": "PIC18F4550", "bootloader_version": "4", "mode": "bootloader", "signed": false})",
      R"({"chip": "PIC18F4620", "bootloader_version": 4, "mode": "bootloader", "signed": false})",
      R"({"chip": "PIC18F4550", "bootloader_version": 256, "mode": "bootloader", "signed": false})",
      R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "sleeping", "signed": false})",
      R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader", "signed": 0})",
      R"({"chip": "PIC18F4550", "chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader", "signed": false})",
      good.substr(0, good.size() - 1) + R"(, "colour": "blue"})",
  };
  for (const std::string& broken : brokenTexts) {
    SCOPED_TRACE(broken);
    Write("emu-1.json", broken);
    EXPECT_EQ(RefusalOf(Chip::Pic18F4550), shape);
  }
  // The flash is still all 0xFF, so it is unsigned and agrees with "signed": false.
  Write("emu-1.json", good);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), "(loaded)");
  // The description and the signature word in the flash must agree.
  Write("emu-1.json", R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader",
                          "signed": true})");
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550),
            json + " says the firmware is signed, but the signature word at 0x0000FE in " + bin +
                " says otherwise");

  // The description still says signed from the step before, yet the message names the missing
  // file: that is reported ahead of the contradiction.
  std::filesystem::remove(bin);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), bin + " is missing beside " + json);
  std::filesystem::remove(json);
  // Both files are gone by now, so a fresh pair is saved before the other half is removed.
  SaveBlank(Chip::Pic18F4550);
  std::filesystem::remove(json);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), json + " is missing beside " + bin);
}

TEST_F(DeviceStateFileTest, OneHolderAtATimeAndTheLockGoesWithIt) {
  {
    const DeviceStateFile holder(dir, "emu-1");
    try {
      // The second holder is in the same process, so the lock has to work between two objects and
      // not just between programs.
      const DeviceStateFile second(dir, "emu-1");
      ADD_FAILURE() << "a second holder got the lock";
    } catch (const DeviceStateError& error) {
      EXPECT_EQ(error.kind(), DeviceStateError::Kind::InUse);
      EXPECT_EQ(std::string(error.what()),
                "the emulated device " + dir + "/emu-1 is in use by another program");
    }
    // Another place in the same directory is another device.
    EXPECT_NO_THROW(DeviceStateFile(dir, "emu-2"));
  }
  // The first holder ended with the scope above, so the same name can be locked again.
  EXPECT_NO_THROW(DeviceStateFile(dir, "emu-1"));
}

}  // namespace
}  // namespace vantro
