/*
 * Turns the bodies that page scripts post into values: record parses a text body as JSON, and
 * hover reads an all-text object as a link-hover notice.
 */
#include "browser/PageMessage.h"

#include <QJsonObject>
#include <iostream>

namespace zelvan::PageMessage {

nlohmann::json record(const QJsonValue& body) {
    if (!body.isString()) {
        std::cout << "Message body is not a valid string" << std::endl;
        return nullptr;
    }
    // The body is handed to the parser as UTF-8 bytes, and a parse error is caught and returned as
    // null rather than thrown.
    const QByteArray text = body.toString().toUtf8();
    try {
        return nlohmann::json::parse(text.constData(), text.constData() + text.size());
    } catch (const std::exception& e) {
        std::cout << "Failed to decode JSON: " << e.what() << std::endl;
        return nullptr;
    }
}

std::optional<Hover> hover(const QJsonValue& body) {
    if (!body.isObject()) return std::nullopt;
    const QJsonObject o = body.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!it.value().isString()) return std::nullopt;
    // This check comes after the all-text loop, so an object with any non-text member is refused
    // even when it has both keys.
    if (!o.contains("method") || !o.contains("url")) return std::nullopt;
    return Hover{o.value("method").toString() == "mouseOver", o.value("url").toString()};
}

}  // namespace zelvan::PageMessage
