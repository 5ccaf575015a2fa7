// gtest main for the monitoring tests: an isolated HOME and temporary folder for the whole
// process (the temporary exam root is chosen once per process), offscreen windows.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir root;
    const QByteArray base = QFile::encodeName(root.path());
    QDir().mkpath(root.path() + "/home/Documents");
    QDir().mkpath(root.path() + "/tmp");
    ::setenv("HOME", (base + "/home").constData(), 1);
    ::setenv("TMPDIR", (base + "/tmp").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/home/.config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (base + "/home/.local/share").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (base + "/home/.cache").constData(), 1);
    // Uploads of tests without a server go nowhere (the exam-server tests point it at theirs).
    ::setenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/", 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
