// vantro-emulated: the program over an emulated PIC18F4550 running bootloader version 4, for
// trying the whole road of an upload without a device. The device runs on a real-time clock:
// every exchange takes as long as on a real chip, so an upload takes its seconds.
#include <QApplication>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "ui/command_line.h"
#include "ui/program.h"

int main(int argc, char** argv) {
  const vantro::ProgramDescription program{
      "vantro-emulated",
      "The Vantro window over an emulated PIC18F4550 running its USB bootloader (version 4),\n"
      "for trying the whole road of an upload without a device. The emulated chip takes as\n"
      "long as a real one and starts blank at every start."};
  if (const std::optional<int> answered = vantro::AnswerCommandLine(argc, argv, program, stdout))
    return *answered;
  QApplication application(argc, argv);
  vantro::PrepareApplication(application);
  vantro::EmulatedDevice device(vantro::Chip::Pic18F4550, 4, vantro::DeviceMode::Bootloader);
  vantro::RealTimeClock clock;
  device.UseClock(clock);
  vantro::EmulatedLibrary library(device);
  return vantro::RunVantro(application, library, clock);
}
