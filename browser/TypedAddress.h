#pragma once
// What the student types into the address field: an address as typed, a dotted host, or a web
// search; and which probe answers a tab shows itself.

#include <QString>
#include <QUrl>
#include <optional>

namespace zelvan::TypedAddress {

struct Result {
    enum class Kind {
        none,       // nothing typed
        address,    // url is the address to open
        unreadable, // the text names an address that cannot be formed (url holds what was tried)
    };
    Kind kind = Kind::none;
    QUrl url;
    QString tried; // the address text that did not read
};

// The web search service: ZELVAN_SEARCH_SERVICE, else the default over HTTPS. The search text
// goes into its query key "q".
QUrl searchService();

// Interprets typed text:
//  - "http:" / "https:" followed by "//" and a dotted host: the text read as a URL;
//  - "file:": the text read as a URL;
//  - a first part (before any ":" and "/") with a dot: "http://" + the text encoded with the
//    characters allowed in hosts;
//  - anything else: a search for the text, encoded as a query value.
// Scheme names are compared exactly (lower case only).
Result interpret(const QString& text, const QUrl& search = searchService());

// Percent-encodes every character outside those allowed in a URL host.
QString encodeForHost(const QString& text);

// Whether a probe's Content-Type names something a tab shows (absent: yes).
bool isViewableContentType(const std::optional<QString>& contentType);

} // namespace zelvan::TypedAddress
