#include <gtest/gtest.h>

#include "browser/TypedAddress.h"

using namespace zelvan::TypedAddress;
using Kind = Result::Kind;

TEST(TypedAddress, Interpretation) {
    // Every search row expects this base with "?q=" plus the whole typed text encoded as one
    // value, so "&", "+", "#", ":" and "/" all appear as %-escapes.
    const QUrl search("https://search.example/");
    const struct {
        QString typed;
        Kind kind;
        QString url;
    } cases[] = {
        {"", Kind::none, ""},
        {"  \n ", Kind::none, ""},
        // Searches: the text as one query value, whatever it holds.
        {"hello world", Kind::address, "https://search.example/?q=hello%20world"},
        {"a&b c++", Kind::address, "https://search.example/?q=a%26b%20c%2B%2B"},
        {"x=1#top", Kind::address, "https://search.example/?q=x%3D1%23top"},
        {"https:example.com", Kind::address, "https://search.example/?q=https%3Aexample.com"},
        {"HTTPS://example.com", Kind::address, "https://search.example/?q=HTTPS%3A%2F%2Fexample.com"},
        {"http://localhost:8080/", Kind::address,
         "https://search.example/?q=http%3A%2F%2Flocalhost%3A8080%2F"},
        {"javascript:alert(1)", Kind::address, "https://search.example/?q=javascript%3Aalert%281%29"},
        // Addresses as typed.
        {" https://example.com/a?b=1 ", Kind::address, "https://example.com/a?b=1"},
        {"http://127.0.0.1:8080/x.html", Kind::address, "http://127.0.0.1:8080/x.html"},
        {"file:///tmp/page.html", Kind::address, "file:///tmp/page.html"},
        {"https://exa mple.com", Kind::unreadable, ""},
        // Dotted hosts get "http://" and the text encoded as a host: a path's "/" is encoded too.
        {"example.com", Kind::address, "http://example.com"},
        {"192.168.0.1:8080", Kind::address, "http://192.168.0.1:8080"},
        {"example.com/path", Kind::unreadable, ""},
    };
    // Each row is checked on its own, so a failing row does not hide the rows after it.
    for (const auto& c : cases) {
        // Names the typed text in any failure message, because many rows share the same kind and
        // only the input tells them apart.
        SCOPED_TRACE(c.typed.toStdString());
        const Result r = interpret(c.typed, search);
        EXPECT_EQ(r.kind, c.kind);
        // Only address results carry a URL to compare; FullyEncoded gives the escaped form, so
        // "%20" and "%2B" in the table match character for character.
        if (c.kind == Kind::address)
            EXPECT_EQ(r.url.toString(QUrl::FullyEncoded), c.url);
    }
    EXPECT_EQ(interpret("example.com/path", search).tried, "http://example.com%2Fpath");
}

TEST(TypedAddress, ViewableContentTypes) {
    const struct {
        // std::nullopt stands for a response with no content type, which the table expects to be
        // viewable.
        std::optional<QString> type;
        bool viewable;
    } cases[] = {
        {std::nullopt, true},       {"text/html; charset=utf-8", true},
        {"application/json", true}, {"application/xhtml+xml", true},
        {"image/png", true},        {"image/webp", false},
        {"video/mp4", true},        {"video/webm", false},
        {"audio/mpeg", true},       {"application/pdf", false},
        {"APPLICATION/ZIP", false}, {"Text/Plain", true},
    };
    // A missing type prints as "(none)" so the failing row can still be identified.
    for (const auto& c : cases)
        EXPECT_EQ(isViewableContentType(c.type), c.viewable) << c.type.value_or("(none)").toStdString();
}
