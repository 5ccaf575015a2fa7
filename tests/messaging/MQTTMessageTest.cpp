// Decoding of inbound channel payloads: every case and every failure text.

#include "messaging/MQTT.h"

#include <gtest/gtest.h>

using namespace zelvan;
using Kind = MQTT::Message::Kind;
using Msg = MQTT::Message;
using Topic = MQTT::Topic;

namespace {

struct Case {
    const char* name;
    Topic topic;
    const char* payload;
    std::variant<Msg, QString> expected;  // a message, or the failure text (prefix for parser errors)
};

// The cases are built once into a function-local static, so every call returns the same vector and
// the reference stays valid for the rest of the run.
const std::vector<Case>& cases() {
    // Durations are whole minutes turned into seconds: "5" gives 300, -2 gives -120 and "+3" gives
    // 180. A value that is not an integer, a digit string too long for a 64-bit integer, or a
    // maximum integer whose product with 60 would overflow all decode to 0 rather than failing.
    static const std::vector<Case> all = {
        // Instructor messages on the home and sub topics.
        {"private chat cut at the separator", Topic::sub,
         R"({"type":"private_chat","value":"Hello#$%~*&^more#$%~*&^x"})", Msg::privateChat("Hello")},
        {"private chat without separator", Topic::sub,
         R"({"user":"t","type":"private_chat","value":"Hi there"})", Msg::privateChat("Hi there")},
        {"private chat with a non-text value", Topic::sub, R"({"type":"private_chat","value":5})",
         Msg::privateChat("")},
        {"public chat keeps the separator", Topic::home, R"({"type":"public_chat","value":"a#$%~*&^b"})",
         Msg::publicChat("a#$%~*&^b")},
        {"warning", Topic::sub, R"({"type":"worning_chat","value":"Eyes on the screen"})",
         Msg::warningChat("Eyes on the screen")},
        {"empty warning", Topic::sub, R"({"type":"worning_chat","value":""})", Msg::warningChat("")},
        {"duration from a digit string", Topic::home, R"({"type":"diff_in_duration","value":"5"})",
         Msg::diffInDuration(300)},
        {"duration from a number", Topic::home, R"({"type":"diff_in_duration","value":-2})",
         Msg::diffInDuration(-120)},
        {"duration with a sign", Topic::home, R"({"type":"diff_in_duration","value":"+3"})",
         Msg::diffInDuration(180)},
        {"duration not all digits", Topic::home, R"({"type":"diff_in_duration","value":"5m"})",
         Msg::diffInDuration(0)},
        {"duration overflowing", Topic::home, R"({"type":"diff_in_duration","value":"99999999999999999999"})",
         Msg::diffInDuration(0)},
        {"duration that overflows times 60", Topic::home,
         R"({"type":"diff_in_duration","value":9223372036854775807})", Msg::diffInDuration(0)},
        {"duration as a fraction", Topic::home, R"({"type":"diff_in_duration","value":1.5})",
         Msg::diffInDuration(0)},
        {"monitor type", Topic::sub, R"({"type":"monitor_type","value":0})", Msg::monitorType(0)},
        {"monitor type from text", Topic::sub, R"({"type":"monitor_type","value":"2"})", Msg::monitorType(2)},
        {"stream on from a number", Topic::sub, R"({"type":"stream","value":1})", Msg::stream(true)},
        {"stream off", Topic::sub, R"({"type":"stream","value":"no"})", Msg::stream(false)},
        {"stream with a false value is still stream", Topic::sub, R"({"type":"stream","value":false})",
         Msg::stream(false)},
        {"remove from TRUE", Topic::sub, R"({"type":"remove_student","value":"TRUE"})",
         Msg::simple(Kind::removeStudent)},
        {"remove with 0 is nothing", Topic::sub, R"({"type":"remove_student","value":0})",
         Msg::simple(Kind::none)},
        {"scan file", Topic::sub, R"({"type":"have_scan_file","value":true})",
         Msg::simple(Kind::haveScanFile)},
        {"unknown type with false value", Topic::sub, R"({"type":"x","value":null})",
         Msg::simple(Kind::none)},
        {"unknown type with true value", Topic::sub, R"({"type":"x","value":true})",
         QString("Unknown type `x`")},
        {"type missing, value true", Topic::sub, R"({"value":true})", QString("Unknown type ``")},
        {"type not a string", Topic::sub, R"({"type":7,"value":"true"})", QString("Unknown type ``")},
        {"no value member", Topic::sub, R"({"type":"public_chat"})",
         QString("Failed to create Info object!")},
        {"not an object", Topic::home, R"(["public_chat"])",
         QString("The received string is not a valid JSON object!")},
        {"a bare string", Topic::home, R"("text")",
         QString("The received string is not a valid JSON object!")},
        {"not JSON", Topic::home, "hello", QString("[json.exception.parse_error")},
        // Numbers the parser cannot hold are a failure of the payload, not of the process.
        {"number out of range", Topic::sub, R"({"type":"stream","value":1e400})",
         QString("[json.exception.out_of_range.406")},
        {"number out of range on the mobile topic", Topic::mobileFlag, R"({"MobileOn":true,"isDark":-1e999})",
         QString("[json.exception.out_of_range.406")},
        // Companion state on the mobile-flag topic.
        {"phone present", Topic::mobileFlag, R"({"MobileOn":true})", Msg::simple(Kind::mobileOn)},
        {"darkness", Topic::mobileFlag, R"({"MobileOn":true,"isDark":true})", Msg::darkMode(true)},
        {"light again", Topic::mobileFlag, R"({"MobileOn":true,"isDark":false})", Msg::darkMode(false)},
        {"minimised", Topic::mobileFlag, R"({"MobileOn":true,"AppMinimized":true})", Msg::appMinimized(true)},
        {"non-Boolean extras do not count", Topic::mobileFlag,
         R"({"MobileOn":true,"isDark":"yes","AppMinimized":1})", Msg::simple(Kind::mobileOn)},
        {"both extras", Topic::mobileFlag, R"({"MobileOn":true,"isDark":false,"AppMinimized":false})",
         QString("Invalid MobileFlagInfo configuration")},
        {"phone off", Topic::mobileFlag, R"({"MobileOn":false})",
         QString("Invalid MobileFlagInfo configuration")},
        {"MobileOn missing", Topic::mobileFlag, R"({"isDark":true})",
         QString("Failed to create MobileFlagInfo object!")},
        {"MobileOn not Boolean", Topic::mobileFlag, R"({"MobileOn":"true"})",
         QString("Failed to create MobileFlagInfo object!")},
        {"instructor message on the mobile topic", Topic::mobileFlag, R"({"type":"public_chat","value":"x"})",
         QString("Failed to create MobileFlagInfo object!")},
    };
    // The same topic-dependent rules show above: a well-formed instructor message sent on the
    // mobile-flag topic is rejected, because that topic expects the MobileOn shape.
    return all;
}

// All cases run inside one test. SCOPED_TRACE tags any failure with the case name, so a failing
// entry can be found without splitting the table into separate tests.
TEST(MQTTMessageTest, DecodesEveryCaseAndFailure) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The topic is passed with the payload because it selects which JSON shape decode accepts.
        // The payload is turned into a QString from UTF-8 because decode takes text, not bytes.
        auto result = Msg::decode(QString::fromUtf8(c.payload), c.topic);
        if (auto* expected = std::get_if<Msg>(&c.expected)) {
            // An ASSERT here stops the whole loop at the first case that should decode but does
            // not. The streamed error text is evaluated only when the assertion fails, so it is
            // read only when result does not hold a message.
            ASSERT_TRUE(std::holds_alternative<Msg>(result)) << qPrintable(std::get<AppError>(result).message);
            // Whole messages are compared, so kind and payload must both match.
            EXPECT_EQ(std::get<Msg>(result), *expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<AppError>(result));
            // A prefix match is used because parser errors carry position details after their
            // fixed start. For the fixed texts, it also accepts any trailing text after the
            // expected words.
            EXPECT_TRUE(std::get<AppError>(result).message.startsWith(std::get<QString>(c.expected)))
                << qPrintable(std::get<AppError>(result).message);
        }
    }
}

