// The platform layer's file names: UTF-8 everywhere, also where a narrow call of the C runtime
// or of the system takes the name (on Windows through the programs' manifest).
#include "core/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vantro {
namespace {

TEST(PlatformTest, FileNamesAreUtf8ForNarrowCallsAndThePlatformLayerAlike) {
#ifdef _WIN32
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8)) << "the program's manifest sets no UTF-8";
#endif
  const std::string folder = platform::MakeTemporaryFolder("vantro-platform-");
  ASSERT_FALSE(folder.empty());
  const std::string name = "zurück-€-файл.hex";
  const std::string path = folder + "/" + name;

  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs(":00000001FF\n", file), 0);
  ASSERT_EQ(std::fclose(file), 0);

  const int fd = platform::OpenFile(path, 0);
  ASSERT_GE(fd, 0) << "the platform layer does not find the file that fopen wrote";
  char text[32] = {};
  EXPECT_EQ(platform::ReadSome(fd, text, sizeof text), 12);
  EXPECT_EQ(std::string(text), ":00000001FF\n");
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif

  // The folder lists the name as it was given, byte for byte. (The listing is closed before
  // the folder is removed: Windows removes no folder that is open.)
  const std::filesystem::path where(std::u8string(folder.begin(), folder.end()));
  {
    const std::filesystem::directory_iterator listed(where);
    ASSERT_NE(listed, std::filesystem::directory_iterator());
    const std::u8string found = listed->path().filename().u8string();
    EXPECT_EQ(std::string(found.begin(), found.end()), name);
  }
  std::filesystem::remove_all(where);
}

}  // namespace
}  // namespace vantro
