#include "FFMPEG.h"

#include "Cryptography.h"
#include "ServerCalls.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/statvfs.h>

namespace zelvan {

using namespace std::chrono_literals;

namespace {

QString freshName() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString programPath() {
    const QString program = Settings::ffmpegProgram();
    if (program.contains('/')) {
        QFileInfo fi(program);
        return fi.isFile() && fi.isExecutable() ? fi.absoluteFilePath() : QString();
    }
    return QStandardPaths::findExecutable(program);
}

void stdoutLine(const QString& line) {
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Every ffmpeg run belongs to this object until it has reported; one still running when the
// process ends is simply left behind.
QObject& runningProcesses() {
    static QObject* holder = new QObject();
    return *holder;
}

void startProcess(const QString& program, const QStringList& arguments, std::function<void(FFMPEG::Outcome)> done) {
    auto* process = new QProcess(&runningProcesses());
    process->setProgram(program);
    process->setArguments(FFMPEG::fixedArguments() + arguments);
    // ffmpeg reads its keyboard commands from standard input: give it none.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto reported = std::make_shared<bool>(false);
    auto report = [done, reported, process](FFMPEG::Outcome outcome) {
        if (*reported) return;
        *reported = true;
        process->deleteLater();
        Scheduler::shared().post([done, outcome] { done(outcome); });
    };
    QObject::connect(process, &QProcess::finished, process, [report](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0)
            report({FFMPEG::Outcome::Kind::ok, {}});
        else if (status != QProcess::NormalExit)
            report({FFMPEG::Outcome::Kind::failed, QStringLiteral("Video tool crashed")});
        else
            report({FFMPEG::Outcome::Kind::failed, QStringLiteral("Video tool failed with exit status %1").arg(code)});
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [report, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        report({FFMPEG::Outcome::Kind::notStarted, "Command Error: " + process->errorString()});
    });
    process->start();
}

// Free bytes on the file system of path (or of the nearest folder above it that exists).
qint64 freeSpace(const QString& path) {
    QString at = QFileInfo(path).absoluteFilePath();
    while (!at.isEmpty() && !QFileInfo::exists(at)) at = QFileInfo(at).absolutePath();
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(at).constData(), &st) != 0) return -1;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

// Below this a failed job is taken for a full disk rather than for the tool or the input.
constexpr qint64 kLowSpace = 16 * 1024 * 1024;

bool allPicturesFrom(const QString& folder, int first) {
    for (int i = first; i <= 24; ++i)
        if (!QFileInfo(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i))).isFile()) return false;
    return true;
}

// Writes the title frame's copies img<first> ... img24 that are not there yet.
void writeTitleCopies(const QString& folder, int first, const QByteArray& title) {
    for (int i = first; i <= 24; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i));
        if (QFileInfo::exists(path)) continue;
        QFile copy(path);
        if (copy.open(QIODevice::WriteOnly | QIODevice::Truncate) && copy.write(title) == title.size()) continue;
        copy.close();
        QFile::remove(path);  // a copy cut short by a full disk is written again at the next check
    }
}

// Waits (re-checking every 2 s on the main queue) until img<first> ... img24 are all there; a
// copy that could not be written (a full disk) is written again at each check.
void whenPicturesReady(const QString& folder, int first, const QByteArray& title, std::function<void()> go) {
    if (!title.isEmpty()) writeTitleCopies(folder, first, title);
    if (allPicturesFrom(folder, first)) {
        go();
        return;
    }
    Scheduler::shared().after(2000ms, [folder, first, title, go] { whenPicturesReady(folder, first, title, go); });
}

std::atomic<int>& compositions() {
    static std::atomic<int> n{0};
    return n;
}

}  // namespace

