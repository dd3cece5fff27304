// An upload from the window is refused before its first packet when the file does not fit the
// selected target's area: the box with the reason, and nothing erased, written or signed. A
// file that fits ends with the chip's area equal to the image.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fit_cases.h"
#include "ui/progress_gauge.h"
#include "window_fixture.h"

namespace vantro::testing {
namespace {

class WindowFitTest : public WindowTest {
 protected:
  std::string WriteHexFile(const std::string& text) {
    const std::filesystem::path path = directory / "firmware.hex";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  ~WindowFitTest() override { std::filesystem::remove_all(directory); }

  std::filesystem::path directory = [] {
    auto path =
        std::filesystem::temp_directory_path() / ("vantro-fit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
};

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(WindowFitTest, RefusesAFileThatDoesNotFitBeforeAnyPacket) {
  for (const FitCase& c : FitCases()) {
    SCOPED_TRACE(c.name);
    device = EmulatedDevice(Chip::Pic18F4550, 4, DeviceMode::Bootloader);
    CreateAndShowWindow();
    window->SelectTarget(c.target);
    notices.clear();
    dialogAnswers.push_back(WriteHexFile(c.text));
    device.ClearRecording();

    Click("Button45");

    EXPECT_TRUE(exceptionBoxes.empty());
    const std::vector<std::string> log = LogLines();
    EXPECT_EQ(HasLine(log, "## code don't fits into FLASH"), c.fitLine);
    EXPECT_FALSE(window->BootGauge->isVisible());
    if (c.refusal || c.loadFails) {
      EXPECT_TRUE(device.receivedPackets().empty());
      EXPECT_FALSE(HasLine(log, "hex-File selected"));
      EXPECT_FALSE(device.IsSigned());
    }
    if (c.refusal) {
      EXPECT_EQ(notices, std::vector<std::string>{*c.refusal});
      // The run ends at the box: the reader's summary with its empty line is the last.
      EXPECT_EQ(log.back(), "");
      EXPECT_EQ(log[log.size() - (c.fitLine ? 5 : 4)], "-- HEX-file loaded");
      EXPECT_EQ(window->StatusText(0), QStringLiteral("firmware.hex"));
      EXPECT_EQ(window->StatusText(1), QString());
    } else if (c.loadFails) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(window->StatusText(1), QStringLiteral("!! file load ERROR !!"));
    } else {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(log.back(), "then press the \"RESET\" button");
      const std::uint32_t end = c.target == 1 ? 0x5FFF : 0x7FFF;
      const TPIC& image = window->session().PicImage;
      for (std::uint32_t address = 0x0800; address <= end; ++address) {
        ASSERT_EQ(device.FlashByte(address), image.Flash[address] & 0xFF) << address;
      }
      EXPECT_TRUE(device.IsSigned());
    }
    window.reset();
  }
}

}  // namespace
}  // namespace vantro::testing
