#pragma once
#include <QString>
#include <QVariant>
#include <optional>

namespace zelvan::LocalStore {

inline const char* eventCodeKey = "event.code";
inline const char* eventUserNameKey = "event.user.name";

// Stores the value (or removes the key when absent) and writes the settings to disk at once.
void set(const std::optional<QVariant>& value, const QString& key);
QVariant get(const QString& key);

}  // namespace zelvan::LocalStore
