#include "FrontApplication.h"
#include "X11Display.h"

#include "ProcessCapture.h"
#include "ScreenGrabber.h"
#include "core/Logger.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <cstdlib>
#include <cstring>
#include <xcb/res.h>
#include <xcb/xcb.h>

namespace zelvan::platform {

FrontApp identify(const ProcessFacts& f) {
    FrontApp app;
    app.pid = f.pid;
    if (!f.flatpakId.isEmpty()) {
        app.bundleIdentifier = f.flatpakId;
    } else if (!f.snapName.isEmpty()) {
        app.bundleIdentifier = f.snapName;
    } else if (f.launchedPidMatches && !f.launchedDesktopFile.isEmpty()) {
        QString id = QFileInfo(f.launchedDesktopFile).fileName();
        if (id.endsWith(QLatin1String(".desktop")))
            id.chop(8);
        app.bundleIdentifier = id;
    } else if (!f.wmClass.isEmpty()) {
        app.bundleIdentifier = f.wmClass;
    } else {
        app.bundleIdentifier = f.exeName;
    }
    if (!f.desktopEntryName.isEmpty())
        app.localizedName = f.desktopEntryName;
    else if (!f.wmClass.isEmpty())
        app.localizedName = f.wmClass;
    else
        app.localizedName = f.exeName;
    return app;
}

QString desktopEntryName(const QString& desktopFile) {
    QFile file(desktopFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString lang = QLocale().name();             // "de_DE"
    const QString shortLang = lang.section('_', 0, 0); // "de"
    QString plain, localized, localizedShort;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith('[')) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const int eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Name"))
            plain = value;
        else if (key == QStringLiteral("Name[%1]").arg(lang))
            localized = value;
        else if (key == QStringLiteral("Name[%1]").arg(shortLang))
            localizedShort = value;
    }
    if (!localized.isEmpty())
        return localized;
    if (!localizedShort.isEmpty())
        return localizedShort;
    return plain;
}