bool FFMPEG::replaceFile(const QString& target, const QString& replacement, QString* error) {
    // rename(2) swaps the file in one step: a failure leaves the old file as it was (removing the
    // old file first would lose both when the rename then fails).
    if (::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

int FFMPEG::compositionsInFlight() { return compositions().load(); }

QSize FFMPEG::videoPictureSize(const QSize& source, int width) {
    if (source.width() <= 0 || source.height() <= 0 || width <= 0) return {};
    const int w = std::max(2, width & ~1);
    const qint64 h = qint64(source.height()) * w / source.width();
    return QSize(w, std::max<qint64>(2, h & ~qint64(1)));
}

QImage FFMPEG::scaledForVideo(const QImage& picture, int width) {
    const QSize size = videoPictureSize(picture.size(), width);
    if (!size.isValid()) return {};
    return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QString FFMPEG::program() { return programPath(); }

void FFMPEG::runOnce(const QStringList& arguments, std::function<void(Outcome)> done) {
    const QString program = programPath();
    if (program.isEmpty()) {
        const Outcome missing{Outcome::Kind::missing,
                              "Video tool missing: " + Settings::ffmpegProgram() + " cannot be found"};
        Scheduler::shared().post([done, missing] { done(missing); });
        return;
    }
    // QProcess needs the event loop of the thread that owns it: start it on the main thread.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [program, arguments, done] { startProcess(program, arguments, done); },
                                  Qt::QueuedConnection);
        return;
    }
    startProcess(program, arguments, done);
}

void FFMPEG::run(const QStringList& arguments, std::function<void(bool)> done) {
    runOnce(arguments, [done](const Outcome& outcome) {
        if (outcome.kind == Outcome::Kind::ok)
            toolFault().cleared();
        else
            toolFault().met(outcome.text);
        done(outcome.kind == Outcome::Kind::ok);
    });
}

FFMPEG::Plan FFMPEG::plan(int pictures, bool hasTitle) {
    Plan p;
    p.frameRate = pictures < 16 ? QStringLiteral("1") : QStringLiteral("5");
    p.startNumber = !hasTitle ? 25 : (pictures < 16 ? 20 : 0);
    return p;
}

QString FFMPEG::videoLocation(const QString& folder) {
    QFileInfo fi(QDir::cleanPath(folder));
    return QDir(fi.absolutePath()).filePath(fi.fileName() + ".mp4");
}

QStringList FFMPEG::composeArguments(const QString& folder, const Plan& plan, const QString& output) {
    return {"-y",      "-framerate", plan.frameRate, "-start_number", QString::number(plan.startNumber),
            "-i",      QDir::cleanPath(folder) + "/img%0d.jpg",
            "-c:v",    "libx264",    "-crf",         "28",            output};
}

void FFMPEG::makeVideo(const QString& name, Completion completion, Upload upload) {
    const QString folder = QDir::cleanPath(sourceURL);
    const int pictures = countFiles("jpg", folder);
    if (pictures == 0) {
        Scheduler::shared().post([completion] {
            if (completion) completion(std::nullopt);
        });
        return;
    }

    // Counted until the video is handed to the upload list (or the composition failed), so that
    // the end of the exam waits for it.
    ++compositions();
    const QString titlePath = QDir(folder).filePath("TIME_STAMP.jpg");
    bool hasTitle = false;
    QByteArray titleBytes;
    if (QFile title(titlePath); title.open(QIODevice::ReadOnly)) {
        titleBytes = title.readAll();
        title.close();
        title.remove();
        hasTitle = true;
        const Plan p = plan(pictures, true);
        for (int i = p.startNumber; i <= 24; ++i) {
            QFile copy(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)));
            if (copy.open(QIODevice::WriteOnly | QIODevice::Truncate) && copy.write(titleBytes) == titleBytes.size())
                continue;
            copy.close();
            copy.remove();  // cut short (a full disk): written again while the composer waits
        }
    }
    const Plan p = plan(pictures, hasTitle);
    if (p.startNumber <= 24) {
        whenPicturesReady(folder, p.startNumber, titleBytes,
                          [folder, p, name, completion, upload] { compose(folder, p, name, completion, upload); });
    } else {
        compose(folder, p, name, completion, upload);
    }
}

void FFMPEG::compose(const QString& folder, const Plan& p, const QString& name, Completion completion,
                     Upload upload) {
    const QString output = videoLocation(folder);
    // The completion hears of the first failure at once (the end of the exam goes on with the
    // report); the composition itself is run again until it works, and its video is uploaded then.
    // A half-written video is removed after every failed run.
    auto told = std::make_shared<bool>(false);
    auto tell = [completion, told](std::optional<QString> video) {
        if (*told) return;
        *told = true;
        if (completion) completion(video);
    };
    runUntilDone(
        composeArguments(folder, p, output), folder,
        [folder, output, name, tell, upload](bool ok) {
            std::optional<QString> video;
            if (ok) {
                QDir dir(folder);
                if (!dir.removeRecursively())
                    stdoutLine("Error(remove tmp images folder): could not remove " + folder);
                video = output;
            } else {
                // The pictures stay for a later look; a half-written video is no evidence.
                QFile::remove(output);
                ZLOG("Video composition failed, pictures kept: " + folder);
            }
            tell(video);
            if (video && upload) {
                upload(*video);
            } else if (video) {
                ServerCalls::single(*video, name, [output](bool success) {
                    if (success) QFile::remove(output);
                });
            }
            --compositions();
        },
        0, [output, tell] {
            QFile::remove(output);
            tell(std::nullopt);
        });
}

