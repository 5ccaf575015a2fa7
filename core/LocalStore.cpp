/*
 * Keeps key-value settings in the user's native settings store, writing each change to disk at
 * once and syncing before each lookup.
 */
#include "LocalStore.h"

#include <QSettings>

namespace zelvan::LocalStore {

static QSettings& store() {
    // Native format: ~/.config/Zelvan/Zelvan.conf on Linux.
    static thread_local QSettings* s = nullptr;
    // Each thread builds its own settings object on first use and keeps it.
    if (!s) s = new QSettings(QSettings::NativeFormat, QSettings::UserScope, "Zelvan", "Zelvan");
    return *s;
}

void set(const std::optional<QVariant>& value, const QString& key) {
    QSettings& s = store();
    if (value && value->isValid())
        s.setValue(key, *value);
    else
        s.remove(key);
    s.sync();
}

QVariant get(const QString& key) {
    QSettings& s = store();
    s.sync();
    return s.value(key);
}

}  // namespace zelvan::LocalStore
