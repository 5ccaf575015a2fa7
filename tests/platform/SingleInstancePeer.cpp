// Helper process for the single-instance tests.
//   first                 run as the first copy; print each request; exit on "quit"
//   send <url>            hand a URL to the running copy (exit 0 when accepted)
//   activate              ask the running copy to come to the front (exit 0 when accepted)
//   raw-as-nobody <line>  drop to uid "nobody", connect and write the line with no checks
//                         (exit 4 when it cannot even connect)
//   squat-as-nobody <name>  drop to uid "nobody" and answer "ok" to everything on <name>
//                         (exit 4 when it cannot listen there)
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstdio>
#include <pwd.h>
#include <unistd.h>

using zelvan::SingleInstance;

static bool becomeNobody() {
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw) return false;
    return ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
}

static void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);

    if (mode == "first") {
        SingleInstance instance;
        if (!instance.listen()) {
            say("LISTEN-FAILED " + instance.errorString());
            return 2;
        }
        instance.onURL = [](const QString& url, bool fromService) {
            say(QStringLiteral("URL %1 %2").arg(fromService ? 1 : 0).arg(url));
        };
        instance.onActivate = [] { say("ACTIVATE"); };
        instance.onQuit = [&app] {
            say("QUIT");
            app.quit();
        };
        say("READY");
        return app.exec();
    }
    if (mode == "send")
        return SingleInstance::sendToRunning(args.value(1)) ? 0 : 1;
    if (mode == "activate")
        return SingleInstance::askRunningToActivate() ? 0 : 1;
    if (mode == "raw-as-nobody") {
        const QString name = SingleInstance::serverName();  // our caller's name, not nobody's
        if (!becomeNobody()) return 3;
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(2000)) return 4;
        socket.write(args.value(1).toUtf8() + "\n");
        socket.waitForBytesWritten(2000);
        socket.waitForReadyRead(2000);
        const QByteArray answer = socket.readAll();
        return answer.startsWith("ok") ? 0 : 1;
    }
    if (mode == "squat-as-nobody") {
        if (!becomeNobody()) return 3;
        QLocalServer server;
        if (!server.listen(args.value(1)))
            return 4;
        QObject::connect(&server, &QLocalServer::newConnection, [&server]() {
            while (QLocalSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QLocalSocket::readyRead, s, [s]() {
                    say("SQUAT-GOT " + QString::fromUtf8(s->readAll()).trimmed());
                    s->write("ok\n");
                    s->flush();
                });
            }
        });
        say("READY");
        return app.exec();
    }
    return 64;
}
