// A desktop portal for the screen-cast tests: answers org.freedesktop.portal.ScreenCast on the
// session bus it is started on, the way the desktop's portal does (answers through Request
// objects, sent before the method's own reply), and prints each call it receives.
//
//   zelvan_portal_stand_in [--version N] [--answer grant|decline|refuse] [--node ID]
//                          [--pipewire SOCKET]
//
// --answer says what the student does in the consent dialog of Start. A restore token handed
// out earlier skips the dialog ("CONSENT restored"). The line "close" on standard input closes
// the open session from the portal's side.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The portal's object path; the paths of its request and session objects are built beneath it.
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Marshalled as a D-Bus structure of two ints, the stream's width and height.
struct StreamSize {
    int width = 0;
    int height = 0;
};
// Marshalled as a node id followed by a string-keyed map of variants, one entry of the streams
// list in Start's results.
struct StreamEntry {
    uint node = 0;
    QVariantMap properties;
};

// Flushed at once, so a test reading the pipe sees each line as soon as it is said.
void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

// Lets the two types travel in a QVariant; main registers them with D-Bus before the bus is used.
Q_DECLARE_METATYPE(StreamSize)
Q_DECLARE_METATYPE(StreamEntry)

QDBusArgument& operator<<(QDBusArgument& arg, const StreamSize& size) {
    arg.beginStructure();
    arg << size.width << size.height;
    arg.endStructure();
    return arg;
}
// Reads fields in the same order the matching operator<< writes them, width before height.
const QDBusArgument& operator>>(const QDBusArgument& arg, StreamSize& size) {
    arg.beginStructure();
    arg >> size.width >> size.height;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const StreamEntry& entry) {
    arg.beginStructure();
    arg << entry.node << entry.properties;
    arg.endStructure();
    return arg;
}
// Node id first, then the properties map, mirroring the operator<< above.
const QDBusArgument& operator>>(const QDBusArgument& arg, StreamEntry& entry) {
    arg.beginStructure();
    arg >> entry.node >> entry.properties;
    arg.endStructure();
    return arg;
}

// Exported at each session path; Close only reports the call and leaves the object registered.
class Session : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")
public slots:
    void Close() { say(QStringLiteral("CALL Close")); }
};

class ScreenCast : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint version READ version)
    Q_PROPERTY(uint AvailableSourceTypes READ sourceTypes)
public:
    // Restore tokens are only handed out at version 4 or above.
    uint versionNumber = 4;
    QString answer = QStringLiteral("grant");
    uint node = 0;
    QString pipewireSocket;
    // Every token handed out during this run; Start skips the consent dialog only for a token
    // found here.
    QStringList tokensGiven;
    // The one open session; a new CreateSession replaces it and closeSession clears it.
    QString sessionPath;

    uint version() const { return versionNumber; }
    // Both portal source types, monitor (1) and window (2).
    uint sourceTypes() const { return 1 | 2; }

    // Closes from the portal's side: emits Closed on the session, removes its object and prints
    // CLOSED.
    void closeSession() {
        // No open session: no signal is sent and nothing is printed.
        if (sessionPath.isEmpty()) return;
        QDBusMessage closed = QDBusMessage::createSignal(
            sessionPath, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
        closed << QVariantMap();
        QDBusConnection::sessionBus().send(closed);
        QDBusConnection::sessionBus().unregisterObject(sessionPath);
        sessionPath.clear();
        say(QStringLiteral("CLOSED"));
    }

public slots:
    // The path joins the caller and its token: a caller ":1.42" with session_handle_token "s1"
    // gets .../session/1_42/s1.
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message) {
        say(QStringLiteral("CALL CreateSession"));
        sessionPath = kPath + QStringLiteral("/session/") + sender(message) + QLatin1Char('/') +
                      options.value(QStringLiteral("session_handle_token")).toString();
        QDBusConnection::sessionBus().registerObject(sessionPath, new Session,
                                                     QDBusConnection::ExportAllSlots);
        return answerThroughRequest(message, options, 0, {{QStringLiteral("session_handle"), sessionPath}});
    }

    QDBusObjectPath SelectSources(const QDBusObjectPath& session, const QVariantMap& options,
                                  const QDBusMessage& message) {
        // Remembered for the next Start; a later SelectSources overwrites both values.
        restoreToken_ = options.value(QStringLiteral("restore_token")).toString();
        // The mere presence of persist_mode counts, whatever its value.
        persist_ = options.contains(QStringLiteral("persist_mode"));
        // session= says whether the caller passed the open session's path; options that are absent
        // print as "-".
        say(QStringLiteral(
                "CALL SelectSources session=%1 types=%2 multiple=%3 persist_mode=%4 restore_token=%5")
                .arg(session.path() == sessionPath ? "ours" : "other")
                .arg(options.value(QStringLiteral("types")).toUInt())
                .arg(options.value(QStringLiteral("multiple")).toBool() ? "true" : "false")
                .arg(persist_ ? options.value(QStringLiteral("persist_mode")).toString()
                              : QStringLiteral("-"))
                .arg(restoreToken_.isEmpty() ? QStringLiteral("-") : restoreToken_));
        return answerThroughRequest(message, options, 0, {});
    }

    QDBusObjectPath Start(const QDBusObjectPath&, const QString&, const QVariantMap& options,
                          const QDBusMessage& message) {
        // A token counts only if this process handed it out earlier; an unknown token leads to the
        // dialog.
        const bool restored = !restoreToken_.isEmpty() && tokensGiven.contains(restoreToken_);
        say(QStringLiteral("CALL Start"));
        say(restored ? QStringLiteral("CONSENT restored") : QStringLiteral("CONSENT asked"));
        // "decline" answers with code 1; any other answer that is not "grant" gives code 2;
        // neither gives streams.
        if (!restored && answer != QLatin1String("grant"))
            return answerThroughRequest(message, options, answer == QLatin1String("decline") ? 1 : 2, {});
        StreamEntry entry;
        entry.node = node;
        // The size matches the 64 by 48 frames the video peer offers.
        entry.properties.insert(QStringLiteral("size"), QVariant::fromValue(StreamSize{64, 48}));
        entry.properties.insert(QStringLiteral("source_type"), 1u);
        QVariantMap results{{QStringLiteral("streams"), QVariant::fromValue(QList<StreamEntry>{entry})}};
        // Only when the caller asked to persist; tokens are numbered in order, restore-1,
        // restore-2 and so on.
        if (persist_ && versionNumber >= 4) {
            const QString token = QStringLiteral("restore-%1").arg(tokensGiven.size() + 1);
            tokensGiven << token;
            results.insert(QStringLiteral("restore_token"), token);
            results.insert(QStringLiteral("persist_mode"), 1u);
        }
        return answerThroughRequest(message, options, 0, results);
    }

    // Connects a new Unix socket to the path given by --pipewire and hands it to the caller; a
    // failed connect is reported but the descriptor is still returned.
    QDBusUnixFileDescriptor OpenPipeWireRemote(const QDBusObjectPath&, const QVariantMap&) {
        say(QStringLiteral("CALL OpenPipeWireRemote"));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = pipewireSocket.toLocal8Bit();
        // A path longer than sun_path is cut off to fit.
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.constData());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            say(QStringLiteral("PIPEWIRE unreachable"));
        // The descriptor object keeps its own duplicate, so the local descriptor can be closed
        // before returning.
        QDBusUnixFileDescriptor result(fd);
        ::close(fd);
        return result;
    }

