// The front application on sway and other wlroots desktops.
#include "FrontApplication.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>

namespace zelvan::platform {

namespace {

// One request to sway's IPC socket ("i3-ipc", payload length, type, payload) and its reply's
// payload. Bounded in time: the socket is local and sway answers at once, so a slow answer is an
// error rather than a wait on the caller's thread.
std::optional<QByteArray> swayRequest(const QString& socketPath, std::uint32_t type, QString* error) {
    const auto fail = [&](const QString& why) -> std::optional<QByteArray> {
        if (error) *error = why;
        return std::nullopt;
    };
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un addr{};
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof addr.sun_path)
        return fail(QStringLiteral("No sway IPC socket."));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(QStringLiteral("sway IPC: no socket."));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return fail(
            QStringLiteral("sway IPC: cannot connect: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));

    constexpr int timeoutMs = 500;
    const auto wait = [&](short events) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, timeoutMs) == 1 && !(p.revents & (POLLERR | POLLNVAL));
    };
    QByteArray request("i3-ipc");
    const std::uint32_t header[2] = {0, type};
    request.append(reinterpret_cast<const char*>(header), sizeof header);
    for (qsizetype sent = 0; sent < request.size();) {
        if (!wait(POLLOUT)) return fail(QStringLiteral("sway IPC: the request could not be sent."));
        const ssize_t n =
            ::send(fd, request.constData() + sent, std::size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(QStringLiteral("sway IPC: the request could not be sent."));
        if (n > 0) sent += n;
    }
    QByteArray reply;
    qsizetype wanted = 14;
    bool haveHeader = false;
    while (reply.size() < wanted) {
        if (!wait(POLLIN)) return fail(QStringLiteral("sway IPC: no answer."));
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return fail(QStringLiteral("sway IPC: the answer was cut off."));
        if (n > 0) reply.append(buffer, n);
        if (!haveHeader && reply.size() >= 14) {
            if (!reply.startsWith("i3-ipc")) return fail(QStringLiteral("sway IPC: not an IPC answer."));
            std::uint32_t length;
            std::memcpy(&length, reply.constData() + 6, 4);
            if (length > (64u << 20)) return fail(QStringLiteral("sway IPC: the answer is too long."));
            wanted = 14 + qsizetype(length);
            haveHeader = true;
        }
    }
    return reply.mid(14, wanted - 14);
}

struct SwayView {
    pid_t pid = 0;
    QString appId;  // app_id of a Wayland client, the X11 class of an Xwayland one
    QString title;
    bool focused = false;
};

// Every view (window) of sway's tree, in tree order.
std::optional<std::vector<SwayView>> swayViews(const QString& socketPath, QString* error) {
    constexpr std::uint32_t getTree = 4;
    const std::optional<QByteArray> payload = swayRequest(socketPath, getTree, error);
    if (!payload) return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(*payload, &parseError);
    if (!doc.isObject()) {
        if (error) *error = QStringLiteral("sway IPC: the tree is not JSON: ") + parseError.errorString();
        return std::nullopt;
    }
    std::vector<SwayView> views;
    const std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
        const QString type = node.value(QLatin1String("type")).toString();
        if ((type == QLatin1String("con") || type == QLatin1String("floating_con")) &&
            node.contains(QLatin1String("pid"))) {
            SwayView view;
            view.pid = pid_t(node.value(QLatin1String("pid")).toInteger());
            view.appId = node.value(QLatin1String("app_id")).toString();
            if (view.appId.isEmpty())
                view.appId = node.value(QLatin1String("window_properties"))
                                 .toObject()
                                 .value(QLatin1String("class"))
                                 .toString();
            view.title = node.value(QLatin1String("name")).toString();
            view.focused = node.value(QLatin1String("focused")).toBool();
            if (view.pid > 0) views.push_back(view);
        }
        for (const char* key : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : node.value(QLatin1String(key)).toArray()) walk(child.toObject());
    };
    walk(doc.object());
    return views;
}

}  // namespace

struct SwayFrontApplicationSource::Impl {
    struct Toplevel {
        Impl* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        // As of the last done event, and as announced since.
        QString title, appId, pendingTitle, pendingAppId;
        bool activated = false, pendingActivated = false;
    };

    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    std::vector<std::unique_ptr<Toplevel>> toplevels;
    QString swaySocket;
    QString reason;