namespace {

QByteArray readProcFile(pid_t pid, const char* name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString environValue(const QByteArray& environ, const QByteArray& key) {
    const QByteArray prefix = key + '=';
    for (const QByteArray& entry : environ.split('\0'))
        if (entry.startsWith(prefix))
            return QString::fromLocal8Bit(entry.mid(prefix.size()));
    return {};
}

QString flatpakId(pid_t pid) {
    const QByteArray info = readProcFile(pid, "root/.flatpak-info");
    bool inApp = false;
    for (const QByteArray& raw : info.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inApp = line == "[Application]";
        else if (inApp && line.startsWith("name="))
            return QString::fromUtf8(line.mid(5));
    }
    return {};
}

// The desktop entry of an application id in the XDG data folders (Flatpak exports included).
QString findDesktopFile(const QString& fileName) {
    QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    dirs << QDir::homePath() + QStringLiteral("/.local/share/flatpak/exports/share")
         << QStringLiteral("/var/lib/flatpak/exports/share");
    for (const QString& dir : dirs) {
        const QString path = dir + QStringLiteral("/applications/") + fileName;
        if (QFileInfo::exists(path))
            return path;
    }
    const QString snap = QStringLiteral("/var/lib/snapd/desktop/applications/") + fileName;
    return QFileInfo::exists(snap) ? snap : QString();
}

} // namespace

ProcessFacts processFacts(pid_t pid, const QString& wmClass) {
    ProcessFacts f;
    f.pid = pid;
    f.wmClass = wmClass;
    f.exeName =
        ProcessCapture::exeBaseName(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget());
    if (f.exeName.isEmpty())
        f.exeName = QString::fromLocal8Bit(readProcFile(pid, "comm")).trimmed();
    f.flatpakId = flatpakId(pid);
    const QByteArray environ = readProcFile(pid, "environ");
    f.snapName = environValue(environ, "SNAP_NAME");
    f.launchedDesktopFile = environValue(environ, "GIO_LAUNCHED_DESKTOP_FILE");
    f.launchedPidMatches = environValue(environ, "GIO_LAUNCHED_DESKTOP_FILE_PID") == QString::number(pid);

    QString entry;
    if (!f.flatpakId.isEmpty())
        entry = findDesktopFile(f.flatpakId + QStringLiteral(".desktop"));
    else if (!f.snapName.isEmpty())
        entry = findDesktopFile(f.snapName + '_' + f.snapName + QStringLiteral(".desktop"));
    else if (f.launchedPidMatches)
        entry = f.launchedDesktopFile;
    if (!entry.isEmpty())
        f.desktopEntryName = desktopEntryName(entry);
    return f;
}

struct X11FrontApplicationSource::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    QString reason;
    xcb_atom_t activeWindow = 0, wmPid = 0, clientList = 0, netWmName = 0, utf8 = 0;
    bool xres = false;

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            conn, xcb_intern_atom(conn, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    // The raw value of a property, empty when absent.
    QByteArray property(xcb_window_t window, xcb_atom_t prop, xcb_atom_t type,
                        std::uint32_t maxWords = 1 << 16) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, prop, type, 0, maxWords), nullptr);
        if (!r)
            return {};
        QByteArray value(static_cast<const char*>(xcb_get_property_value(r)),
                         xcb_get_property_value_length(r));
        std::free(r);
        return value;
    }

    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t prop, xcb_atom_t type) {
        const QByteArray v = property(window, prop, type, 1);
        if (v.size() < 4)
            return std::nullopt;
        std::uint32_t out;
        std::memcpy(&out, v.constData(), 4);
        return out;
    }

    QString title(xcb_window_t window) {
        QByteArray name = property(window, netWmName, utf8);
        if (!name.isEmpty())
            return QString::fromUtf8(name);
        name = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
        return QString::fromLatin1(name);
    }

    QString wmClass(xcb_window_t window) {
        // "instance\0class\0"
        const QList<QByteArray> parts = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0');
        return parts.size() >= 2 ? QString::fromLocal8Bit(parts[1]) : QString();
    }

    bool isManaged(xcb_window_t window) {
        const QByteArray list = property(root, clientList, XCB_ATOM_WINDOW);
        for (int i = 0; i + 4 <= list.size(); i += 4) {
            xcb_window_t w;
            std::memcpy(&w, list.constData() + i, 4);
            if (w == window)
                return true;
        }
        return false;
    }

    pid_t pidOf(xcb_window_t window) {
        if (auto pid = cardinal(window, wmPid, XCB_ATOM_CARDINAL); pid && *pid > 0)
            return pid_t(*pid);
        if (!xres)
            return 0;
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        xcb_res_query_client_ids_reply_t* r =
            xcb_res_query_client_ids_reply(conn, xcb_res_query_client_ids(conn, 1, &spec), nullptr);
        if (!r)
            return 0;
        pid_t pid = 0;
        for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                xcb_res_client_id_value_value_length(it.data) >= 1) {
                pid = pid_t(*xcb_res_client_id_value_value(it.data));
                break;
            }
        }
        std::free(r);
        return pid;
    }
};

X11FrontApplicationSource::X11FrontApplicationSource(const QString& display) : d(std::make_unique<Impl>()) {
    const X11Display x = openX11Display(display);
    d->conn = x.conn;
    if (!x.error.isEmpty()) {
        d->reason = x.error;
        return;
    }
    d->root = x.screen->root;
    d->activeWindow = d->atom("_NET_ACTIVE_WINDOW");
    d->wmPid = d->atom("_NET_WM_PID");
    d->clientList = d->atom("_NET_CLIENT_LIST");
    d->netWmName = d->atom("_NET_WM_NAME");
    d->utf8 = d->atom("UTF8_STRING");
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d->conn, &xcb_res_id);
    if (ext && ext->present) {
        xcb_res_query_version_reply_t* v =
            xcb_res_query_version_reply(d->conn, xcb_res_query_version(d->conn, 1, 2), nullptr);
        d->xres = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
        std::free(v);
    }
}

