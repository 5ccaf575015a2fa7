// A stand-in for an application in the middle of an exam: with the upload journal open (as the
// application opens it), it writes evidence pictures into the temporary exam root and queues
// their uploads on both upload lists, then keeps running until it is killed.
//   zelvan_upload_queue_peer <event code> <camera pictures> <screen pictures>
// Picture i of a kind holds the text "<kind> <i>". Prints "queued" when everything is queued.
#include "core/GlobalConstants.h"
#include "server/Network.h"
#include "server/Response.h"
#include "server/UploadJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>

using namespace zelvan;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) return 2;
    if (!UploadJournal::shared().open(UploadJournal::defaultFolder())) return 3;
    Response::Event event;
    event.eventCode = QString::fromUtf8(argv[1]);
    event.eventName = "Recovery exam";
    event.studentCode = 1001;
    event.studentName = "Ann Lee";
    Response::shared()._event = event;

    const QString folder = GlobalConstants::recordingsFolder(event.eventName);
    auto write = [&](const QString& kind, int i) {
        const QString path = QDir(folder).filePath(QStringLiteral("%1_%2.jpg").arg(kind).arg(i));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) std::exit(4);
        f.write(QStringLiteral("%1 %2").arg(kind).arg(i).toUtf8());
        return path;
    };
    for (int i = 0; i < std::atoi(argv[3]); ++i)
        Network::Que::shared().liveStream(Router::Notification::Upload::screen(write("screen", i)), nullptr);
    for (int i = 0; i < std::atoi(argv[2]); ++i)
        Network::Que::shared().que(Router::Notification::Upload::camera(write("camera", i)), nullptr);
    std::printf("queued\n");
    std::fflush(stdout);
    return app.exec();
}
