// An emulated device kept in files between processes: what is saved and loaded, what is
// refused, and the lock that keeps a second user away.
#include "emulator/device_state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/sha256.h"

namespace vantro {
namespace {

using Bytes = std::vector<std::uint8_t>;

class DeviceStateFileTest : public ::testing::Test {
 protected:
  DeviceStateFileTest() {
    std::random_device seed;
    base_ = std::filesystem::temp_directory_path() /
            ("vantro-state-test-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    dir = (base_ / "state").string();  // made by the first use
  }
  ~DeviceStateFileTest() override {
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

  // A file of the state folder as the program names it.
  std::string At(const std::string& name) const {
    return (std::filesystem::path(dir) / name).string();
  }

  std::string dir;

 private:
  std::filesystem::path base_;
};

TEST_F(DeviceStateFileTest, KeepsChipVersionModeSignatureAndTheWholeFlash) {
  EmulatedDevice device(Chip::Pic18F4455, 5, DeviceMode::Application);
  Bytes flash(0x6000);
  for (std::size_t i = 0; i < flash.size(); ++i)
    flash[i] = static_cast<std::uint8_t>(i * 13 + 7);
  flash[0xFE] = flash[0xFF] = 0x00;  // signed
  device.ProgramFlash(0, flash);
  {
    const DeviceStateFile file(dir, "emu-2");
    EXPECT_EQ(file.Load(Chip::Pic18F4455), nullptr);  // nothing kept yet
    ASSERT_FALSE(file.Save(device));
  }
  const std::string bytes(flash.begin(), flash.end());
  EXPECT_EQ(Read("emu-2.json"),
            "{\n  \"chip\": \"PIC18F4455\",\n  \"bootloader_version\": 5,\n  \"mode\": "
            "\"application\",\n  \"signed\": true,\n  \"flash_sha256\": \"" +
                Sha256Hex(bytes) + "\"\n}\n");
  EXPECT_EQ(Read("emu-2.bin"), bytes);
  EXPECT_EQ(Read("emu-2.next.bin"), bytes);
  // Written through renames: no temporary file is left.
  EXPECT_EQ(Files(),
            (std::set<std::string>{"emu-2.bin", "emu-2.json", "emu-2.lock", "emu-2.next.bin"}));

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

TEST_F(DeviceStateFileTest, RefusesFilesThatDoNotFitAndAnotherChip) {
  SaveBlank(Chip::Pic18F4550);
  const std::string json = At("emu-1.json");
  const std::string bin = At("emu-1.bin");
  EXPECT_EQ(RefusalOf(Chip::Pic18F4455),
            json + " keeps a PIC18F4550, not the PIC18F4455 that --emulated asks for");
  // A flash that is not the one the description names by its digest, in either file.
  const std::string saved = Read("emu-1.bin");
  Write("emu-1.bin", std::string(0x8000, '\x00'));
  Write("emu-1.next.bin", std::string(0x8000, '\x00'));
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), json + " speaks of a flash with the SHA-256 " +
                                             Sha256Hex(saved) + ", which " + bin +
                                             " does not hold");
  // The rest with a description as earlier saves wrote it, which speaks of PLACE.bin.
  Write(
      "emu-1.json",
      R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader", "signed": false})");

  Write("emu-1.bin", std::string(0x6000, '\xFF'));  // the small chip's size
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550),
            bin + " holds 24576 bytes, not the 32768 of the PIC18F4550's flash");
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
      good.substr(0, good.size() - 1) + R"(, "flash_sha256": "00"})",
  };
  for (const std::string& broken : brokenTexts) {
    SCOPED_TRACE(broken);
    Write("emu-1.json", broken);
    EXPECT_EQ(RefusalOf(Chip::Pic18F4550), shape);
  }
  Write("emu-1.json", good);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), "(loaded)");
  // The description and the signature word in the flash must agree.
  Write("emu-1.json", R"({"chip": "PIC18F4550", "bootloader_version": 4, "mode": "bootloader",
                          "signed": true})");
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550),
            json + " says the firmware is signed, but the signature word at 0x0000FE in " + bin +
                " says otherwise");

  std::filesystem::remove(bin);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), bin + " is missing beside " + json);
#ifndef _WIN32
  // A state file must be a regular file: a FIFO there is refused, not waited on.
  ASSERT_EQ(mkfifo(bin.c_str(), 0600), 0);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550),
            "cannot read " + bin + ": it is a FIFO, not a regular file");
  std::filesystem::remove(bin);
#endif
  std::filesystem::remove(json);
  SaveBlank(Chip::Pic18F4550);
  std::filesystem::remove(json);
  EXPECT_EQ(RefusalOf(Chip::Pic18F4550), json + " is missing beside " + bin);
}

