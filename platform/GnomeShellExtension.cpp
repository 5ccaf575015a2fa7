#include "GnomeShellExtension.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QStandardPaths>
#include <QVariantMap>
#include <cstring>

// GLib names a structure field "signals", which Qt defines as a keyword.
#undef signals
#include <gio/gio.h>

namespace zelvan::platform {

namespace {

const QString shellService = QStringLiteral("org.gnome.Shell");
const QString uuid = QString::fromLatin1(gnomeExtensionUuid);

// org.gnome.shell, or nullptr when the schema is not installed (g_settings_new would abort).
GSettings* shellSettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE);
    if (!schema) return nullptr;
    g_settings_schema_unref(schema);
    return g_settings_new("org.gnome.shell");
}

// Enabled in the settings, as gnome-shell reads them.
bool listed(GSettings* settings) {
    gchar** enabled = g_settings_get_strv(settings, "enabled-extensions");
    gchar** disabled = g_settings_get_strv(settings, "disabled-extensions");
    const bool found =
        g_strv_contains(enabled, gnomeExtensionUuid) && !g_strv_contains(disabled, gnomeExtensionUuid);
    g_strfreev(enabled);
    g_strfreev(disabled);
    return found;
}

QDBusMessage shellExtensionsCall(const QString& method) {
    return QDBusMessage::createMethodCall(shellService, QStringLiteral("/org/gnome/Shell"),
                                          QStringLiteral("org.gnome.Shell.Extensions"), method);
}

// gnome-shell's extension states.
constexpr int stateEnabled = 1;
constexpr int stateError = 3;
constexpr int stateOutOfDate = 4;

}  // namespace

GnomeExtensionStatus gnomeExtensionStatus() {
    GnomeExtensionStatus status;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bool shellAnswered = false;
    if (bus.isConnected()) {
        const QDBusReply<QString> owner =
            bus.interface()->serviceOwner(QString::fromLatin1(gnomeFrontWindowService));
        const QDBusReply<QString> shell = bus.interface()->serviceOwner(shellService);
        status.running = owner.isValid() && shell.isValid() && owner.value() == shell.value();

        QDBusMessage call = shellExtensionsCall(QStringLiteral("GetExtensionInfo"));
        call << uuid;
        const QDBusReply<QVariantMap> info = bus.call(call, QDBus::Block, 2000);
        if (info.isValid()) {
            shellAnswered = true;
            const QVariantMap map = info.value();
            status.installed = !map.isEmpty();
            const int state = map.value(QStringLiteral("state")).toInt();
            status.enabled = state == stateEnabled;
            if (!status.installed)
                status.detail = QStringLiteral("The GNOME Shell extension %1 is not installed.").arg(uuid);
            else if (state == stateError)
                status.detail = QStringLiteral("The GNOME Shell extension %1 failed: %2")
                                    .arg(uuid, map.value(QStringLiteral("error")).toString());
            else if (state == stateOutOfDate)
                status.detail =
                    QStringLiteral("The GNOME Shell extension %1 does not support this GNOME version.")
                        .arg(uuid);
        }
    }
    if (!shellAnswered) {
        for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
            if (QFileInfo::exists(dir + QStringLiteral("/gnome-shell/extensions/") + uuid +
                                  QStringLiteral("/metadata.json")))
                status.installed = true;
        if (GSettings* settings = shellSettings()) {
            status.enabled = listed(settings) && !g_settings_get_boolean(settings, "disable-user-extensions");
            g_object_unref(settings);
        }
        if (!status.installed)
            status.detail = QStringLiteral("The GNOME Shell extension %1 is not installed.").arg(uuid);
    }
    if (status.detail.isEmpty() && !status.enabled)
        status.detail = QStringLiteral("The GNOME Shell extension %1 is not enabled.").arg(uuid);
    else if (status.detail.isEmpty() && !status.running)
        status.detail =
            QStringLiteral("The GNOME Shell extension %1 is enabled but does not answer.").arg(uuid);
    if (status.running) status.detail.clear();
    return status;
}

bool enableGnomeExtension(QString* error) {
    QString why;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // gnome-shell enables the extension before it answers; its state tells whether it took.
        QDBusMessage call = shellExtensionsCall(QStringLiteral("EnableExtension"));
        call << uuid;
        const QDBusReply<bool> done = bus.call(call, QDBus::Block, 5000);
        if (!done.isValid()) {
            why = done.error().message();
        } else if (!done.value()) {
            why = QStringLiteral("gnome-shell refused to enable %1.").arg(uuid);
        } else {
            QDBusMessage info = shellExtensionsCall(QStringLiteral("GetExtensionInfo"));
            info << uuid;
            const QDBusReply<QVariantMap> state = bus.call(info, QDBus::Block, 2000);
            if (!state.isValid() || state.value().value(QStringLiteral("state")).toInt() == stateEnabled)
                return true;
            why = QStringLiteral("gnome-shell did not enable %1. %2")
                      .arg(uuid, state.value().value(QStringLiteral("error")).toString())
                      .trimmed();
        }
        if (!why.isEmpty() && bus.interface()->isServiceRegistered(shellService)) {
            if (error) *error = why;
            return false;
        }
    }
    // gnome-shell is not answering: the setting it reads at its next start.
    GSettings* settings = shellSettings();
    if (!settings) {
        if (error) *error = why.isEmpty() ? QStringLiteral("GNOME's shell settings are not installed.") : why;
        return false;
    }
    // As gnome-shell does it: listed among the enabled extensions, and not among the disabled
    // ones (which override the enabled list for an extension installed for every user).
    bool ok = true;
    gchar** enabled = g_settings_get_strv(settings, "enabled-extensions");
    if (!g_strv_contains(enabled, gnomeExtensionUuid)) {
        const guint n = g_strv_length(enabled);
        auto** extended = g_new0(gchar*, n + 2);
        for (guint i = 0; i < n; ++i) extended[i] = enabled[i];
        extended[n] = const_cast<gchar*>(gnomeExtensionUuid);
        ok = g_settings_set_strv(settings, "enabled-extensions", extended);
        g_free(extended);
    }
    g_strfreev(enabled);
    gchar** disabled = g_settings_get_strv(settings, "disabled-extensions");
    if (g_strv_contains(disabled, gnomeExtensionUuid)) {
        const guint n = g_strv_length(disabled);
        auto** kept = g_new0(gchar*, n + 1);
        guint k = 0;
        for (guint i = 0; i < n; ++i)
            if (std::strcmp(disabled[i], gnomeExtensionUuid) != 0) kept[k++] = disabled[i];
        ok = g_settings_set_strv(settings, "disabled-extensions", kept) && ok;
        g_free(kept);
    }
    g_strfreev(disabled);
    g_settings_sync();
    if (ok && g_settings_get_boolean(settings, "disable-user-extensions")) {
        ok = false;
        why = QStringLiteral("Extensions are turned off in GNOME's settings.");
    }
    g_object_unref(settings);
    if (!ok && error)
        *error = why.isEmpty() ? QStringLiteral("The GNOME settings could not be changed.") : why;
    return ok;
}

}  // namespace zelvan::platform