private:
    // The caller's unique name without its leading colon and with dots turned to underscores:
    // ":1.42" becomes "1_42".
    static QString sender(const QDBusMessage& message) {
        return message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    }

    // The portal answers on the request object named by the caller's token; like the real
    // one, the answer may reach the caller before the method's reply does.
    QDBusObjectPath answerThroughRequest(const QDBusMessage& message, const QVariantMap& options, uint code,
                                         const QVariantMap& results) {
        // The request path is built from the caller and its handle_token, where the caller listens
        // for Response.
        const QString path = kPath + QStringLiteral("/request/") + sender(message) + QLatin1Char('/') +
                             options.value(QStringLiteral("handle_token")).toString();
        QDBusMessage response = QDBusMessage::createSignal(
            path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << code << results;
        // With the reply delayed, Qt sends nothing for the return value; the reply goes out by
        // hand after the Response signal, so the signal is queued first.
        message.setDelayedReply(true);
        QDBusConnection::sessionBus().send(response);
        QDBusConnection::sessionBus().send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        // Ignored by Qt because the reply was already sent above.
        return QDBusObjectPath(path);
    }

    QString restoreToken_;
    bool persist_ = false;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Registration must come before any call carries these types.
    qDBusRegisterMetaType<StreamSize>();
    qDBusRegisterMetaType<StreamEntry>();
    qDBusRegisterMetaType<QList<StreamEntry>>();
    ScreenCast cast;
    const QStringList args = app.arguments();
    // Arguments are read in pairs; an unknown flag is skipped together with its value, and a last
    // argument without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--version")) cast.versionNumber = args[i + 1].toUInt();
        else if (args[i] == QLatin1String("--answer")) cast.answer = args[i + 1];
        else if (args[i] == QLatin1String("--node")) cast.node = args[i + 1].toUInt();
        else if (args[i] == QLatin1String("--pipewire")) cast.pipewireSocket = args[i + 1];
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the service name is claimed; either failing prints FAILED
    // with the bus's error and exits with 1.
    if (!bus.registerObject(kPath, &cast,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        say(QStringLiteral("FAILED ") + bus.lastError().message());
        return 1;
    }
    // Watches standard input for the "close" command.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        // Reads at most 63 bytes at a time, leaving a zero at the end; the text is trimmed before
        // comparing, so "close\n" matches.
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof(line) - 1);
        // End of input or a read error disables the notifier, so a closed standard input does not
        // keep firing it.
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(line, int(n)).trimmed() == "close") cast.closeSession();
    });
    // Started by a bus of a test (activation), it ends with that bus: nothing else ends it.
    QTimer busWatch;
    // Checks every second whether the session bus is still connected and quits once it is gone.
    QObject::connect(&busWatch, &QTimer::timeout, [&] {
        if (!QDBusConnection::sessionBus().isConnected()) app.quit();
    });
    busWatch.start(1000);
    // Printed only after the object and the service name are both registered.
    say(QStringLiteral("READY"));
    return app.exec();
}

#include "PortalStandIn.moc"