TEST_F(DeviceStateFileTest, OneHolderAtATimeAndTheLockGoesWithIt) {
  {
    const DeviceStateFile holder(dir, "emu-1");
    try {
      const DeviceStateFile second(dir, "emu-1");
      ADD_FAILURE() << "a second holder got the lock";
    } catch (const DeviceStateError& error) {
      EXPECT_EQ(error.kind(), DeviceStateError::Kind::InUse);
      EXPECT_EQ(std::string(error.what()),
                "the emulated device " + At("emu-1") + " is in use by another program");
    }
    // Another place in the same directory is another device.
    EXPECT_NO_THROW(DeviceStateFile(dir, "emu-2"));
  }
  EXPECT_NO_THROW(DeviceStateFile(dir, "emu-1"));
}

#ifndef _WIN32

// A program that saves one of two states of a device, the one and then the other, over and
// over until it is killed; it says on descriptor 3 which save it begins.
TEST(DeviceStateSaver, SavesUntilKilled) {
  const char* dir = std::getenv("VANTRO_STATE_SAVER");
  if (dir == nullptr)
    GTEST_SKIP() << "run by ASaveKilledAtAnyPointLeavesTheOldOrTheNewState";
  const DeviceStateFile file(dir, "emu-1");
  // On from the state that the killed saver before it left.
  const std::unique_ptr<EmulatedDevice> kept = file.Load(Chip::Pic18F4550);
  const std::uint8_t first = kept ? static_cast<std::uint8_t>(kept->flash()[0x1000] + 1) : 0;
  for (std::uint8_t round = first;; ++round) {
    EmulatedDevice device(Chip::Pic18F4550, 4,
                          round % 2 == 0 ? DeviceMode::Bootloader : DeviceMode::Application);
    device.ProgramFlash(0x0800, Bytes(0x7800, round));
    if (round % 2 == 1)
      device.ProgramFlash(0xFE, Bytes{0x00, 0x00});  // signed
    if (write(3, &round, 1) != 1 || file.Save(device))
      std::abort();
  }
}

// Killed (kill -9) at random moments of its saves, the saver leaves files that load, as the
// state of the save before the one in progress or as that one's.
TEST_F(DeviceStateFileTest, ASaveKilledAtAnyPointLeavesTheOldOrTheNewState) {
  std::mt19937 random(20270106);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=DeviceStateSaver.SavesUntilKilled";
  const std::string variable = "VANTRO_STATE_SAVER=" + dir;
  std::filesystem::create_directories(dir);
  int older = 0;  // kills that left the state before the save in progress
  int newer = 0;  // and those that left the new one
  for (int kill_at = 0; kill_at < 60; ++kill_at) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                               nullptr};
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry)
      envp.push_back(*entry);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    // A few saves, then the kill at a random moment of one: as long after the start of the
    // last one seen as the saves before it took, at most (they take what the disk takes).
    std::uint8_t begun = 0;
    const int saves = std::uniform_int_distribution<int>(2, 4)(random);
    ASSERT_EQ(read(report[0], &begun, 1), 1);
    const auto first = std::chrono::steady_clock::now();
    for (int n = 1; n < saves; ++n)
      ASSERT_EQ(read(report[0], &begun, 1), 1);
    const auto each = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - first) /
                      (saves - 1);
    usleep(std::uniform_int_distribution<useconds_t>(
        0, static_cast<useconds_t>(each.count()))(random));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (read(report[0], &begun, 1) == 1) {
    }
    close(report[0]);

    const DeviceStateFile file(dir, "emu-1");
    std::unique_ptr<EmulatedDevice> loaded;
    try {
      loaded = file.Load(Chip::Pic18F4550);
    } catch (const DeviceStateError& error) {
      FAIL() << "killed in save " << int(begun) << ": " << error.what();
    }
    if (!loaded) {
      EXPECT_EQ(begun, 0) << "only the first save may leave nothing";
      continue;
    }
    const std::uint8_t byte = loaded->flash()[0x1000];
    (byte == begun ? newer : older) += 1;
    EXPECT_TRUE(byte == begun || byte == static_cast<std::uint8_t>(begun - 1))
        << "save " << int(begun) << " was killed, and the flash is of save " << int(byte);
    EXPECT_EQ(loaded->IsSigned(), byte % 2 == 1);
  }
  // The kills met both sides of the moment a save takes over.
  EXPECT_GT(older, 0);
  EXPECT_GT(newer, 0);
}

#else

TEST_F(DeviceStateFileTest, ASaveKilledAtAnyPointLeavesTheOldOrTheNewState) {
  GTEST_SKIP() << "the saver is started with posix_spawn and killed with SIGKILL";
}

#endif

}  // namespace
}  // namespace vantro
