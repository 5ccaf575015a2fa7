#pragma once
// What the browser reads from the messages a page script posts: the JSON record an exam page
// sends as text, and the link-hover notice every page sends.

#include <QJsonValue>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan::PageMessage {

// The exam page's record: the body is JSON text. Null when the body is not text or not JSON
// (each case writes its line to standard output).
nlohmann::json record(const QJsonValue& body);

// The hover notice: an object of text members only, with "method" and "url". method
// "mouseOver" shows the link; any other method hides it.
struct Hover {
    bool over = false;
    QString link;
};
std::optional<Hover> hover(const QJsonValue& body);

}  // namespace zelvan::PageMessage
