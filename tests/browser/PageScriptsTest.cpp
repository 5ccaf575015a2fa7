// The page scripts as the library assembles them from its built-in JavaScript files: each file
// found, every placeholder filled, the strict rules present exactly in strict proctoring.
#include "browser/PageScripts.h"
#include "browser/WebView.h"

#include <gtest/gtest.h>

using namespace zelvan;

TEST(PageScripts, AssembledScriptsHoldTheirPartsAndTheStrictRulesOnlyWhenStrict) {
    const QStringList names = WebView::messageHandlerNames();
    const QString shim = PageScripts::messageShim(names);
    EXPECT_TRUE(shim.contains("QWebChannel = function")) << "the web channel library is missing";
    EXPECT_TRUE(shim.contains("new QWebChannel(qt.webChannelTransport"));
    // The handler names are joined into a JavaScript array literal: names a and b give
    // ['a','b'].forEach(…).
    EXPECT_TRUE(shim.contains("['" + names.join("','") + "'].forEach(function (name) {"));
    EXPECT_FALSE(shim.contains("/*@qwebchannel.js@*/"));
    EXPECT_FALSE(shim.contains("/*@handlerNames@*/"));

    // Both modes are built. SCOPED_TRACE labels any failure with the mode it happened in.
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        const QString links = PageScripts::linkReporter(strict);
        const QString end = PageScripts::documentEnd(strict);
        // Every script must be wrapped as an immediately invoked function, so its variables stay
        // out of the page's global scope.
        for (const QString* s : {&shim, &links, &end}) {
            EXPECT_TRUE(s->startsWith("(function () {\n"));
            EXPECT_TRUE(s->endsWith("\n})();\n"));
        }
        for (const QString* s : {&links, &end}) EXPECT_FALSE(s->contains("/*@"));
        EXPECT_TRUE(links.contains("window.addEventListener('click', function (e) { if (e.button === 0) watch(e, 0); }, true);"));
        // The drop blocker, and below it the copy, cut and paste blockers, must appear exactly
        // when strict is true.
        EXPECT_EQ(links.contains("window.addEventListener('drop', function (e) { e.preventDefault(); }, true);"), strict);
        EXPECT_TRUE(end.contains("mh.newUrlDetected.postMessage({ url: link.href, method: 'mouseOver' });"));
        for (const char* blocked : {"oncopy", "oncut", "onpaste"})
            EXPECT_EQ(end.contains(QStringLiteral("document.body.%1 = function () { return false; };").arg(blocked)), strict);
    }
}
