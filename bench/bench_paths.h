// The files and programs that a benchmark runs, named at run time by the environment
// (scripts/bench sets them for the build it runs), so that no path of the clone is compiled in.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vantro {

// The value of the environment variable NAME; without it the benchmark program stops, naming
// the variable.
inline const char* BenchPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "this benchmark needs %s in its environment (scripts/bench sets it)\n",
                 name);
    std::exit(2);
  }
  return value;
}

}  // namespace vantro

// samples/blink-demo.hex, and the programs vantro-cli and vantro-image of the build.
#define VANTRO_SAMPLE_HEX (::vantro::BenchPath("VANTRO_SAMPLE_HEX"))
#define VANTRO_CLI_PROGRAM (::vantro::BenchPath("VANTRO_CLI_PROGRAM"))
#define VANTRO_IMAGE_PROGRAM (::vantro::BenchPath("VANTRO_IMAGE_PROGRAM"))
