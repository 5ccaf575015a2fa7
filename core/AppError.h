#pragma once
#include <QString>

namespace zelvan {

// The one error shown to users: a message text.
struct AppError {
    enum class Kind { custom };
    Kind kind = Kind::custom;
    QString message;

    static AppError custom(QString text) { return AppError{Kind::custom, std::move(text)}; }
    const QString& localizedDescription() const { return message; }
    bool operator==(const AppError&) const = default;
};

}  // namespace zelvan
