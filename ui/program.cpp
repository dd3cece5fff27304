#include "ui/program.h"

#include <QIcon>
#include <QSize>
#include <memory>

#include "core/version.h"
#include "ui/termination_signals.h"

// The icons are compiled into this static library; naming their initialiser links them into
// every program that prepares its application here. Outside the namespace, as the macro needs.
static void LoadIconResource() {
  Q_INIT_RESOURCE(vantro_icons);
}

namespace vantro {

void PrepareApplication(QApplication& application) {
  application.setApplicationName(QStringLiteral("Vantro"));
  application.setApplicationVersion(
      QString::fromUtf8(kVersion.data(), static_cast<qsizetype>(kVersion.size())));
  application.setQuitOnLastWindowClosed(true);
  // The icon of every window, in each size the desktop may ask for; on Wayland the desktop
  // takes it from the desktop entry that this name points to.
  LoadIconResource();
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/icons/vantro-%1.png").arg(size), QSize(size, size));
  }
  application.setWindowIcon(icon);
  application.setDesktopFileName(QStringLiteral("vantro"));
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
  const CloseOnTerminationSignals closeOnSignal(*window);
  window->show();
  // Closing asks nothing and saves nothing: the message loop ends with the last window, with 0.
  return application.exec();
}

}  // namespace vantro
