// The program's start and end, shared by vantro and vantro-emulated: the window is created
// (running the first detection before it is shown), shown at its position, and the message loop
// runs until the window is closed.
#pragma once

#include <QApplication>

#include "ui/bootloader_window.h"

namespace vantro {

class UsbLibrary;  // the backend that the program's start (main_*.cpp) picks

// Sets the application's name, icon and style for the window.
void PrepareApplication(QApplication& application);

// Runs the program over the given USB library until the window closes; the process's exit
// code, 0 however the window was closed. The operations wait on the given clock (the emulated
// device's), or on the wall clock.
int RunVantro(QApplication& application, UsbLibrary& library, WindowHooks hooks = {});
int RunVantro(QApplication& application, UsbLibrary& library, DeviceClock& clock,
              WindowHooks hooks = {});

}  // namespace vantro
