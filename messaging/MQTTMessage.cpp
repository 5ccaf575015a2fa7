// Decoding of inbound channel payloads into MQTT::Message values.

#include "MQTT.h"

#include <cmath>
#include <limits>

namespace zelvan {

// Numbers, booleans, null and objects all give an empty string, not their JSON text.
QString MQTT::valueAsText(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Gives 0 for anything that is not an exact integer within qint64, so a bad value and a real zero
// look the same.
qint64 MQTT::valueAsInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            // An unsigned value above the qint64 maximum, such as 18446744073709551615, gives 0
            // instead of wrapping to a negative number.
            return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? 0 : static_cast<qint64>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // An integral number written with a fraction part (5.0) still counts as that integer.
        double d = value.get<double>();
        // The ±9.2e18 bound stays inside qint64's range (about 9.22e18), so the cast cannot
        // overflow. For example, 5.0 gives 5, while 2.5, NaN or 1e19 give 0.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<qint64>(d);
        return 0;
    }
    // A string is read strictly as an optional sign followed only by ASCII digits. "12a", " 5", ""
    // and "-" all give 0.
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        std::size_t i = 0;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        if (i == s.size()) return 0;
        qint64 result = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return 0;
            int digit = s[i] - '0';
            // For a minus sign the digits are subtracted, so "-9223372036854775808" reaches the
            // qint64 minimum. "9223372036854775808" overflows on the last add and gives 0.
            if (__builtin_mul_overflow(result, 10, &result)) return 0;
            if (__builtin_add_overflow(result, negative ? -digit : digit, &result)) return 0;
        }
        return result;
    }
    return 0;
}

bool MQTT::valueAsBool(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0 : value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // Only the word true counts, in any letter case. The strings "1" and "yes" read as false.
    if (value.is_string()) return QString::fromStdString(value.get<std::string>()).compare("true", Qt::CaseInsensitive) == 0;
    return false;
}

std::variant<MQTT::Message, AppError> MQTT::Message::decode(const QString& text, Topic topic) {
    using Kind = Message::Kind;
    QByteArray data = text.toUtf8();
    if (data.isNull() && !text.isNull()) return AppError::custom("Unable to convert string to data!");
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(data.constBegin(), data.constEnd());
    } catch (const nlohmann::json::exception& e) {
        // Any failure of the parser (syntax, a number out of range, invalid UTF-8) is a
        // payload that cannot be decoded, never a reason to end the process.
        return AppError::custom(QString::fromUtf8(e.what()));
    }
    // JSON that parses but whose root is an array, string or number is still rejected.
    if (!root.is_object()) return AppError::custom("The received string is not a valid JSON object!");

    if (topic == Topic::mobileFlag) {
        auto on = root.find("MobileOn");
        if (on == root.end() || !on->is_boolean()) return AppError::custom("Failed to create MobileFlagInfo object!");
        std::optional<bool> isDark, appMinimized;
        if (auto it = root.find("isDark"); it != root.end() && it->is_boolean()) isDark = it->get<bool>();
        if (auto it = root.find("AppMinimized"); it != root.end() && it->is_boolean()) appMinimized = it->get<bool>();
        // A flag that is not a boolean counts as absent. For example,
        // {"MobileOn":true,"isDark":false} decodes to darkMode(false) and {"MobileOn":true}
        // decodes to mobileOn. MobileOn false, or both flags present, fail.
        if (!on->get<bool>() || (isDark && appMinimized)) return AppError::custom("Invalid MobileFlagInfo configuration");
        if (isDark) return Message::darkMode(*isDark);
        if (appMinimized) return Message::appMinimized(*appMinimized);
        return Message::simple(Kind::mobileOn);
    }

    // home and sub: an instructor message.
    auto valueIt = root.find("value");
    if (valueIt == root.end()) return AppError::custom("Failed to create Info object!");
    const nlohmann::json& value = *valueIt;
    QString type;
    // A missing or non-string type leaves type empty. It then falls through to the value test
    // below.
    if (auto it = root.find("type"); it != root.end() && it->is_string()) type = QString::fromStdString(it->get<std::string>());

    if (type == "private_chat") {
        QString v = valueAsText(value);
        // Only the text before the first occurrence of the marker is kept. Without the marker the
        // whole text is kept.
        int cut = v.indexOf(QStringLiteral("#$%~*&^"));
        return Message::privateChat(cut >= 0 ? v.left(cut) : v);
    }
    if (type == "public_chat") return Message::publicChat(valueAsText(value));
    if (type == "worning_chat") return Message::warningChat(valueAsText(value));
    if (type == "diff_in_duration") {
        qint64 seconds = 0;
        // The value arrives in minutes: "5" becomes 300 seconds. A product that would overflow
        // becomes 0.
        if (__builtin_mul_overflow(valueAsInteger(value), qint64(60), &seconds)) seconds = 0;
        return Message::diffInDuration(seconds);
    }
    if (type == "monitor_type") return Message::monitorType(valueAsInteger(value));
    if (type == "stream") return Message::stream(valueAsBool(value));
    // The remaining types are checked only when the value is true. With a false value any type,
    // even an unknown one, decodes to Kind::none rather than an error.
    if (!valueAsBool(value)) return Message::simple(Kind::none);
    if (type == "remove_student") return Message::simple(Kind::removeStudent);
    if (type == "have_scan_file") return Message::simple(Kind::haveScanFile);
    return AppError::custom("Unknown type `" + type + "`");
}

}  // namespace zelvan