// These are the lenient converters that decode applies to the value member, tested directly on
// bare JSON values.
TEST(MQTTMessageTest, ValueConversions) {
    using nlohmann::json;
    // Text converts to true only when it spells true, regardless of case, so "tRuE" counts but
    // "yes" does not.
    EXPECT_TRUE(MQTT::valueAsBool(json("tRuE")));
    EXPECT_FALSE(MQTT::valueAsBool(json("yes")));
    // Any non-zero number counts as true, including negatives and fractions such as 0.5.
    EXPECT_TRUE(MQTT::valueAsBool(json(-1)));
    EXPECT_TRUE(MQTT::valueAsBool(json(0.5)));
    // Arrays are false even when they contain true.
    EXPECT_FALSE(MQTT::valueAsBool(json::array({true})));
    EXPECT_EQ(MQTT::valueAsInteger(json("-12")), -12);
    // Integer text must be an optional sign followed only by digits. An empty string, a lone "-"
    // or a leading space each give 0.
    EXPECT_EQ(MQTT::valueAsInteger(json("")), 0);
    EXPECT_EQ(MQTT::valueAsInteger(json("-")), 0);
    EXPECT_EQ(MQTT::valueAsInteger(json(" 5")), 0);
    // A float with no fractional part converts (7.0 gives 7), while a Boolean gives 0 rather than
    // 1.
    EXPECT_EQ(MQTT::valueAsInteger(json(7.0)), 7);
    EXPECT_EQ(MQTT::valueAsInteger(json(true)), 0);
    // A number is not turned into text, so valueAsText(1) gives an empty string.
    EXPECT_EQ(MQTT::valueAsText(json(1)), "");
}

}  // namespace
