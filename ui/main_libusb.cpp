// vantro: the program over libusb, for a real device (04d8:ff0b).
#include <QApplication>

#include "transport/libusb_library.h"
#include "ui/command_line.h"
#include "ui/program.h"

int main(int argc, char** argv) {
  const vantro::ProgramDescription program{
      "vantro",
      "Flashes application firmware into a PIC18F2550/4550 or PIC18F2455/4455 USB device\n"
      "(04D8:FF0B) through its bootloader below 0x0800, in one window."};
  if (const std::optional<int> answered = vantro::AnswerCommandLine(argc, argv, program, stdout))
    return *answered;
  QApplication application(argc, argv);
  vantro::PrepareApplication(application);
  // Must outlive the window, which works through a reference to it; RunVantro destroys the window
  // before it returns.
  vantro::LibusbLibrary library;
  // Without a clock argument this picks the overload that makes the operations wait on the wall
  // clock.
  return vantro::RunVantro(application, library);
}
