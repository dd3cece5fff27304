// Load speed of the HEX reader, in MB/s of HEX text: a full 32 KiB application file, and a file
// that fills all 128 KiB of flash plus EEPROM, ID and configuration records. LoadFile reads a
// real file (open, buffered reads, close); LoadHexText parses the same text from memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "image/hex_reader.h"
#include "image/hex_writer.h"
#include "image/memory_image.h"

namespace {

using namespace vantro;

std::string MakeHexText(std::uint32_t flashBytes, bool withOtherFields) {
  auto image = std::make_unique<TPIC>();
  EraseTPIC(*image);
  std::mt19937 random(1);
  for (std::uint32_t a = 0; a < flashBytes; ++a) {
    StoreByte(*image, a, static_cast<std::uint8_t>(random()));
  }
  if (withOtherFields) {
    for (std::uint32_t a = kIdFirst; a <= kIdLast; ++a)
      StoreByte(*image, a, 0x11);
    for (std::uint32_t a = kConfigFirst; a <= kConfigLast; ++a)
      StoreByte(*image, a, 0x22);
    for (std::uint32_t a = kEepromFirst; a < kEepromFirst + 256; ++a)
      StoreByte(*image, a, 0x33);
  }
  return WriteHexImage(*image);
}

const std::string& Text(int which) {
  static const std::string application = MakeHexText(32 * 1024, false);
  static const std::string full = MakeHexText(128 * 1024, true);
  return which == 0 ? application : full;
}

TPIC image;

void LoadFromFile(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  const std::string path = "/tmp/vantro-bench-" + std::to_string(::getpid()) + ".hex";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    state.SkipWithError("cannot write the HEX file");
    return;
  }
  std::fclose(file);
  HexFileState hexFile;
  hexFile.HexFileName = path;
  NullMessages window;
  for (auto _ : state) {
    LoadFile(hexFile, image, window);
    benchmark::DoNotOptimize(image.Flash[0]);
  }
  if (!hexFile.FileLoaded)
    state.SkipWithError("the file did not load");
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void LoadFromMemory(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  HexFileState hexFile;
  NullMessages window;
  for (auto _ : state) {
    LoadHexText(bytes, hexFile, image, window);
    benchmark::DoNotOptimize(image.Flash[0]);
  }
  if (!hexFile.FileLoaded)
    state.SkipWithError("the text did not load");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Argument 0: the 32 KiB application; 1: all 128 KiB of flash with EEPROM, ID and config.
BENCHMARK(LoadFromFile)->ArgName("full")->Arg(0)->Arg(1);
BENCHMARK(LoadFromMemory)->ArgName("full")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
