// libFuzzer target for the HEX reader. Every input must end with a normal return or with one
// of the three runtime failures, never with a crash, a sanitizer report or a file left open.
// Most inputs go through the in-memory entry; a deterministic share also through LoadFile and
// a real file, which covers opening, buffered reads and closing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime_failure.h"
#include "image/hex_reader.h"
#include "image/memory_image.h"

namespace {

vantro::TPIC image;

// The lowest free descriptor: it moves when a run leaves a file open.
int LowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0)
    ::close(fd);
  return fd;
}

// The file for the LoadFile route; kept for the whole run (never destroyed, so the exit handler
// that removes it can still use the name).
const std::string& ScratchFile() {
  static const std::string* path = [] {
    auto* name = new std::string("/tmp/vantro-hex-fuzz-" + std::to_string(::getpid()) + ".hex");
    std::atexit([] { std::remove(ScratchFile().c_str()); });
    return name;
  }();
  return *path;
}

void LoadExpectingOnlyRuntimeFailures(const std::uint8_t* data, std::size_t size, bool viaFile) {
  vantro::HexFileState state;
  vantro::NullMessages window;
  try {
    if (viaFile) {
      std::FILE* file = std::fopen(ScratchFile().c_str(), "wb");
      if (file == nullptr)
        std::abort();
      if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
      if (std::fclose(file) != 0)
        std::abort();
      state.HexFileName = ScratchFile();
      vantro::LoadFile(state, image, window);
    } else {
      // A copy of exactly the input's size, so that any read past its end is seen.
      std::vector<std::uint8_t> copy(data, data + size);
      vantro::LoadHexText(copy, state, image, window);
    }
  } catch (const vantro::RangeCheckFailure&) {
  } catch (const vantro::IntegerOverflowFailure&) {
  } catch (const vantro::InputOutputFailure&) {
  }
  // Whatever happened, the marks stay within the image.
  if (state.HighestFlashAddress < 0 || state.HighestFlashAddress > vantro::kFlashLast)
    std::abort();
  if (state.HighestEepromAddress < -1 ||
      state.HighestEepromAddress >
          static_cast<std::int32_t>(vantro::kEepromLast - vantro::kEepromFirst)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LoadExpectingOnlyRuntimeFailures(data, size, false);
  if (size % 64 == 0) {
    const int freeBefore = LowestFreeDescriptor();
    LoadExpectingOnlyRuntimeFailures(data, size, true);
    if (LowestFreeDescriptor() != freeBefore) {
      std::fputs("a file was left open\n", stderr);
      std::abort();
    }
  }
  return 0;
}