FaultEpisode& FFMPEG::toolFault() {
    static FaultEpisode episode(QStringLiteral("Video tool works again"));
    return episode;
}

FaultEpisode& FFMPEG::diskFault() {
    static FaultEpisode episode(QStringLiteral("Evidence disk has room again"));
    return episode;
}

void FFMPEG::runJob(const QStringList& arguments, std::function<void(bool)> done) const {
    if (!evidence) {
        run(arguments, std::move(done));
        return;
    }
    ++compositions();
    runUntilDone(
        arguments, sourceURL,
        [done](bool ok) {
            if (done) done(ok);
            --compositions();
        },
        0);
}

void FFMPEG::runUntilDone(const QStringList& arguments, const QString& input, std::function<void(bool)> done,
                          int failedRuns, std::function<void()> onFailure) {
    runOnce(arguments, [arguments, input, done, failedRuns, onFailure](const Outcome& outcome) {
        if (outcome.kind == Outcome::Kind::ok) {
            toolFault().cleared();
            diskFault().cleared();
            done(true);
            return;
        }
        // Again later: while the tool is missing (it may be installed again; not counted), and
        // while it does not start, fails even its version query, or the disk has no room.
        auto again = [arguments, input, done, onFailure](int failed) {
            if (failed >= maxFailedRuns || !QFileInfo::exists(input)) {
                ZLOG(QStringLiteral("Video tool failed %1 times on %2; the job is given up").arg(failed).arg(input));
                done(false);
                return;
            }
            if (onFailure) onFailure();
            Scheduler::shared().after(retryInterval, [arguments, input, done, failed, onFailure] {
                runUntilDone(arguments, input, done, failed, onFailure);
            });
        };
        if (outcome.kind != Outcome::Kind::failed) {
            toolFault().met(outcome.text);
            again(failedRuns + (outcome.kind == Outcome::Kind::missing ? 0 : 1));
            return;
        }
        if (const qint64 room = freeSpace(input); room >= 0 && room < kLowSpace) {
            diskFault().met(QStringLiteral("Evidence disk full (%1 KiB free): videos wait for room").arg(room / 1024));
            again(failedRuns);
            return;
        }
        // The tool ran and failed: is it the tool, or this job's input?
        runOnce({"-version"}, [outcome, again, done, failedRuns](const Outcome& probe) {
            if (probe.kind != Outcome::Kind::ok) {
                toolFault().met(outcome.text);
                again(failedRuns + 1);
                return;
            }
            done(false);  // the tool works: this input cannot be made into anything
        });
    });
}

void FFMPEG::recompressJPEG(bool scrambledCopy, Completion completion) {
    const QString source = sourceURL;
    const QFileInfo info(source);
    const QString output = QDir(info.absolutePath()).filePath(freshName() + ".jpg");
    runJob({"-y", "-i", source, "-q:v", "10", output}, [source, output, scrambledCopy, completion](bool ok) {
        if (!ok) {
            QFile::remove(output);
            if (completion) completion(std::nullopt);
            return;
        }
        QString error;
        if (!FFMPEG::replaceFile(source, output, &error)) {
            ZLOG("[Error]Replace image:" + error);
            QFile::remove(output);
        }
        if (!scrambledCopy) {
            if (completion) completion(std::nullopt);
            return;
        }
        QFile picture(source);
        if (!picture.open(QIODevice::ReadOnly)) {
            ZLOG("error: " + picture.errorString());
            if (completion) completion(std::nullopt);
            return;
        }
        const QByteArray scrambled = Cryptography::scramble(picture.readAll());
        picture.close();
        // Each copy gets its own folder beside the picture's folder: pictures of different
        // monitors share their names (img24.jpg ...) and would otherwise overwrite each other.
        const QFileInfo pic(source);
        QDir above = pic.absoluteDir();
        above.cdUp();
        const QString jobFolder = above.filePath("scrambled-" + freshName());
        const QString copyPath = QDir(jobFolder).filePath(pic.fileName());
        QFile copy(copyPath);
        if (!QDir().mkpath(jobFolder) || !copy.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            copy.write(scrambled) != scrambled.size()) {
            ZLOG("error: " + copy.errorString());
            copy.close();
            QDir(jobFolder).removeRecursively();
            if (completion) completion(std::nullopt);
            return;
        }
        copy.close();
        if (completion) completion(copyPath);
    });
}

