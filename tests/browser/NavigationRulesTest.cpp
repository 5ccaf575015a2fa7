// The allowed-address rules and the file-kind lists, as tables.
#include "browser/NavigationRules.h"
#include "core/GlobalConstants.h"

#include <gtest/gtest.h>

using namespace zelvan;
using NavigationRules::isAllowed;

namespace {

// One table row: the address to check, the optional main page and event address, the allowed-list
// entries as text, and the expected verdict. The name is printed when the row fails.
struct Case {
    const char* name;
    const char* target;
    std::optional<const char*> main;
    std::optional<const char*> eventURL;
    std::vector<const char*> allowed;
    bool expected;
};

// Turns optional text into an optional QUrl and keeps absence as std::nullopt, so isAllowed
// receives no address rather than an empty QUrl.
std::optional<QUrl> u(std::optional<const char*> s) {
    return s ? std::optional<QUrl>(QUrl(*s)) : std::nullopt;
}

} // namespace

TEST(NavigationRules, AllowedAddressTable) {
    // A single empty optional, reused wherever a row has no main page or no event address.
    const std::optional<const char*> none;
    // A static resource from another host is admitted only when a main page is given. The
    // extension check is case-sensitive ("LOGO.PNG" is refused), and "pdf" is not on that list.
    const std::vector<Case> cases = {
        {"about page", "about:srcdoc", none, none, {}, true},
        {"foreign host, nothing allowed", "https://other.org/", none, none, {}, false},
        {"event host, any path",
         "https://lms.edu/mod/quiz/attempt.php?attempt=3",
         none,
         "https://lms.edu/login",
         {},
         true},
        {"event host compared without port or scheme",
         "http://lms.edu:8080/x",
         none,
         "https://lms.edu/",
         {},
         true},
        {"root wildcard admits the whole host",
         "https://wiki.org/a/b/c?q=1",
         none,
         none,
         {"https://wiki.org/*"},
         true},
        {"root wildcard admits the bare host", "https://wiki.org", none, none, {"https://wiki.org/*"}, true},
        {"path wildcard admits below it",
         "https://docs.org/guide/1",
         none,
         none,
         {"https://docs.org/guide/*"},
         true},
        {"path wildcard is a substring rule",
         "https://docs.org/intro/guide/1",
         none,
         none,
         {"https://docs.org/guide/*"},
         true},
        {"path wildcard does not admit a sibling",
         "https://docs.org/intro",
         none,
         none,
         {"https://docs.org/guide/*"},
         false},
        {"path wildcard admits its own folder",
         "https://docs.org/guide/",
         none,
         none,
         {"https://docs.org/guide/*"},
         true},
        {"plain entry admits only its path",
         "https://docs.org/page",
         none,
         none,
         {"https://docs.org/page"},
         true},
        {"plain entry refuses another path",
         "https://docs.org/page/2",
         none,
         none,
         {"https://docs.org/page"},
         false},
        {"plain entry ignores query and scheme",
         "http://docs.org/page?x=1#top",
         none,
         none,
         {"https://docs.org/page"},
         true},
        {"empty path entry admits /", "https://site.org/", none, none, {"https://site.org"}, true},
        {"/ entry admits empty path", "https://site.org", none, none, {"https://site.org/"}, true},
        {"trailing slash is not part of the path",
         "https://site.org/a/",
         none,
         none,
         {"https://site.org/a"},
         true},
        {"percent-decoded paths compare",
         "https://site.org/a%20b",
         none,
         none,
         {"https://site.org/a b"},
         true},
        {"other host's entry does not count",
         "https://evil.org/page",
         none,
         none,
         {"https://docs.org/page"},
         false},
        {"subdomain is another host", "https://www.docs.org/page", none, none, {"https://docs.org/*"}, false},
        {"static resource from a page", "https://cdn.other.org/app.js", "https://lms.edu/", none, {}, true},
        {"static image from a page", "https://cdn.other.org/logo.png", "https://lms.edu/", none, {}, true},
        {"static resource needs a page", "https://cdn.other.org/app.js", none, none, {}, false},
        {"static list is case-sensitive",
         "https://cdn.other.org/LOGO.PNG",
         "https://lms.edu/",
         none,
         {},
         false},
        {"pdf is no static resource", "https://cdn.other.org/a.pdf", "https://lms.edu/", none, {}, false},
    };
    // The allowed entries are parsed from text with QUrl, the same way the target is, so both
    // sides go through the same parsing.
    for (const Case& c : cases) {
        QList<QUrl> allowed;
        for (const char* a : c.allowed)
            allowed.append(QUrl(a));
        // Streaming the row's name means a failing expectation says which row broke.
        EXPECT_EQ(isAllowed(QUrl(c.target), u(c.main), u(c.eventURL), allowed), c.expected) << c.name;
    }
    // A missing target is allowed even when there is no page, no event and no list.
    EXPECT_TRUE(isAllowed(std::nullopt, std::nullopt, std::nullopt, {})) << "absent target";
}

