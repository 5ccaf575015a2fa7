// Request building, answer status and the version answer (no transport involved).
#include "core/GlobalConstants.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "server/VersionCheck.h"

#include <gtest/gtest.h>

using namespace zelvan;
using nlohmann::json;

namespace {

// Checks, without any transport, how Network::request turns a route into an HTTPRequest, how
// Network::isSuccessStatus reads an answer's status, and when parseVersionAnswer accepts a version
// answer. Requests take their base URL from the ZELVAN_SERVICE_URL environment variable. They take
// the event code from the shared Response, so both are set before the requests are built. Both are
// cleared at the end so later tests start from a fresh Response with no URL override.
TEST(NetworkRequest, headersOnlyWithABody) {
    qputenv("ZELVAN_SERVICE_URL", "https://proctor.example/api/");
    test::fresh<Response>();
    Response::Event e;
    e.eventCode = "EV";
    Response::shared()._event = e;

    // A GET route gets the route path joined to the base URL, a 60 second timeout, no headers at
    // all and no body.
    HTTPRequest get = Network::request(Router::App::macVersion2);
    EXPECT_EQ(get.url.toString(), "https://proctor.example/api/notification/mac_version2/");
    EXPECT_EQ(get.method, "GET");
    EXPECT_TRUE(get.headers.isEmpty());
    EXPECT_FALSE(get.body.has_value());
    EXPECT_EQ(get.timeoutMs, 60000);

    // A POST route is sent as a multipart form, and its e_code part carries the event code "EV"
    // stored in the shared Response above.
    HTTPRequest post = Network::request(Router::App::blackListMac);
    EXPECT_EQ(post.method, "POST");
    EXPECT_TRUE(post.header("Content-Type").startsWith("multipart/form-data; boundary="));
    EXPECT_EQ(post.header("User-Agent"), "macOS_M1_" + GlobalConstants::appVersion().toUtf8() + "_2");
    // The Authorization value is empty here, whether the header is absent or blank.
    EXPECT_FALSE(post.header("Authorization").size());
    ASSERT_TRUE(post.body.has_value());
    EXPECT_TRUE(post.body->contains("name=\"e_code\"\r\n\r\nEV\r\n"));

    // A route given explicit fields is form-urlencoded instead of multipart.
    HTTPRequest form = Network::request(Router::Account::addNotRegStudent({{"e_code", "X"}}));
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    // Undone so no later test sees this base URL or the event "EV".
    qunsetenv("ZELVAN_SERVICE_URL");
    test::fresh<Response>();
}

TEST(NetworkStatus, isSuccessStatus) {
    // The rows fix the rule: a text status passes only as "done", "success" or "ok" in any case,
    // so "failed", "okay" and "" fail. A non-text status, a missing status, or an answer that is
    // not an object all count as success.
    const std::vector<std::pair<json, bool>> rows = {
        {json{{"status", "done"}}, true},     {json{{"status", "SUCCESS"}}, true}, {json{{"status", "Ok"}}, true},
        {json{{"status", "failed"}}, false},  {json{{"status", ""}}, false},       {json{{"status", 1}}, true},
        {json::object(), true},               {json(true), true},                  {json::array(), true},
        {json{{"status", "okay"}}, false},
    };
    for (const auto& [answer, expected] : rows) EXPECT_EQ(Network::isSuccessStatus(answer), expected) << answer.dump();
}

TEST(VersionAnswer, newerOnlyAboveThisReleaseWithALink) {
    struct Row {
        const char* answer;
        std::optional<int> version;
    };
    // The version may be an integer, integer text or a whole float; "3a" and a boolean are
    // refused. Version 2 is refused and 3 accepted, so this release sits at that boundary. The
    // link must be text, and answers that are not objects are refused.
    const std::vector<Row> rows = {
        {R"({"version": 3, "link": "https://x/dl"})", 3},
        {R"({"version": "7", "link": "https://x/dl"})", 7},
        {R"({"version": 3.0, "link": "l"})", 3},
        {R"({"version": 2, "link": "l"})", std::nullopt},
        {R"({"version": "2", "link": "l"})", std::nullopt},
        {R"({"version": "3a", "link": "l"})", std::nullopt},
        {R"({"version": 3})", std::nullopt},
        {R"({"version": 3, "link": 5})", std::nullopt},
        {R"({"link": "l"})", std::nullopt},
        {R"({"version": true, "link": "l"})", std::nullopt},
        {R"([3])", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const auto& row : rows) {
        auto v = parseVersionAnswer(json::parse(row.answer));
        // Only the version number is compared, and the raw answer is printed on a mismatch.
        EXPECT_EQ(v ? std::optional<int>(v->version) : std::nullopt, row.version) << row.answer;
    }
    EXPECT_EQ(parseVersionAnswer(json::parse(R"({"version": 4, "link": "https://x/dl"})"))->link, "https://x/dl");
}

}  // namespace
