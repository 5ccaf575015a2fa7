// A stand-in for an application in the middle of an exam, with the upload journal open (as the
// application opens it), that keeps running until it is killed.
//   zelvan_upload_queue_peer <event code> <camera pictures> <screen pictures>
//     writes evidence pictures into the temporary exam root and queues their uploads: camera
//     pictures on the evidence list, screen pictures on the live list. Picture i of a kind holds
//     the text "<kind> <i>".
//   zelvan_upload_queue_peer exam <event code> <first piece pictures> <open piece pictures> <wav>
//     a visual attempt of the real attempt base: its first piece (title frame and pictures) is
//     split off, composed by ffmpeg and its video queued, then the next piece gets its pictures and
//     stays open; two face pictures are queued; a sound piece (a copy of wav) is queued as the
//     microphone queues one, and a second one is written and noted but not queued yet (as while
//     it is converted); three monitor-mosaic pictures go on the live list.
// Prints "queued" when everything is queued (and the first piece's video with it).
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "monitoring/Cheating.h"
#include "monitoring/EvidenceRecovery.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/TitleFrame.h"
#include "server/Network.h"
#include "server/Response.h"
#include "server/UploadJournal.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

using namespace zelvan;

namespace {

void setEvent(const QString& code) {
    Response::Event event;
    event.eventCode = code;
    event.eventName = "Recovery exam";
    event.studentCode = 1001;
    event.studentName = "Ann Lee";
    Response::shared()._event = event;
}

// A camera picture as the camera monitor stores one: 900 wide, even height, its number drawn.
bool savePicture(const QString& path, int n) {
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv((n * 37) % 360, 200, 200));
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    painter.drawText(picture.rect(), Qt::AlignCenter, QString::number(n));
    painter.end();
    return FFMPEG::scaledForVideo(picture, 900).save(path, "JPG");
}

int queues(int argc, char** argv) {
    if (argc != 4) return 2;
    setEvent(QString::fromUtf8(argv[1]));
    const QString folder = GlobalConstants::recordingsFolder("Recovery exam");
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
    return -1;
}

int exam(int argc, char** argv) {
    if (argc != 6) return 2;
    setEvent(QString::fromUtf8(argv[2]));
    const int firstPiece = std::atoi(argv[3]), openPiece = std::atoi(argv[4]);
    static Monitor::Cheating face(Monitor::Cheating::EvidenceKind::visual);
    // The camera monitor's steps: a picture per second of the attempt, the title frame after the
    // first; the piece is split off and composed, the next one stays open.
    for (int i = 0; i < firstPiece; ++i) {
        const bool opened = face.startCheating();
        if (!savePicture(face.currentImagePath(), i)) return 4;
        if (opened) TitleFrame::write(face.folder(), QSize(900, 674), TitleFrame::label("Face_cheat_", 1));
    }
    face.splitCheating();
    for (int i = 0; i < openPiece; ++i) {
        face.startCheating();
        if (!savePicture(face.currentImagePath(), 100 + i)) return 4;
    }
    // Face pictures of the attempt, as the camera monitor queues them.
    const QString recordings = GlobalConstants::recordingsFolder("Recovery exam");
    for (int i = 0; i < 2; ++i) {
        const QString copy = QDir(ensureDirectory(recordings + "/face-copy" + QString::number(i))).filePath("img24.jpg");
        if (!savePicture(copy, 200 + i)) return 4;
        Network::Que::shared().que(Router::Notification::Upload::face(copy, false, false), nullptr);
    }
    // The microphone's pieces: one queued, one noted while it would be converted.
    Monitor::Cheating mic(Monitor::Cheating::EvidenceKind::audio);
    mic.startCheating();
    for (int piece = 1; piece <= 2; ++piece) {
        const QString path = QDir(ensureDirectory(mic.folder() + "/piece" + QString::number(piece)))
                                 .filePath(QStringLiteral("Audio_cheat_%1_1%2.wav").arg(argv[2]).arg(piece));
        if (!QFile::copy(QString::fromUtf8(argv[5]), path)) return 4;
        EvidenceRecovery::noteFile(path, Router::Notification::Upload::audio(path));
        if (piece == 1) Network::Que::shared().queForAnswer(Router::Notification::Upload::audio(path), nullptr);
    }
    // Live mosaic pictures.
    const QString monitor = GlobalConstants::monitorFolder("Recovery exam");
    for (int i = 0; i < 3; ++i) {
        const QString path = QDir(monitor).filePath(QStringLiteral("img%1.jpg").arg(i));
        if (!savePicture(path, 300 + i)) return 4;
        Network::Que::shared().liveStream(Router::Notification::Upload::monitor(path), nullptr);
    }
    // Ready once the first piece's video is queued too.
    auto timer = std::make_shared<TimerId>(0);
    *timer = Scheduler::shared().every(Millis(100), [timer] {
        if (FFMPEG::compositionsInFlight() > 0) return;
        Scheduler::shared().cancel(*timer);
        std::printf("queued\n");
        std::fflush(stdout);
    });
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);  // the title frame draws text
    if (!UploadJournal::shared().open(UploadJournal::defaultFolder())) return 3;
    const int status = argc > 1 && QByteArray(argv[1]) == "exam" ? exam(argc, argv) : queues(argc, argv);
    if (status >= 0) return status;
    return app.exec();
}
