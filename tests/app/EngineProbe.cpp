// Helper process for the remote-debugging tests: the program's own start-up preparation, then
// the real web engine loading a page.
//   zelvan_engine_probe prepared <arguments...>   prepare the arguments as the program does
//   zelvan_engine_probe raw <arguments...>        hand them to Qt as they are (the control)
// Prints "ARGS <QCoreApplication::arguments joined by |>", "ENV <name>=<value or (unset)>" for
// the engine's two variables, then "LOADED" once the page has loaded; then waits to be killed.
#include "app/StartArguments.h"

#include <QApplication>
#include <QWebEnginePage>
#include <cstdio>
#include <cstring>
#include <memory>

static void say(const QByteArray& line) {
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    const bool raw = argc > 1 && std::strcmp(argv[1], "raw") == 0;
    std::unique_ptr<zelvan::StartArguments> start;
    int qtArgc = argc;
    char** qtArgv = argv;
    if (!raw) {
        start = std::make_unique<zelvan::StartArguments>(argc, argv);
        qtArgc = start->argc;
        qtArgv = start->argv();
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(qtArgc, qtArgv);
    say("ARGS " + QCoreApplication::arguments().join('|').toUtf8());
    for (const char* name : {"QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_CHROMIUM_FLAGS"})
        say("ENV " + QByteArray(name) + "=" + (qEnvironmentVariableIsSet(name) ? qgetenv(name) : "(unset)"));

    QWebEnginePage page;
    QObject::connect(&page, &QWebEnginePage::loadFinished,
                     [](bool ok) { say(ok ? "LOADED" : "LOAD-FAILED"); });
    page.setHtml("<p>probe</p>");
    return app.exec();
}
