// The yardstick of the start-up and memory benchmarks (scripts/bench-startup.sh, `exam_bench
// memory`): a bare Qt WebEngine program. It links what every Qt WebEngine application links (so
// the dynamic loader's work for Qt, Chromium and their libraries counts, as in the program), and
// either prints a version line and ends, or shows one plain window titled "Bare WebEngine" and
// runs until it is ended. With `--page URL` the window is a web view showing that page, and
// "loaded" is printed on standard output once the page has finished loading (`--size WxH`: the
// window's size).
#include <QApplication>
#include <QUrl>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    const char* page = nullptr;
    int width = 400, height = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("Bare WebEngine 1");
            return 0;
        }
        if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &width, &height);
    }
    // Before the application object, as a program with its own URL scheme does.
    QWebEngineUrlScheme scheme("bare");
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> window;
    if (page) {
        auto* view = new QWebEngineView;
        QObject::connect(view, &QWebEngineView::loadFinished, [](bool ok) {
            std::puts(ok ? "loaded" : "load failed");
            std::fflush(stdout);
        });
        view->load(QUrl(QString::fromLocal8Bit(page)));
        window.reset(view);
    } else {
        window = std::make_unique<QWidget>();
    }
    window->setWindowTitle(QStringLiteral("Bare WebEngine"));
    window->resize(width, height);
    window->show();
    return app.exec();
}
