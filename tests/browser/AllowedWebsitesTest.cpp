#include <gtest/gtest.h>

#include "browser/AllowedWebsites.h"
#include "browser/BrowserEvent.h"

using zelvan::AllowedWebsitesVC;
using zelvan::BrowserEvent;
using Link = AllowedWebsitesVC::Link;

// The panel's numbering: the exam link first, public websites after it (numbered by their place
// in the list, so an entry that is no address leaves a gap), "*" removed from the opened address.
TEST(AllowedWebsites, LinksAndNumbering) {
    const QList<QUrl> publicWebList = {QUrl("https://example.org/docs/*"), QUrl("http://[::1"),
                                       QUrl("https://ref.example.com/")};
    const struct {
        std::optional<QUrl> url;
        bool withURL;
        QList<Link> links;
    } cases[] = {
        {QUrl("https://exam.example.com/"),
         true,
         {{"Exam Link", QUrl("https://exam.example.com/"), 1},
          {"https://example.org/docs/*", QUrl("https://example.org/docs/"), 2},
          {"https://ref.example.com/", QUrl("https://ref.example.com/"), 4}}},
        {std::nullopt,
         false,
         {{"https://example.org/docs/*", QUrl("https://example.org/docs/"), 1},
          {"https://ref.example.com/", QUrl("https://ref.example.com/"), 3}}},
    };
    for (const auto& c : cases) {
        BrowserEvent event;
        event.url = c.url;
        event.withURL = c.withURL;
        event.publicWebList = publicWebList;
        const QList<Link> links = AllowedWebsitesVC::linksFor(event);
        ASSERT_EQ(links.size(), c.links.size());
        for (qsizetype i = 0; i < links.size(); ++i) {
            EXPECT_EQ(links[i].name, c.links[i].name);
            EXPECT_EQ(links[i].link, c.links[i].link);
            EXPECT_EQ(links[i].index, c.links[i].index);
        }
    }
}