X11FrontApplicationSource::~X11FrontApplicationSource() {
    if (d->conn)
        xcb_disconnect(d->conn);
}

QString X11FrontApplicationSource::unavailableReason() const {
    if (!d->reason.isEmpty())
        return d->reason;
    if (xcb_connection_has_error(d->conn))
        return QStringLiteral("The X11 connection was lost.");
    return {};
}

pid_t X11FrontApplicationSource::windowPid(unsigned window) {
    return unavailableReason().isEmpty() ? d->pidOf(window) : 0;
}

std::optional<FrontApp> X11FrontApplicationSource::frontApplication() {
    if (!unavailableReason().isEmpty())
        return std::nullopt;
    const auto active = d->cardinal(d->root, d->activeWindow, XCB_ATOM_WINDOW);
    if (!active || *active == 0)
        return std::nullopt;
    // Only a window the window manager manages is in front. Some leave the active window set
    // after it was destroyed (the desktop focused); its id then belongs to whichever client took
    // over its range, and X-Resource would name that client.
    if (!d->isManaged(*active))
        return std::nullopt;
    const pid_t pid = d->pidOf(*active);
    if (pid <= 0)
        return std::nullopt;
    return identify(processFacts(pid, d->wmClass(*active)));
}

std::optional<QStringList> X11FrontApplicationSource::windowNames(pid_t pid, QString* error) {
    if (const QString why = unavailableReason(); !why.isEmpty()) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    const QByteArray list = d->property(d->root, d->clientList, XCB_ATOM_WINDOW);
    QStringList names;
    for (int i = 0; i + 4 <= list.size(); i += 4) {
        xcb_window_t w;
        std::memcpy(&w, list.constData() + i, 4);
        if (d->pidOf(w) != pid)
            continue;
        const QString t = d->title(w);
        if (!t.isEmpty())
            names << t;
    }
    return names;
}

namespace {

bool currentDesktopIs(const char* name) {
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(':', Qt::SkipEmptyParts);
    return desktops.contains(QLatin1String(name), Qt::CaseInsensitive);
}

// The desktop's source in a Wayland session, whichever way this application itself runs.
std::unique_ptr<FrontApplicationSource> waylandSource(QString* reason) {
    const bool kde = currentDesktopIs("KDE");
    const bool gnome = currentDesktopIs("GNOME");
    if (!qEnvironmentVariableIsEmpty("SWAYSOCK") || (!kde && !gnome)) {
        auto sway = std::make_unique<SwayFrontApplicationSource>();
        if (sway->unavailableReason().isEmpty())
            return sway;
        *reason = sway->unavailableReason();
    }
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (kde || (bus && bus->isServiceRegistered(QStringLiteral("org.kde.KWin")))) {
        auto kwin = std::make_unique<KWinFrontApplicationSource>();
        if (kwin->unavailableReason().isEmpty())
            return kwin;
        *reason = kwin->unavailableReason();
    }
    if (gnome) {
        // Kept when the extension does not answer yet: it may be enabled before the exam starts.
        auto shell = std::make_unique<GnomeFrontApplicationSource>();
        if (!shell->unavailableReason().isEmpty())
            Logger::shared().log(QStringLiteral("Program monitor unavailable: ") + shell->unavailableReason());
        return shell;
    }
    if (reason->isEmpty())
        *reason = QStringLiteral("The front application cannot be read on this Wayland desktop.");
    return nullptr;
}

} // namespace

std::unique_ptr<FrontApplicationSource> makeFrontApplicationSource() {
    QString reason;
    if (isWaylandSession()) {
        if (auto source = waylandSource(&reason))
            return source;
    } else {
        auto source = std::make_unique<X11FrontApplicationSource>();
        if (source->unavailableReason().isEmpty())
            return source;
        reason = source->unavailableReason();
    }
    Logger::shared().log(QStringLiteral("Program monitor unavailable: ") + reason);
    auto fixed = std::make_unique<FixedFrontApplicationSource>();
    fixed->reason = reason;
    return fixed;
}

} // namespace zelvan::platform
