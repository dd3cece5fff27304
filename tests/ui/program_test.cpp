// The program start: the icon that every window of the program gets, and the command line
// that is answered before any window exists.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdio>
#include <string>
#include <vector>

#include "core/version.h"
#include "tests/support/run_paths.h"
#include "tests/support/scratch_file.h"
#include "ui/command_line.h"
#include "ui/program.h"

namespace vantro::testing {
namespace {

// Checks the program start at three levels: PrepareApplication on the test process's own
// QApplication, AnswerCommandLine called directly with its output caught in a scratch file, and
// the built programs run through a shell without a display. The direct call covers the exact texts
// and the arguments that are passed on. The last level shows that the programs really answer
// before they create an application object, which a direct call cannot show.
TEST(ProgramTest, WindowsGetTheIconInEverySizeOfTheDesktop) {
  // The test process must already have created a QApplication; the cast gives null if there is
  // none or only a QCoreApplication.
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(application, nullptr);
  PrepareApplication(*application);

  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    // Asks for the exact size, because pixmap() can scale a larger image down and so would hide a
    // missing one.
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    // Has to hold before the pixels are read: QIcon may return a smaller pixmap than requested,
    // and pixel() needs coordinates inside the image.
    ASSERT_EQ(image.size(), QSize(size, size));
    // A chip on a transparent ground: the corners are empty, the middle is painted.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
  }
  // Wayland desktops use this name to match a window to its desktop entry and so to its icon.
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("vantro"));
}

struct Answer {
  // Empty when the command line was not answered and the window should open; otherwise the exit
  // code.
  std::optional<int> code;
  std::string out;
};

Answer AnswerFor(std::vector<const char*> arguments) {
  // Programs find their own name at index 0, so the caller's arguments start at index 1.
  arguments.insert(arguments.begin(), "prog");
  std::FILE* out = ScratchFile();
  Answer answer;
  answer.code = AnswerCommandLine(static_cast<int>(arguments.size()), arguments.data(),
                                  ProgramDescription{"prog", "What prog does."}, out);
  // The text was written through the same stream, so reading has to start again at its beginning.
  // One read of 4096 bytes follows; longer output would be cut.
  std::rewind(out);
  char buffer[4096];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, out);
  std::fclose(out);
  answer.out.assign(buffer, n);
  return answer;
}

TEST(CommandLineTest, HelpAndVersionAreAnsweredAndEverythingElseOpensTheWindow) {
  const Answer version = AnswerFor({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "prog " + std::string(kVersion) + "\n");

  const Answer help = AnswerFor({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out,
            "Usage: prog [--help | --version]\n"
            "What prog does.\n\n"
            "The window takes no other command line and reads no settings; vantro-cli\n"
            "does the same work from a terminal.\n\n"
            "  --help     show this text and exit\n"
            "  --version  show the version and exit\n");
  // Help wins whichever option comes first; here it stands second.
  EXPECT_EQ(AnswerFor({"--version", "--help"}).out, help.out);

  // Options must match exactly: neither a longer word, a short form nor a bare word counts.
  for (const std::vector<const char*>& others :
       {std::vector<const char*>{}, {"-style", "fusion"}, {"--helpme"}, {"-h"}, {"help"}}) {
    const Answer answer = AnswerFor(others);
    // Tests whether a code is present, not its value, so an answer with exit code 0 would fail
    // here too.
    EXPECT_FALSE(answer.code) << answer.out;
    EXPECT_EQ(answer.out, "");
  }
}

#ifndef _WIN32
// Runs the program without a display; its exit status and standard output.
std::pair<int, std::string> RunWithoutDisplay(const std::string& program,
                                              const std::string& argument) {
  // Qt's X11 platform without a display: creating the application object ends the process.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb '" + program +
                              "' " + argument + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  // Reads until the program closes its output, so the length is not limited by the buffer, and
  // closing the pipe cannot cut off a program that is still writing.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = pclose(pipe);
  // A program killed by a signal gets 128 plus the signal number, as shells report it: an abort,
  // signal 6, gives 134. It therefore never looks like exit status 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

#endif

TEST(CommandLineTest, TheWindowProgramsAnswerWithoutADisplay) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the programs through a POSIX shell (env, popen) on Qt's X11 platform";
#else
  std::vector<std::pair<std::string, std::string> > programs{
      {VANTRO_EMULATED_PROGRAM, "vantro-emulated"}};
#ifdef VANTRO_HAS_WINDOW_PROGRAM
  // Only builds that have the window program define its path; the emulated one is tested in each
  // build that runs this part.
  programs.emplace_back(VANTRO_WINDOW_PROGRAM, "vantro");
#endif
  for (const auto& [path, name] : programs) {
    SCOPED_TRACE(name);
    // Exit status 0 is the proof here: with the X11 platform and no display, creating the
    // application object first would have ended the process with a failure.
    EXPECT_EQ(RunWithoutDisplay(path, "--version"),
              std::make_pair(0, name + " " + std::string(kVersion) + "\n"));
    const auto [helpStatus, help] = RunWithoutDisplay(path, "--help");
    EXPECT_EQ(helpStatus, 0);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the text is compared in the test above.
    EXPECT_EQ(help.rfind("Usage: " + name + " [--help | --version]\n", 0), 0u) << help;
    // Anything else goes on to the window, which needs the display that is not there.
    EXPECT_NE(RunWithoutDisplay(path, "--frobnicate").first, 0);
  }
#endif
}

}  // namespace
}  // namespace vantro::testing