void FFMPEG::removeScrambledCopy(const QString& copy) {
    const QFileInfo info(copy);
    QFile::remove(copy);
    if (info.absoluteDir().dirName().startsWith("scrambled-")) QDir(info.absolutePath()).removeRecursively();
}

void FFMPEG::convertWav(Completion completion, std::function<void()> failed) {
    const QString source = sourceURL;
    const QFileInfo info(source);
    const QString output = QDir(info.absolutePath()).filePath(freshName() + ".wav");
    runJob({"-y", "-i", source, "-ar", "8000", "-ac", "1", "-c:a", "pcm_s16le", output},
        [source, output, completion, failed](bool ok) {
            if (!ok) {
                QFile::remove(output);
                if (failed) failed();
                return;  // the source stays as it was; the completion is not called
            }
            const QFileInfo src(source);
            const QString target = QDir(src.absolutePath()).filePath(src.completeBaseName() + ".wav");
            // Move the converted file into place first; the source goes only once that worked,
            // so a failure leaves the source where the completion says it is.
            QString error;
            if (!FFMPEG::replaceFile(target, output, &error)) {
                ZLOG("[Error]Replace image:" + error);
                QFile::remove(output);
                if (completion) completion(source);
                return;
            }
            if (src.absoluteFilePath() != QFileInfo(target).absoluteFilePath()) QFile::remove(source);
            if (completion) completion(target);
        });
}

void FFMPEG::overlay(const QString& second, int offsetY, int width, int height, Completion completion) {
    const QString source = sourceURL;
    const QString output = QDir(QFileInfo(second).absolutePath()).filePath("output-" + freshName() + ".jpeg");
    const QStringList args{"-y",
                           "-f",
                           "lavfi",
                           "-i",
                           QStringLiteral("color=c=black:s=%1x%2").arg(width).arg(height),
                           "-i",
                           second,
                           "-i",
                           source,
                           "-filter_complex",
                           QStringLiteral("[0:v][1:v]overlay=0:%1[color];[2:v]colorkey=0x000000:0.1:0.2[fg];"
                                          "[color][fg]overlay=0:shortest=1")
                               .arg(offsetY),
                           "-c:v",
                           "mjpeg",
                           "-q:v",
                           "2",
                           output};
    run(args, [source, second, output, completion](bool ok) {
        if (completion) completion(ok ? std::optional<QString>(output) : std::nullopt);
        QFile::remove(output);
        QFile::remove(second);
        QFile::remove(source);
    });
}

void FFMPEG::convertToMp3(const QString& name, Completion completion) {
    const QString source = sourceURL;
    const QString output =
        QDir(QFileInfo(source).absolutePath()).filePath(sanitizePathPiece(name) + ".mp3");
    run({"-y", "-i", source, "-c:v", "copy", "-c:a", "libmp3lame", "-q:a", "4", output},
        [output, completion](bool ok) {
            if (completion) completion(ok ? std::optional<QString>(output) : std::nullopt);
        });
}

void FFMPEG::convertToMp4(const QString& name, Completion completion) {
    const QString source = sourceURL;
    const QString output =
        QDir(QFileInfo(source).absolutePath()).filePath(sanitizePathPiece(name) + ".mp4");
    run({"-y", "-i", source, "-vcodec", "libx264", "-crf", "28", output}, [output, completion](bool ok) {
        if (completion) completion(ok ? std::optional<QString>(output) : std::nullopt);
    });
}

QString FFMPEG::streamPicturePath(const QString& folder, const QString& fileName) {
    static std::atomic<quint64> next{0};
    for (int tries = 0; tries < 1000; ++tries) {
        const QString sub = QDir(folder).filePath(QString::number(++next));
        if (QFileInfo::exists(sub)) continue;
        if (!QDir().mkpath(sub)) return {};
        return QDir(sub).filePath(fileName);
    }
    return {};
}

void FFMPEG::removeStreamPicture(const QString& path) {
    QFile::remove(path);
    QDir().rmdir(QFileInfo(path).absolutePath());
}

}  // namespace zelvan
