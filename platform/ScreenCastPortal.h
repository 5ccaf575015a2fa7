#pragma once
// Screen pictures in a Wayland session: the desktop portal's screen cast.
//
// The portal asks the student once (CreateSession, SelectSources for one monitor, Start) and
// hands out a PipeWire connection (OpenPipeWireRemote) on which the chosen monitor's frames
// arrive. The session lives as long as the process: later pictures come from the same stream,
// no dialog per picture. Where the portal can keep the consent (persist mode), the restore
// token it hands back is kept in memory and offered when the session has to be asked again,
// so that a second ask in the same run needs no new dialog.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace zelvan::platform {

// What a granted screen cast gives: the stream's PipeWire node on a connection of its own.
struct ScreenCastGrant {
    int pipeWireFd = -1;  // owned by whoever takes the grant
    quint32 nodeId = 0;
    QSize size;  // the monitor's size as the portal reports it (may be empty)
    QString restoreToken;
};

// One conversation with org.freedesktop.portal.ScreenCast, from CreateSession to
// OpenPipeWireRemote. Every answer arrives on the event loop; exactly one of the callbacks runs.
class ScreenCastPortal : public QObject {
    Q_OBJECT
public:
    using Granted = std::function<void(ScreenCastGrant)>;
    using Refused = std::function<void(const QString& reason)>;

    explicit ScreenCastPortal(QDBusConnection bus, QObject* parent = nullptr);
    ~ScreenCastPortal() override;

    // restoreToken: the token of an earlier grant in this run (empty: none). A conversation
    // still running is abandoned.
    void start(const QString& restoreToken, Granted granted, Refused refused);
    // Called when the portal closes a granted session (the student stopped sharing).
    void onClosed(std::function<void()> closed) { closed_ = std::move(closed); }
    // Closes the portal session, if one is open.
    void close();

    // The ScreenCast interface version the portal reported (0 before it answered).
    uint portalVersion() const { return version_; }

private slots:
    void requestAnswered(uint code, const QVariantMap& results, const QDBusMessage& message);
    void sessionClosed(const QVariantMap& details, const QDBusMessage& message);

private:
    using Step = std::function<void(const QVariantMap& results)>;
    // Calls a portal method that answers through a Request object, then runs next with the
    // results of a successful answer; any other outcome refuses.
    void request(const QString& method, QVariantList args, QVariantMap options, Step next);
    void listen(const QString& requestPath);
    void stopListening();
    void fail(const QString& reason);
    void askVersionThenCreate();
    void createSession();
    void selectSources();
    void startCast();
    void openRemote(quint32 nodeId, QSize size, QString token);
    QString nextToken();

    QDBusConnection bus_;
    Granted granted_;
    Refused refused_;
    std::function<void()> closed_;
    QString restoreToken_;
    QString sessionHandle_;
    QString listenedPath_;
    Step pendingStep_;
    uint version_ = 0;
    quint64 generation_ = 0;  // answers of an abandoned conversation are ignored
    bool running_ = false;
};

}  // namespace zelvan::platform