// Addresses without a host that carry or reveal another page, and local files: only the
// application's own pages load, whatever the event allows.
TEST(NavigationRules, HostlessAddresses) {
    const QString bundle = QUrl::fromLocalFile(GlobalConstants::resourcesFolder()).toString();
    // The list admits both hosts in full, so any refusal below comes from the kind of address, not
    // from the list.
    const QList<QUrl> everything = {QUrl("https://lms.edu/*"), QUrl("https://other.org/*")};
    // The event host is lms.edu. Hostless or foreign-scheme addresses that mention it, such as
    // view-source or blob, must still be refused.
    const std::optional<QUrl> event = QUrl("https://lms.edu/");
    // Only about:srcdoc, about:blank and real pages inside the bundle are expected to pass. Every
    // other scheme or hostless form, in any letter case, is refused.
    const struct {
        QString target;
        bool expected;
    } cases[] = {
        {"about:srcdoc", true},
        {bundle + "/403.html", true},
        {bundle + "/Rec.html", true},
        {bundle + "/../../../etc/passwd", false},
        {bundle + "/%2E%2E/%2E%2E/secret.html", false},
        {bundle, false},
        {bundle + "-copy/403.html", false},
        {"file:///etc/", false},
        {"file:///tmp/403.html", false},
        {"file://lms.edu" + QUrl(bundle).path() + "/403.html", false},
        {"FILE:///etc/passwd", false},
        {"javascript:location.href='https://other.org/'", false},
        {"JavaScript:void(0)", false},
        {"data:text/html,<iframe src='https://other.org/'>", false},
        {"view-source:https://lms.edu/", false},
        {"view-source:https://other.org/", false},
        {"blob:https://lms.edu/0d5e3c7a-1f2b-4c7d-9a1e-2b3c4d5e6f70", false},
        // Addresses the desktop would open in another program.
        {"about:blank", true},
        {"about:config", false},
        {"mailto:teacher@lms.edu?body=answers", false},
        {"tel:+15550100", false},
        {"sms:+15550100", false},
        {"ssh://lms.edu/", false},
        {"ftp://lms.edu/answers.txt", false},
        {"zelvan://service.io/var?recording=0", false},
        {"zelvan:moodle?key=1", false},
        {"x-custom-handler:run", false},
        {"qrc:/pages/403.html", false},
        {"chrome://settings", false},
        {"https:no-host", false},
    };
    // Each target is checked twice: with no main page, and as if loaded from a page on the event
    // host. The verdict must be the same both times.
    for (const auto& c : cases) {
        EXPECT_EQ(isAllowed(QUrl(c.target), std::nullopt, event, everything), c.expected)
            << c.target.toStdString();
        EXPECT_EQ(isAllowed(QUrl(c.target), QUrl("https://lms.edu/quiz"), event, everything), c.expected)
            << "from a page: " << c.target.toStdString();
    }
}

// pathExtension keeps the letter case ("PDF") and ignores the query ("php4"). It takes only the
// last extension of a double one ("gz"). It is empty for a folder, for the root, and for a name
// whose only dot is its first character. isViewableExtension then accepts "pdf" in either case and
// "php4", and refuses "zip", "gz" and empty.
TEST(NavigationRules, FileKinds) {
    struct K {
        const char* url;
        const char* ext;
        bool viewable;
    };
    const std::vector<K> kinds = {
        {"https://a.org/doc.pdf", "pdf", true},
        {"https://a.org/DOC.PDF", "PDF", true},
        {"https://a.org/files/a.zip", "zip", false},
        {"https://a.org/setup.tar.gz", "gz", false},
        {"https://a.org/page.php4?x=1", "php4", true},
        {"https://a.org/folder/", "", false},
        {"https://a.org/", "", false},
        {"https://a.org/.hidden", "", false},
    };
    for (const K& k : kinds) {
        const QString ext = NavigationRules::pathExtension(QUrl(k.url));
        EXPECT_EQ(ext, k.ext) << k.url;
        EXPECT_EQ(NavigationRules::isViewableExtension(ext), k.viewable) << k.url;
    }
}
