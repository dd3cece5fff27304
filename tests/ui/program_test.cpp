// The program start: the icon that every window of the program gets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "ui/program.h"

namespace vantro::testing {
namespace {

TEST(ProgramTest, WindowsGetTheIconInEverySizeOfTheDesktop) {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(application, nullptr);
  PrepareApplication(*application);

  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    ASSERT_EQ(image.size(), QSize(size, size));
    // A chip on a transparent ground: the corners are empty, the middle is painted.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
  }
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("vantro"));
}

}  // namespace
}  // namespace vantro::testing
