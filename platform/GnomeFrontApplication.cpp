// The front application on GNOME: this application's GNOME Shell extension reports it.
#include "FrontApplication.h"
#include "GnomeShellExtension.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QObject>

namespace zelvan::platform {

namespace {

const QString objectPath = QStringLiteral("/app/zelvan/FrontWindow");
const QString interfaceName = QStringLiteral("app.zelvan.FrontWindow");

struct GnomeWindow {
    pid_t pid = 0;
    QString title;
};

}  // namespace

class GnomeFrontWindowWatch : public QObject {
    Q_OBJECT
public:
    QDBusConnection bus = QDBusConnection::sessionBus();
    QString service = QString::fromLatin1(gnomeFrontWindowService);
    QString owner;  // the extension's connection, when it is gnome-shell's own
    QString reason;
    std::optional<FrontApp> front;
    std::vector<GnomeWindow> windows;
    QDBusServiceWatcher watcher;
    QDBusPendingCallWatcher* pendingWindows = nullptr;

    GnomeFrontWindowWatch() {
        if (!bus.isConnected()) {
            reason = QStringLiteral("No session bus.");
            return;
        }
        watcher.setConnection(bus);
        watcher.addWatchedService(service);
        watcher.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
        connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { attach(); });
        // The sender is checked in focusChanged: a signal of another connection is not believed.
        bus.connect(QString(), objectPath, interfaceName, QStringLiteral("FocusChanged"), this,
                    SLOT(focusChanged(QDBusMessage)));
        attach();
    }

    ~GnomeFrontWindowWatch() override {
        if (bus.isConnected())
            bus.disconnect(QString(), objectPath, interfaceName, QStringLiteral("FocusChanged"), this,
                           SLOT(focusChanged(QDBusMessage)));
    }

    // Finds the extension and reads its state once. The answer of a bus name that is not
    // gnome-shell's own connection is not believed: any program could own the name first.
    void attach() {
        owner.clear();
        front.reset();
        windows.clear();
        const QDBusReply<QString> extension = bus.interface()->serviceOwner(service);
        const QDBusReply<QString> shell = bus.interface()->serviceOwner(QStringLiteral("org.gnome.Shell"));
        if (!extension.isValid()) {
            reason = gnomeExtensionStatus().detail;
            if (reason.isEmpty())
                reason =
                    QStringLiteral("The GNOME Shell extension %1 is not running.").arg(gnomeExtensionUuid);
            reason += QStringLiteral(" Only focus losses are noticed.");
            return;
        }
        if (!shell.isValid() || shell.value() != extension.value()) {
            reason = QStringLiteral("%1 is owned by a program other than gnome-shell.").arg(service);
            return;
        }
        owner = extension.value();
        reason.clear();
        QDBusMessage call =
            QDBusMessage::createMethodCall(owner, objectPath, interfaceName, QStringLiteral("GetFocus"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 3)
            setFront(reply.arguments()[0].toString(), reply.arguments()[2].toUInt());
        refreshWindows();
    }

    void setFront(const QString& appId, uint pid) {
        if (pid == 0) front.reset();
        else front = identify(processFacts(pid_t(pid), appId));
    }

    // The titles of every window, read without waiting: the answer arrives through the event loop.
    void refreshWindows() {
        if (owner.isEmpty() || pendingWindows) return;
        const QDBusMessage call =
            QDBusMessage::createMethodCall(owner, objectPath, interfaceName, QStringLiteral("GetWindows"));
        pendingWindows = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
        connect(pendingWindows, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            const QDBusMessage reply = w->reply();
            w->deleteLater();
            pendingWindows = nullptr;
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
            std::vector<GnomeWindow> list;
            const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
            arg.beginArray();
            while (!arg.atEnd()) {
                GnomeWindow window;
                uint pid = 0;
                arg.beginStructure();
                arg >> pid >> window.title;
                arg.endStructure();
                window.pid = pid_t(pid);
                list.push_back(window);
            }
            arg.endArray();
            windows = std::move(list);
        });
    }

public slots:
    void focusChanged(const QDBusMessage& message) {
        if (owner.isEmpty() || message.service() != owner || message.arguments().size() != 3) return;
        setFront(message.arguments()[0].toString(), message.arguments()[2].toUInt());
        refreshWindows();
    }
};

struct GnomeFrontApplicationSource::Impl {
    GnomeFrontWindowWatch watch;
};

GnomeFrontApplicationSource::GnomeFrontApplicationSource() : d(std::make_unique<Impl>()) {}

GnomeFrontApplicationSource::~GnomeFrontApplicationSource() = default;

QString GnomeFrontApplicationSource::unavailableReason() const { return d->watch.reason; }

std::optional<FrontApp> GnomeFrontApplicationSource::frontApplication() {
    if (!unavailableReason().isEmpty()) return std::nullopt;
    return d->watch.front;
}

std::optional<QStringList> GnomeFrontApplicationSource::windowNames(pid_t pid, QString* error) {
    if (const QString why = unavailableReason(); !why.isEmpty()) {
        if (error) *error = why;
        return std::nullopt;
    }
    // Titles change without a change of focus: the next call sees the newer list.
    d->watch.refreshWindows();
    QStringList names;
    for (const GnomeWindow& w : d->watch.windows)
        if (w.pid == pid && !w.title.isEmpty()) names << w.title;
    return names;
}

}  // namespace zelvan::platform

#include "GnomeFrontApplication.moc"
