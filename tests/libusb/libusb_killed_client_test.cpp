// A program that is killed while it holds the device: the bus releases its claim as the kernel
// does when the process's file descriptors close, so the next program can claim the device at
// once. vantro-cli runs as a process of its own (it inherits the preload library and the
// testbed from this one) and is killed with SIGKILL at several points of an upload, most of
// them while it waits inside an ioctl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/libusb/libusb_fixture.h"
#include "tests/support/run_paths.h"

extern char** environ;

namespace vantro::testing {
namespace {

std::string ReadTextFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class LibusbKilledClientTest : public CliBusTest {
 protected:
  // Starts vantro-cli with the arguments; its output goes to files of the test's directory.
  pid_t Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{VANTRO_CLI_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = PathOf("out.txt");
    const std::string err = PathOf("err.txt");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(result, 0);
    return result == 0 ? pid : -1;
  }

  // Waits until the device has received `count` packets, or the program has ended.
  bool AwaitPackets(UsbRig& rig, pid_t pid, std::size_t count) {
    for (;;) {
      {
        auto lock = rig.bus.Lock();
        if (rig.device.receivedPackets().size() >= count)
          return true;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

TEST_F(LibusbKilledClientTest, AKilledUploadReleasesItsClaimForTheNextProgram) {
  UsbRig rig;
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x2000, 9));
  const std::string file = WriteFile("app.hex", firmware.HexText());

  // Killed after so many packets: at detection, in the erase, in the writes, in the
  // verification.
  for (const std::size_t packets : {1u, 3u, 40u, 200u, 400u, 600u}) {
    SCOPED_TRACE(packets);
    {
      auto lock = rig.bus.Lock();
      rig.device.ClearRecording();
    }
    const pid_t pid = Start({"--quiet", "upload", file});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(AwaitPackets(rig, pid, packets))
        << "vantro-cli ended before the kill: " << ReadTextFile(PathOf("err.txt"));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The process is gone with its descriptors: the next program's claim succeeds.
    const PipeHandle pipe =
        rig.library.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", WriteDirection, 0);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << "last error " << rig.library.GetLastError();
    rig.library.MPUSBClose(pipe);
    // A reply that the killed program asked for and never read waits on the IN endpoint: take
    // it, so that the next run starts from a quiet device.
    const PipeHandle in =
        rig.library.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", ReadDirection, 0);
    ASSERT_NE(in, INVALID_HANDLE_VALUE) << "last error " << rig.library.GetLastError();
    std::uint8_t reply[64];
    std::uint32_t length = 0;
    rig.library.MPUSBRead(in, reply, sizeof reply, &length, 20);
    rig.library.MPUSBClose(in);
    rig.library.EndOperation();
    auto lock = rig.bus.Lock();
    EXPECT_FALSE(rig.device.IsSigned());
  }
  // And another program finds the bootloader after the last kill.
  const pid_t pid = Start({"detect"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << ": " << ReadTextFile(PathOf("err.txt"));
}

}  // namespace
}  // namespace vantro::testing
