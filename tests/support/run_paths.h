// The files of the source tree and the programs of the build that tests name. They reach the
// test programs at run time, in ctest's environment (tests/CMakeLists.txt sets it on every
// test), never as compiled-in paths: a compile line without the clone's path is the same in
// every clone, so a second clone of the tree is built from the compiler cache.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vantro::testing {

// The value of the environment variable NAME. A test program started by hand, outside ctest,
// stops here with the name of the variable that it lacks (see `ctest --show-only=json-v1` for
// the values).
inline const char* RunPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr,
                 "this test needs %s in its environment: run it through ctest, or set it as "
                 "ctest does\n",
                 name);
    std::abort();
  }
  return value;
}

}  // namespace vantro::testing

// The sample firmware, samples/blink-demo.hex.
#define VANTRO_SAMPLE_HEX (::vantro::testing::RunPath("VANTRO_SAMPLE_HEX"))
// The top of the source tree, and its tests/traces.
#define VANTRO_SOURCE_DIR (::vantro::testing::RunPath("VANTRO_SOURCE_DIR"))
#define VANTRO_TRACES_DIR (::vantro::testing::RunPath("VANTRO_TRACES_DIR"))
// The programs of the build.
#define VANTRO_CLI_PROGRAM (::vantro::testing::RunPath("VANTRO_CLI_PROGRAM"))
#define VANTRO_IMAGE_TOOL (::vantro::testing::RunPath("VANTRO_IMAGE_TOOL"))
#define VANTRO_EMULATED_PROGRAM (::vantro::testing::RunPath("VANTRO_EMULATED_PROGRAM"))
#define VANTRO_WINDOW_PROGRAM (::vantro::testing::RunPath("VANTRO_WINDOW_PROGRAM"))
