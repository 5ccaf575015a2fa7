/*
 * Starts a pulseaudio process on a generated startup script inside a temporary folder, waits until
 * its socket and the microphone FIFO exist, then points PULSE_SERVER at it. The destructor stops
 * any feeder and the daemon and puts PULSE_SERVER back as it was. feed() runs ffmpeg writing raw
 * samples into the microphone FIFO, replacing any earlier feeder. Setup problems are kept in
 * failure_ instead of thrown, so each cleanup step checks its own member first.
 */
#include "PulseDaemon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cstdlib>
#include <signal.h>

namespace zelvan::test {

PulseDaemon::PulseDaemon() {
    if (!dir_.isValid()) {
        failure_ = "no temporary folder";
        return;
    }
    const QString runtime = dir_.filePath("runtime");
    const QString home = dir_.filePath("home");
    QDir().mkpath(runtime);
    QDir().mkpath(home);
    // Owner-only access (0700) on the runtime folder.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = dir_.filePath("native");
    QFile config(dir_.filePath("test.pa"));
    config.open(QIODevice::WriteOnly);
    config.write(
        QString("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                "load-module module-null-sink sink_name=zelvan_null\n"
                "load-module module-pipe-source source_name=zelvan_mic file=%2 format=s16le rate=8000 "
                "channels=1 source_properties=device.description=Test_Microphone\n"
                "load-module module-pipe-source source_name=zelvan_line file=%3 format=s16le rate=8000 "
                "channels=1 source_properties=device.description=Line_In\n"
                "set-default-source zelvan_mic\n")
            .arg(socket, micFifo(), lineFifo())
            .toUtf8());
    config.close();

    daemon_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", runtime);
    // Without the session bus address and DISPLAY, the daemon cannot reach the desktop's bus or X
    // server.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    daemon_->setProcessEnvironment(env);
    daemon_->setProcessChannelMode(QProcess::MergedChannels);
    daemon_->setStandardOutputFile(dir_.filePath("daemon.log"));
    daemon_->start("pulseaudio", {"--system=false", "--daemonize=no", "-n", "--file=" + config.fileName(),
                                  "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr"});
    if (!daemon_->waitForStarted(5000)) {
        failure_ = "pulseaudio cannot start (is it installed?)";
        // Reset so the destructor does not try to stop a process that never ran.
        daemon_.reset();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    // Both paths appear only once the daemon has loaded the native protocol and the microphone
    // pipe source from the script.
    while (!QFileInfo::exists(socket) || !QFileInfo::exists(micFifo())) {
        // A generous limit: a loaded machine can take long to start the daemon.
        if (clock.elapsed() > 60000 || daemon_->state() == QProcess::NotRunning) {
            QFile log(dir_.filePath("daemon.log"));
            log.open(QIODevice::ReadOnly);
            failure_ = "pulseaudio did not come up: " + QString::fromUtf8(log.readAll().right(400));
            // daemon_ stays set so the destructor stops it; server_ stays empty so PULSE_SERVER is
            // left untouched.
            return;
        }
        QThread::msleep(20);
    }
    server_ = "unix:" + socket;
    // qgetenv gives empty bytes both when the variable is unset and when it is empty, so the unset
    // case is recorded separately.
    hadServer_ = std::getenv("PULSE_SERVER") != nullptr;
    oldServer_ = qgetenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", server_.toUtf8().constData(), 1);
}

PulseDaemon::~PulseDaemon() {
    stopFeeding();
    if (daemon_) {
        daemon_->terminate();
        // terminate() asks politely; kill() follows only if the daemon is still up after 5 s.
        if (!daemon_->waitForFinished(5000))
            daemon_->kill();
        daemon_->waitForFinished(2000);
    }
    // server_ is set only after PULSE_SERVER was changed, so only then is there something to
    // restore.
    if (!server_.isEmpty()) {
        if (hadServer_)
            ::setenv("PULSE_SERVER", oldServer_.constData(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }
}

void PulseDaemon::feed(const QString& file, double gain) {
    stopFeeding();
    feeder_ = std::make_unique<QProcess>();
    feeder_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    feeder_->setStandardOutputFile(QProcess::nullDevice());
    // The output format matches the pipe source (s16le, 8000 Hz, mono); volume multiplies each
    // sample by gain, so 0.5 halves the amplitude.
    feeder_->start("ffmpeg", {"-nostdin", "-loglevel", "error", "-re", "-i", file, "-af",
                              QString("volume=%1").arg(gain), "-ac", "1", "-ar", "8000", "-f", "s16le", "-y",
                              micFifo()});
    // The result is not checked: if ffmpeg cannot start, feeding() simply reports false.
    feeder_->waitForStarted(5000);
}

void PulseDaemon::stopFeeding() {
    if (!feeder_)
        return;
    if (feeder_->state() != QProcess::NotRunning) {
        feeder_->kill();
        feeder_->waitForFinished(3000);
    }
    feeder_.reset();
}

bool PulseDaemon::feeding() const {
    // Turns false once ffmpeg reaches the end of the file and exits.
    return feeder_ && feeder_->state() != QProcess::NotRunning;
}

} // namespace zelvan::test
