// Main of the exam-screen tests: real windows on the test X display (ZELVAN_TEST_DISPLAY) with a
// window manager, an isolated HOME and temporary folder for the whole process. Without a display
// every test skips itself and the process exits with 77, which ctest reports as skipped; when
// ZELVAN_REQUIRE_DISPLAY is set a missing display is a failure instead.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

int main(int argc, char** argv) {
    const QByteArray display = qgetenv("ZELVAN_TEST_DISPLAY");
    if (display.isEmpty() && qEnvironmentVariableIsSet("ZELVAN_REQUIRE_DISPLAY")) {
        std::fprintf(stderr, "No X display for the exam-screen tests (ZELVAN_TEST_DISPLAY)\n");
        return 1;
    }
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // One isolated home and temporary folder for the whole process (the temporary exam root is
    // chosen once per process).
    const zelvan::test::TempHome home;
    QDir().mkpath(home.path() + "/Documents");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (rc == 0 && unit->skipped_test_count() > 0 && unit->successful_test_count() == 0) return 77;
    return rc;
}