    ~Impl() {
        for (auto& t : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
        if (manager) zwlr_foreign_toplevel_manager_v1_destroy(manager);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    bool connected() const { return display && wl_display_get_error(display) == 0; }

    // Reads and handles the events that have arrived, without waiting.
    void pump() {
        if (!connected()) return;
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) wl_display_read_events(display);
        else wl_display_cancel_read(display);
        wl_display_dispatch_pending(display);
    }

    const Toplevel* activeToplevel() const {
        for (const auto& t : toplevels)
            if (t->activated) return t.get();
        return nullptr;
    }

    static void onTitle(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        static_cast<Toplevel*>(data)->pendingTitle = QString::fromUtf8(title);
    }
    static void onAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        static_cast<Toplevel*>(data)->pendingAppId = QString::fromUtf8(appId);
    }
    static void onOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        t->pendingActivated = false;
        const auto* entries = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            if (entries[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pendingActivated = true;
    }
    static void onDone(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* t = static_cast<Toplevel*>(data);
        t->title = t->pendingTitle;
        t->appId = t->pendingAppId;
        t->activated = t->pendingActivated;
    }
    static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* t = static_cast<Toplevel*>(data);
        Impl* self = t->owner;
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        std::erase_if(self->toplevels, [t](const auto& p) { return p.get() == t; });
    }
    static void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener toplevelListener{
        onTitle, onAppId, onOutputEnter, onOutputLeave, onState, onDone, onClosed, onParent};

    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                           zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Impl*>(data);
        auto t = std::make_unique<Toplevel>();
        t->owner = self;
        t->handle = handle;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelListener, t.get());
        self->toplevels.push_back(std::move(t));
    }
    static void onFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<Impl*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->manager = nullptr;
    }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener{onToplevel, onFinished};

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        if (self->manager || std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0)
            return;
        self->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                             std::min<std::uint32_t>(version, 3)));
        zwlr_foreign_toplevel_manager_v1_add_listener(self->manager, &managerListener, self);
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener{onGlobal, onGlobalRemove};
};

SwayFrontApplicationSource::SwayFrontApplicationSource(const QString& waylandDisplay,
                                                       const QString& swaySocket)
    : d(std::make_unique<Impl>()) {
    d->swaySocket = swaySocket.isEmpty() ? qEnvironmentVariable("SWAYSOCK") : swaySocket;
    const QByteArray name = waylandDisplay.toLocal8Bit();
    d->display = wl_display_connect(name.isEmpty() ? nullptr : name.constData());
    if (d->display) {
        d->registry = wl_display_get_registry(d->display);
        wl_registry_add_listener(d->registry, &Impl::registryListener, d.get());
        // Two round trips: the globals, then the toplevels that exist already.
        wl_display_roundtrip(d->display);
        if (d->manager) wl_display_roundtrip(d->display);
    }
    if (!d->manager && d->swaySocket.isEmpty())
        d->reason =
            d->display
                ? QStringLiteral("The desktop offers neither the foreign-toplevel protocol nor sway IPC.")
                : QStringLiteral("No Wayland connection, and no sway IPC socket.");
}

SwayFrontApplicationSource::~SwayFrontApplicationSource() = default;

bool SwayFrontApplicationSource::hasToplevelProtocol() const { return d->manager != nullptr; }

QString SwayFrontApplicationSource::unavailableReason() const {
    if (!d->reason.isEmpty()) return d->reason;
    if (d->manager && !d->connected() && d->swaySocket.isEmpty())
        return QStringLiteral("The Wayland connection was lost.");
    return {};
}

std::optional<FrontApp> SwayFrontApplicationSource::frontApplication() {
    if (!unavailableReason().isEmpty()) return std::nullopt;
    d->pump();
    QString error;
    if (d->manager && d->connected()) {
        const Impl::Toplevel* active = d->activeToplevel();
        if (!active) return std::nullopt;
        pid_t pid = 0;
        if (!d->swaySocket.isEmpty()) {
            if (const auto views = swayViews(d->swaySocket, &error)) {
                // The focused view when it is this toplevel, else the first of the same app_id and title.
                for (const SwayView& v : *views)
                    if (v.focused && v.appId == active->appId && v.title == active->title) pid = v.pid;
                for (const SwayView& v : *views)
                    if (!pid && v.appId == active->appId && v.title == active->title) pid = v.pid;
            }
        }
        if (pid > 0) return identify(processFacts(pid, active->appId));
        ProcessFacts facts;
        facts.wmClass = active->appId;
        return identify(facts);
    }
    // IPC alone.
    const auto views = swayViews(d->swaySocket, &error);
    if (!views) return std::nullopt;
    for (const SwayView& v : *views)
        if (v.focused) return identify(processFacts(v.pid, v.appId));
    return std::nullopt;
}

std::optional<QStringList> SwayFrontApplicationSource::windowNames(pid_t pid, QString* error) {
    if (const QString why = unavailableReason(); !why.isEmpty()) {
        if (error) *error = why;
        return std::nullopt;
    }
    d->pump();
    QStringList names;
    if (!d->swaySocket.isEmpty()) {
        const auto views = swayViews(d->swaySocket, error);
        if (!views) return std::nullopt;
        for (const SwayView& v : *views)
            if (v.pid == pid && !v.title.isEmpty()) names << v.title;
        return names;
    }
    // No processes without IPC: the toplevels of the front app_id stand for the front process.
    const Impl::Toplevel* active = d->activeToplevel();
    if (pid != 0 || !active) {
        if (error) *error = QStringLiteral("The desktop does not tell which process a window belongs to.");
        return std::nullopt;
    }
    for (const auto& t : d->toplevels)
        if (t->appId == active->appId && !t->title.isEmpty()) names << t->title;
    return names;
}

}  // namespace zelvan::platform
