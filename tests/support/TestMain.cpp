// The one gtest main of the test programs: the tests run inside a QApplication. What a program
// needs beyond that is chosen where its main library is made (tests/CMakeLists.txt,
// zelvan_test_main_library):
// - ZELVAN_TEST_MAIN_DISPLAY (the tests' name for the message): real windows on the test X
//   display (ZELVAN_TEST_DISPLAY) with a window manager. Without a display every test skips
//   itself and the process exits with 77, which ctest reports as skipped (SKIP_RETURN_CODE); when
//   ZELVAN_REQUIRE_DISPLAY is set a missing display is a failure instead. Other programs run
//   offscreen unless QT_QPA_PLATFORM says otherwise.
// - ZELVAN_TEST_MAIN_OWN_HOME: one isolated HOME and temporary folder for the whole process (the
//   temporary exam root is chosen once per process).
// - ZELVAN_TEST_MAIN_NO_SERVICE: uploads of tests without a server go nowhere (tests with an
//   exam server point the client at theirs).
// - ZELVAN_TEST_MAIN_SHARED_GL: contexts shared between windows, as Qt WebEngine needs them.
#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#ifdef ZELVAN_TEST_MAIN_OWN_HOME
#include "support/TestSupport.h"
#endif

int main(int argc, char** argv) {
#ifdef ZELVAN_TEST_MAIN_DISPLAY
    const QByteArray display = qgetenv("ZELVAN_TEST_DISPLAY");
    if (display.isEmpty() && qEnvironmentVariableIsSet("ZELVAN_REQUIRE_DISPLAY")) {
        std::fprintf(stderr, "No X display for the %s tests (ZELVAN_TEST_DISPLAY)\n", ZELVAN_TEST_MAIN_DISPLAY);
        return 1;
    }
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#else
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
#ifdef ZELVAN_TEST_MAIN_OWN_HOME
    const zelvan::test::TempHome home;
#endif
#ifdef ZELVAN_TEST_MAIN_NO_SERVICE
    ::setenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/", 1);
#endif
#ifdef ZELVAN_TEST_MAIN_SHARED_GL
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
#ifdef ZELVAN_TEST_MAIN_DISPLAY
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (rc == 0 && unit->skipped_test_count() > 0 && unit->successful_test_count() == 0) return 77;
#endif
    return rc;
}
