// vantro: the program over libusb, for a real device (04d8:ff0b).
#include <QApplication>

#include "transport/libusb_library.h"
#include "ui/program.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  vantro::PrepareApplication(application);
  vantro::LibusbLibrary library;
  return vantro::RunVantro(application, library);
}
