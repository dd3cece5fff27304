#include "ui/program.h"

#include <memory>

namespace vantro {

void PrepareApplication(QApplication& application) {
  application.setApplicationName(QStringLiteral("Vantro"));
  application.setApplicationVersion(QStringLiteral("3.5"));
  application.setQuitOnLastWindowClosed(true);
}

int RunVantro(QApplication& application, UsbLibrary& library, WindowHooks hooks) {
  return RunVantro(application, library, WallClock(), std::move(hooks));
}

int RunVantro(QApplication& application, UsbLibrary& library, DeviceClock& clock,
              WindowHooks hooks) {
  // The session inside the window is created zeroed with it; FormCreate has run when the
  // constructor returns.
  // On the heap: the session holds the half-megabyte chip image, too much for the 1 MB main
  // stack of some platforms.
  const auto window = std::make_unique<Tbootloader>(library, clock, std::move(hooks));
  window->show();
  // Closing asks nothing and saves nothing: the message loop ends with the last window, with 0.
  return application.exec();
}

}  // namespace vantro
