/*
 * Shared helpers for the exam server's HTTP handlers. They build JSON answers and read loosely
 * typed request values. They also make stored file names and checksums, check JSON nesting before
 * parsing, give times, and draw simple page-like pictures.
 */
#include "Http.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <regex>

using nlohmann::json;

namespace zelvan::examserver {

std::string serialise(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void sendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(serialise(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJSON(res, status, json{{"status", "failed"}, {"error", message}});
}

bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Any number equal to 1.0 counts, so 1 and 1.0 give true while 2 and 0 give false.
    if (it->is_number()) return it->get<double>() == 1.0;
    if (it->is_string()) {
        std::string s = it->get<std::string>();
        // The text is lower-cased before comparing, so "True" and "TRUE" pass while "yes" or "1"
        // as text do not.
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s == "true";
    }
    return false;
}

std::string sha256Hex(const std::string& data) {
    return QCryptographicHash::hash(QByteArrayView(data.data(), qsizetype(data.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string safeFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out.push_back(char(c));
        else out.push_back('_');
    }
    while (!out.empty() && out.front() == '.') out.front() = '_';
    // Example: "../a b.txt" becomes ".._a_b.txt", then the leading-dot step changes only its first
    // character, giving "_._a_b.txt". An overlong name keeps its last 80 characters, so its
    // extension survives.
    if (out.size() > 80) out = out.substr(out.size() - 80);
    if (out.empty()) out = "file";
    return out;
}

std::string validUTF8(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size())).toStdString();
}

int nestingDepth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets count only outside strings, and the escaped flag stops a \" from ending a
        // string. For example, {"a":[1,{"b":"]]"}]} gives 3.
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

json parseJSON(const std::string& text, const std::string& what) {
    // The scan runs before json::parse, which recurses once per level. Parse errors become a 400
    // naming what, as in "the body is not JSON (...)".
    if (nestingDepth(text) > kMaxJSONDepth)
        throw BadRequest{400, what + " is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels"};
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw BadRequest{400, what + " is not JSON (" + e.what() + ")"};
    }
}

bool isDecimal(const std::string& s) {
    // At most 18 digits, so every match fits in int64 and std::stoll cannot overflow on it.
    static const std::regex re("^[+-]?[0-9]{1,18}$");
    return std::regex_match(s, re);
}

std::string nowText() {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

std::int64_t epochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string pictureBytes(int width, int height, QColor colour, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    // Example at 800x600: a dark bar of 600x60 at (100,75), then six gray lines of 600x15 at y =
    // 200, 260, 320, 380, 440 and 500.
    p.fillRect(width / 8, height / 8, width * 3 / 4, height / 10, QColor(30, 30, 30));
    for (int i = 0; i < 6; ++i) p.fillRect(width / 8, height / 3 + i * height / 10, width * 3 / 4, height / 40, Qt::gray);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        // A failed save may have written part of the picture, so the buffer is emptied and rewound
        // before the PNG fallback.
        bytes.clear();
        buffer.seek(0);
        image.save(&buffer, "PNG");
    }
    return bytes.toStdString();
}

json withBase(json value, const std::string& base) {
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        // The search resumes after the inserted base, so a base containing "{base}" is not
        // expanded again. For example, "{base}/x" with base "B" gives "B/x".
        for (std::size_t at = s.find("{base}"); at != std::string::npos; at = s.find("{base}", at + base.size()))
            s.replace(at, 6, base);
        return s;
    }
    if (value.is_object() || value.is_array())
        for (auto& v : value) v = withBase(v, base);
    return value;
}

}  // namespace zelvan::examserver
