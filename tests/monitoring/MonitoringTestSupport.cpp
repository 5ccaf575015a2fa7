#include "MonitoringTestSupport.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>

namespace zelvan::test {

Response::Event& useEvent(const QString& eventName, const QString& eventCode, qint64 studentCode) {
    test::fresh<Response>();
    Response::Event event;
    event.eventName = eventName;
    event.eventCode = eventCode;
    event.studentCode = studentCode;
    event.studentName = "Ada Student";
    Response::shared()._event = event;
    return Response::shared().event();
}

std::optional<QString> runTool(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString probe(const QString& file, const QString& stream, const QString& entry) {
    return runTool("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entry, "-of",
                               "default=noprint_wrappers=1:nokey=1", file})
        .value_or(QString());
}

int countFrames(const QString& file) {
    return runTool("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", file})
        .value_or("-1")
        .toInt();
}

void writePicture(const QString& path, const QColor& colour, const QSize& size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    image.save(path, "JPG", 90);
}

}  // namespace zelvan::test
