// The yardstick of the start-up benchmark (scripts/bench-startup.sh): a bare Qt WebEngine
// program. It links what every Qt WebEngine application links (so the dynamic loader's work for
// Qt, Chromium and their libraries counts, as in the program), and either prints a version line
// and ends, or shows one plain window titled "Bare WebEngine" and runs until it is ended.
#include <QApplication>
#include <QWebEngineUrlScheme>
#include <QWidget>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("Bare WebEngine 1");
            return 0;
        }
    // Before the application object, as a program with its own URL scheme does.
    QWebEngineUrlScheme scheme("bare");
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare WebEngine"));
    window.resize(400, 300);
    window.show();
    return app.exec();
}
