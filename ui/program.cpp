#include "ui/program.h"

namespace vantro {

void PrepareApplication(QApplication& application) {
  application.setApplicationName(QStringLiteral("Vantro"));
  application.setApplicationVersion(QStringLiteral("3.5"));
  application.setQuitOnLastWindowClosed(true);
}

int RunVantro(QApplication& application, UsbLibrary& library, WindowHooks hooks) {
  // The session inside the window is created zeroed with it; FormCreate has run when the
  // constructor returns.
  Tbootloader window(library, std::move(hooks));
  window.show();
  // Closing asks nothing and saves nothing: the message loop ends with the last window, with 0.
  return application.exec();
}

}  // namespace vantro
