// vantro-image FILE: loads FILE with the firmware loader's HEX reader and prints the log lines
// of the load, then the flash, ID, configuration and EEPROM cells that the file filled, as
// Intel HEX at their absolute addresses. Exits 0 after a complete load; 1 when the file cannot
// be opened, a record's checksum is wrong or the load ends with a runtime failure.
#include <cstdio>
#include <exception>
#include <string>

#include "core/log.h"
#include "core/runtime_failure.h"
#include "image/hex_reader.h"
#include "image/hex_writer.h"
#include "image/memory_image.h"

namespace {

// The reader's messages on a console: log lines and notices go to standard output, one per
// line; the status texts have no console counterpart.
class ConsoleMessages : public vantro::NullMessages {
 public:
  void AppendLogLine(const std::string& line) override { PutLine(line); }
  void ShowNotice(const std::string& text) override { PutLine(text); }

 private:
  static void PutLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
};

vantro::TPIC image;  // 530 KB: program-wide, not on the stack

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vantro-image FILE\n", stderr);
    return 2;
  }
  vantro::HexFileState state;
  state.HexFileName = argv[1];
  ConsoleMessages window;
  try {
    vantro::LoadFile(state, image, window);
  } catch (const vantro::RuntimeFailure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  if (!state.FileLoaded)
    return 1;
  const std::string text = vantro::WriteHexImage(image);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
