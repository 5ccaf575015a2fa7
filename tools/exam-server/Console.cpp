// The instructor console: bundled page, live state from the broker and instructor actions
// published with the instructor's client certificate.

#include "Console.h"
#include "SameOrigin.h"

#include <QFile>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace zelvan::examserver {

namespace {

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compact output with no indentation, and invalid UTF-8 in any string is replaced instead of
// throwing, so a broker payload with bad bytes cannot make a reply fail.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every JSON reply is marked no-store, so the browser never shows a stale state or send result
// from its cache.
void sendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(body), "application/json");
}

// Errors all have one shape, {"status":"failed","error":...}, which the page can tell apart from
// the "ok" status of a successful send.
void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJSON(res, status, json{{"status", "failed"}, {"error", message}});
}

// An event code becomes a topic level: it must not hold the level separator or a wildcard.
bool isTopicLevel(const std::string& s) {
    // Empty codes and codes over 128 bytes are refused. The loop then refuses '/', '+', '#',
    // control bytes and DEL, so "exam+1" fails and "exam-1" passes. Bytes of 0x80 and above pass.
    if (s.empty() || s.size() > 128) return false;
    for (unsigned char c : s)
        if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f) return false;
    return true;
}

bool isStudentCode(const std::string& s) {
    // Only ASCII digits are allowed, 1 to 18 of them. Any 18-digit number is below the signed
    // 64-bit limit.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A student code as the client writes it: a decimal text or an integer.
std::string studentCodeOf(const json& value) {
    // An integer is turned into its decimal text directly, without the digit and length check that
    // a string gets, so 42 gives "42".
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_string() && isStudentCode(value.get<std::string>())) return value.get<std::string>();
    // An empty result means "not a student code", and callers treat it as a rejection.
    return {};
}

// Splits on every '/' and keeps empty levels. "a//b" gives {"a","","b"}, "x/" gives {"x",""} and
// "" gives {""}, so the result is never empty.
std::vector<std::string> split(const std::string& topic) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = topic.find('/', from);
        // When no slash is left, npos as the length takes the rest of the string.
        parts.push_back(topic.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// Reads a file bundled in the Qt resource system under ":/console/". A missing file throws, and
// that happens while routes() is being set up, so it escapes the Console constructor.
std::string resource(const char* name) {
    QFile f(QString(":/console/") + name);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("missing console resource ") + name);
    const QByteArray bytes = f.readAll();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// Maps the file name's extension to a MIME type and reports through inlineView whether the browser
// may show the file in place. Only .jpg and .jpeg also match in upper case, so "A.PNG" becomes
// octet-stream and is sent as a download.
std::string contentTypeFor(const std::string& name, bool* inlineView) {
    auto ext = [&](const char* e) {
        const std::string x(e);
        // The name must be longer than the extension, so a file named just ".png" does not match.
        return name.size() > x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0;
    };
    *inlineView = true;
    if (ext(".jpg") || ext(".jpeg") || ext(".JPG") || ext(".JPEG")) return "image/jpeg";
    if (ext(".png")) return "image/png";
    if (ext(".mp4")) return "video/mp4";
    if (ext(".mp3")) return "audio/mpeg";
    if (ext(".wav")) return "audio/wav";
    if (ext(".m4a")) return "audio/mp4";
    if (ext(".csv") || ext(".txt")) return "text/plain; charset=utf-8";
    *inlineView = false;
    return "application/octet-stream";
}

// Evidence pictures arrive scrambled (the first bytes combined with one mask byte). A JPEG starts
// FF D8 FF, so a scrambled one starts m^FF, m^D8, m^FF with the mask m, which gives the mask back.
void unscrambleJPEG(std::string& bytes) {
    // Files shorter than ten bytes are left as they are.
    if (bytes.size() < 10) return;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The file already starts like a plain JPEG, so there is nothing to undo.
    if (b(0) == 0xFF && b(1) == 0xD8) return;
    const unsigned char mask = b(0) ^ 0xFF;
    // Example: a first byte of 0xDF gives mask 0x20, so the second byte must be 0xF8 and the third
    // 0xDF. Any other start means the file is not a scrambled JPEG, and it stays untouched.
    if ((b(1) ^ mask) != 0xD8 || (b(2) ^ mask) != 0xFF) return;
    // Only the first ten bytes are combined with the mask. Everything after them is used as
    // stored.
    for (std::size_t i = 0; i < 10; ++i) bytes[i] = char(b(i) ^ mask);
}

}  // namespace

// ---------------------------------------------------------------- options

bool ConsoleOptions::take(const std::string& arg, const std::function<std::string()>& value) {
    // Each recognised flag reads its value through the callback. An unknown flag returns false, so
    // the caller can offer it to other option groups.
    if (arg == "--broker-host") brokerHost = value();
    else if (arg == "--broker-port") {
        const std::string v = value();
        // A bad port is stored as -1, not left at 0. That way problem() still sees a broker as
        // requested and reports the port, instead of treating the console as having no broker.
        brokerPort = -1;
        // The digit check runs before std::stoi, so stoi never throws. Five digits cap the value
        // at 99999 before the range test. For example, "8883" is kept, while "0" and "70000" give
        // -1.
        if (!v.empty() && v.size() <= 5 && isStudentCode(v) && std::stoi(v) > 0 && std::stoi(v) <= 65535)
            brokerPort = std::stoi(v);
    } else if (arg == "--broker-ca") brokerCA = value();
    else if (arg == "--broker-cert") brokerCert = value();
    else if (arg == "--broker-key") brokerKey = value();
    else return false;
    return true;
}

std::string ConsoleOptions::problem() const {
    // A broker counts as wanted when any of port, CA, certificate or key is set; a host on its own
    // does not count. With none of them set, the console is view-only and there is no problem to
    // report.
    const bool any = brokerPort != 0 || !brokerCA.empty() || !brokerCert.empty() || !brokerKey.empty();
    if (!any) return {};
    if (brokerPort <= 0) return "--broker-port must be 1..65535";
    if (brokerHost.empty()) return "--broker-host must not be empty";
    // Each of the three PEM files must be named and must exist as a regular file. The first one
    // that fails is the one reported.
    for (const auto& [name, file] :
         {std::pair{"--broker-ca", &brokerCA}, std::pair{"--broker-cert", &brokerCert},
          std::pair{"--broker-key", &brokerKey}}) {
        if (file->empty()) return std::string(name) + " is needed with a broker";
        if (!fs::is_regular_file(*file)) return std::string(name) + ": cannot read " + *file;
    }
    return {};
}

const char* ConsoleOptions::usage() {
    return "  --broker-port PORT --broker-ca FILE --broker-cert FILE --broker-key FILE [--broker-host "
           "HOST]:\n"
           "  the instructor console acts through this MQTT broker (TLS) with this client certificate\n"
           "  and key (PEM); without them the console only shows what reached the server.\n";
}

// ---------------------------------------------------------------- broker link

class Console::Broker {
public:
    // Sets up the MQTT client and then starts the connection thread. Any failure before the thread
    // starts throws, and the Console constructor turns that into exit code 2.
    explicit Broker(const ConsoleOptions& o) : address_(o.brokerHost + ":" + std::to_string(o.brokerPort)) {
        mosquitto_lib_init();
        // The process id in the client id keeps two console processes on one host from sharing an
        // id. The true passed to mosquitto_new requests a clean session.
        const std::string id = "zelvan-console-" + std::to_string(::getpid());
        // Passing this as the user data lets the static callbacks cast it back to the Broker.
        mosq_ = mosquitto_new(id.c_str(), true, this);
        if (!mosq_) throw std::runtime_error("cannot make the MQTT client");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        int rc = mosquitto_tls_set(mosq_, o.brokerCA.c_str(), nullptr, o.brokerCert.c_str(),
                                   o.brokerKey.c_str(), nullptr);
        // Peer verification is required (cert_reqs 1). The TLS version and cipher list stay at the
        // library defaults.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The client is destroyed here, because the destructor does not run when a constructor
            // throws.
            mosquitto_destroy(mosq_);
            throw std::runtime_error(std::string("the console's TLS identity: ") + mosquitto_strerror(rc));
        }
        mosquitto_connect_callback_set(mosq_, &Broker::onConnect);
        mosquitto_disconnect_callback_set(mosq_, &Broker::onDisconnect);
        mosquitto_message_callback_set(mosq_, &Broker::onMessage);
        mosquitto_publish_callback_set(mosq_, &Broker::onPublish);
        // Publishes come from the HTTP threads while the connection thread runs the loop.
        mosquitto_threaded_set(mosq_, true);
        // Host and port are copied into the thread's closure.
        thread_ = std::thread([this, host = o.brokerHost, port = o.brokerPort] { run(host, port); });
    }

    // The order matters. stop_ is set under the lock so run() sees it at its next check, the
    // notify cuts short a reconnect pause, and disconnect makes mosquitto_loop return. The join
    // comes before destroy so the loop never touches a freed client.
    ~Broker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        mosquitto_disconnect(mosq_);
        thread_.join();
        mosquitto_destroy(mosq_);
    }

    // Takes a copy under the lock, with students ordered by their (event, code) key and every
    // acknowledged message sent so far. The HTTP thread can then serialise it without holding the
    // lock.
    json state() const {
        std::lock_guard lock(mutex_);
        json students = json::array();
        for (const auto& [key, s] : students_) students.push_back(s);
        return json{
            {"broker",
             {{"enabled", true}, {"connected", connected_}, {"address", address_}, {"error", error_}}},
            {"students", students},
            {"sent", sent_}};
    }

    // QoS 1; waits for the broker's acknowledgement. Empty on success, else the reason.
    std::string publish(const nlohmann::json& request, const Outbound& out) {
        // Runs on an HTTP thread. The mutex stays held except inside wait_for, which releases it
        // so onPublish on the loop thread can record the acknowledgement.
        int mid = 0;
        std::unique_lock lock(mutex_);
        if (!connected_) return "the broker is not connected";
        // The lock is held until the wait, so the acknowledgement cannot come before the
        // message id is listed as awaited.
        const int rc = mosquitto_publish(mosq_, &mid, out.topic.c_str(), int(out.payload.size()),
                                         out.payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) return mosquitto_strerror(rc);
        // Listing the id in awaited_ is the only thing that lets onPublish accept its
        // acknowledgement.
        awaited_.insert(mid);
        // Other publishers can go ahead while this one waits, because wait_for releases the lock.
        // The predicate looks only for this message's own id.
        const bool acknowledged =
            acked_.wait_for(lock, std::chrono::seconds(10), [&] { return acks_.count(mid) > 0; });
        // The id is removed from both sets whether or not the acknowledgement came, so a reused id
        // starts fresh.
        awaited_.erase(mid);
        acks_.erase(mid);
        if (!acknowledged) return "the broker did not acknowledge the message";
        // Only acknowledged messages enter the sent list. A missing event, student or type is
        // stored as "", and a missing value as null.
        sent_.push_back(json{{"at", nowMillis()},
                             {"event", request.value("event", "")},
                             {"student", request.value("student", "")},
                             {"type", request.value("type", "")},
                             {"value", request.contains("value") ? request["value"] : json()},
                             {"topic", out.topic},
                             {"payload", out.payload}});
        return {};
    }

private:
    // The connection thread: connects, runs the client's loop while the connection lasts, and
    // tries again after a pause (1 s, doubling up to 5 s) whenever the broker is away or the
    // connection is lost, until the console ends.
    void run(const std::string& host, int port) {
        // The pause is in seconds.
        int pause = 1;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            // Uses a keepalive of 30 seconds. A failed connect skips the inner loop and goes
            // straight to the pause below.
            int rc = mosquitto_connect(mosq_, host.c_str(), port, 30);
            if (rc == MOSQ_ERR_SUCCESS) {
                while (rc == MOSQ_ERR_SUCCESS) {
                    // Each call waits up to 500 ms for traffic. A result other than success ends
                    // the inner loop, and while connected stop_ is checked after every call.
                    rc = mosquitto_loop(mosq_, 500, 1);
                    std::lock_guard lock(mutex_);
                    if (stop_) return;
                    // The back-off resets to 1 s only once onConnect has marked the link as
                    // accepted, so a broker that keeps refusing stays on the longer pauses.
                    if (connected_) pause = 1;
                }
            }
            // errno is read here, before the lock and the string work that follow could change it.
            const std::string failure = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            std::unique_lock lock(mutex_);
            // Clearing connected_ on every way out of the loop makes publish refuse at once while
            // the link is down.
            connected_ = false;
            if (stop_) return;
            error_ = "cannot reach the broker: " + failure;
            // The wait ends early when the destructor sets stop_ and notifies.
            wake_.wait_for(lock, std::chrono::seconds(pause), [this] { return stop_; });
            // The pauses go 1, 2, 4, 5, 5 … seconds.
            pause = std::min(pause * 2, 5);
        }
    }

    // Runs on the loop thread when the broker answers. rc 0 means accepted; any other value is
    // stored as the broker's reason text.
    static void onConnect(mosquitto* m, void* self, int rc) {
        auto* b = static_cast<Broker*>(self);
        {
            std::lock_guard lock(b->mutex_);
            b->connected_ = rc == 0;
            b->error_ = rc == 0 ? "" : mosquitto_connack_string(rc);
        }
        // The subscriptions are made on every accepted connection, so they are in place again
        // after each reconnect of a clean session.
        if (rc != 0) return;
        // Presence and companion notices, the companion state updates and the phone's reports.
        char* topics[] = {const_cast<char*>("+/online"), const_cast<char*>("+/mobile/+"),
                          const_cast<char*>("+/mobile_flag/+")};
        // All three topics are subscribed at QoS 1, and no message id is kept for the
        // subscription.
        mosquitto_subscribe_multiple(m, nullptr, 3, topics, 1, 0, nullptr);
    }

    static void onDisconnect(mosquitto*, void* self, int rc) {
        auto* b = static_cast<Broker*>(self);
        std::lock_guard lock(b->mutex_);
        b->connected_ = false;
        // rc 0 is a disconnect that was asked for, as the destructor does, and it leaves the
        // stored error as it was.
        if (rc != 0) b->error_ = "connection lost; reconnecting";
    }

    static void onPublish(mosquitto*, void* self, int mid) {
        auto* b = static_cast<Broker*>(self);
        std::lock_guard lock(b->mutex_);
        // Only a message somebody still waits for: a late acknowledgement must not answer a
        // later message that reuses its id.
        if (!b->awaited_.count(mid)) return;
        b->acks_.insert(mid);
        // notify_all wakes every waiting publisher, and each one checks for its own id.
        b->acked_.notify_all();
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
        // A message without a topic is ignored. A negative length is clamped to 0 before the
        // payload is copied.
        if (!msg || !msg->topic) return;
        auto* b = static_cast<Broker*>(self);
        const std::string payload(static_cast<const char*>(msg->payload),
                                  std::size_t(std::max(0, msg->payloadlen)));
        b->received(msg->topic, payload);
    }

    // Finds or creates the record for (event, code); a new record starts with an empty notices
    // list. The caller must already hold mutex_.
    json& student(const std::string& event, const std::string& code) {
        json& s = students_[{event, code}];
        if (s.is_null()) s = json{{"event", event}, {"student", code}, {"notices", json::array()}};
        return s;
    }

    void received(const std::string& topic, const std::string& payload) {
        const std::vector<std::string> parts = split(topic);
        // The payload is parsed without exceptions, and anything that is not a JSON object is
        // dropped before the lock is taken.
        json body = json::parse(payload, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return;
        const std::int64_t at = nowMillis();
        std::lock_guard lock(mutex_);
        // For "<event>/online" the student code comes from the body's "stId". A string "name"
        // updates the record either way. A body with "messag" is appended as a notice stamped with
        // the receipt time, and any other body replaces the presence.
        if (parts.size() == 2 && parts[1] == "online") {
            const std::string code = studentCodeOf(body.value("stId", json()));
            if (code.empty()) return;
            json& s = student(parts[0], code);
            if (body.contains("name") && body["name"].is_string()) s["name"] = body["name"];
            // Notices only accumulate, so a repeated notice is appended again.
            if (body.contains("messag")) {
                body["at"] = at;
                s["notices"].push_back(body);
            } else {
                s["presence"] = body;
                s["presence_at"] = at;
            }
        } else if (parts.size() == 3 && parts[1] == "mobile" && isStudentCode(parts[2])) {
            json& s = student(parts[0], parts[2]);
            s["companion"] = body;
            s["companion_at"] = at;
        } else if (parts.size() == 3 && parts[1] == "mobile_flag" && isStudentCode(parts[2])) {
            json& s = student(parts[0], parts[2]);
            s["phone"] = body;
            s["phone_at"] = at;
        }
    }

    // The "host:port" text shown in the state.
    std::string address_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    // wake_ cuts short the reconnect pause, and acked_ wakes publishers waiting for an
    // acknowledgement.
    std::condition_variable wake_;
    bool stop_ = false;
    mutable std::mutex mutex_;
    std::condition_variable acked_;
    // awaited_ holds the ids a publisher is still waiting for. acks_ holds those of them that were
    // acknowledged but not yet collected.
    std::set<int> awaited_;
    std::set<int> acks_;
    bool connected_ = false;
    std::string error_;
    // Keyed by event and student code, so one code in two events gives two separate records.
    std::map<std::pair<std::string, std::string>, json> students_;
    std::vector<json> sent_;
};

// ---------------------------------------------------------------- instructor messages

Console::Outbound Console::outbound(const json& request) {
    // Returns "" for a key that is absent or null, and throws for any value that is not a string.
    // A missing "event" therefore fails the topic-level check below.
    auto text = [&](const char* key) -> std::string {
        auto it = request.find(key);
        if (it == request.end() || it->is_null()) return {};
        if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
        return it->get<std::string>();
    };
    if (!request.is_object()) throw std::invalid_argument("expected a JSON object");
    const std::string event = text("event");
    const std::string student = text("student");
    const std::string type = text("type");
    // The event must be one clean topic level, so it cannot add levels or wildcards to the publish
    // topic.
    if (!isTopicLevel(event)) throw std::invalid_argument("\"event\" must be an event code");
    // The student is optional, and an empty one sends to the event's own topic.
    if (!student.empty() && !isStudentCode(student))
        throw std::invalid_argument("\"student\" must be a student code");
    // The value must be present. A null value then fails every kind check below.
    if (!request.contains("value")) throw std::invalid_argument("\"value\" is missing");
    const json& value = request["value"];

    // The types the client understands, what their value must be, and whether they may go to
    // every student of the event (the event's own topic) rather than to one.
    enum class Kind { text, nonEmptyText, integer, nonZeroInteger, boolean, yes };
    struct Rule {
        const char* type;
        Kind kind;
        bool toAll;
    };
    static const Rule rules[] = {
        {"private_chat", Kind::nonEmptyText, false}, {"public_chat", Kind::text, true},
        {"worning_chat", Kind::text, false},         {"diff_in_duration", Kind::nonZeroInteger, true},
        {"monitor_type", Kind::integer, false},      {"stream", Kind::boolean, false},
        {"remove_student", Kind::yes, false},
    };
    const Rule* rule = nullptr;
    // Each type name appears once in the table, so the linear search finds at most one rule.
    for (const auto& r : rules)
        if (type == r.type) rule = &r;
    if (!rule) throw std::invalid_argument("unknown message type");
    // Only public_chat and diff_in_duration may go out without a student.
    if (student.empty() && !rule->toAll) throw std::invalid_argument("this message needs a student");
    switch (rule->kind) {
    case Kind::text:
        if (!value.is_string()) throw std::invalid_argument("the value must be a text");
        break;
    case Kind::nonEmptyText:
        if (!value.is_string() || value.get<std::string>().empty())
            throw std::invalid_argument("the value must be a text that is not empty");
        break;
    case Kind::integer:
        if (!value.is_number_integer()) throw std::invalid_argument("the value must be an integer");
        break;
    case Kind::nonZeroInteger:
        // For example, -30 and 90 pass, while 0 and 1441 fail.
        if (!value.is_number_integer() || value.get<std::int64_t>() == 0 ||
            std::abs(value.get<std::int64_t>()) > 24 * 60)
            throw std::invalid_argument("the value must be a number of minutes (not 0, at most a day)");
        break;
    case Kind::boolean:
        if (!value.is_boolean()) throw std::invalid_argument("the value must be true or false");
        break;
    case Kind::yes:
        // Only the boolean true is accepted; 1 or "true" are refused.
        if (value != json(true)) throw std::invalid_argument("the value must be true");
        break;
    }
    Outbound out;
    // For example, event "ex1" with student "42" gives "ex1/42", and with no student just "ex1".
    out.topic = student.empty() ? event : event + "/" + student;
    // The value is sent as validated, and "user" is always "Instructor".
    out.payload = dump(json{{"user", "Instructor"}, {"type", type}, {"value", value}});
    return out;
}

// ---------------------------------------------------------------- routes

Console::Console(httplib::Server& http, fs::path data, ConsoleOptions options)
    : uploads_(std::move(data) / "uploads"), options_(std::move(options)) {
    // A broker link is made only for a positive port.
    if (options_.brokerPort > 0) {
        try {
            broker_ = std::make_unique<Broker>(options_);
        } catch (const std::exception& e) {
            // An unusable identity is a wrong command line, like a missing file.
            std::fprintf(stderr, "%s\n", e.what());
            // This ends the whole process from inside the constructor, with exit status 2.
            std::exit(2);
        }
    }
    routes(http);
}

Console::~Console() = default;

std::string Console::announcement(const std::string& base) const {
    return "instructor console " + base + "console/" +
           (broker_ ? " (broker " + options_.brokerHost + ":" + std::to_string(options_.brokerPort) + ")"
                    : " (no broker: view only)");
}

void Console::routes(httplib::Server& http) {
    // The bundled files are read once, when the routes are set up.
    const std::string page = resource("index.html");
    const std::string script = resource("console.js");
    const std::string style = resource("console.css");
    // Everything the page uses comes from this server.
    const std::string policy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    // Each handler keeps its own copy of its body, type and policy.
    auto staticFile = [policy](std::string body, std::string type) {
        return [body = std::move(body), type = std::move(type), policy](const httplib::Request&,
                                                                        httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy", policy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(body, type);
        };
    };
    // A bare "/console" is redirected to "/console/", the path the page is served at.
    http.Get("/console",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/console/"); });
    http.Get("/console/", staticFile(page, "text/html; charset=utf-8"));
    http.Get("/console/console.js", staticFile(script, "text/javascript; charset=utf-8"));
    http.Get("/console/console.css", staticFile(style, "text/css; charset=utf-8"));

    http.Get("/console/api/state", [this](const httplib::Request&, httplib::Response& res) {
        // Without a broker the reply has the same shape with empty lists, so the page can handle
        // both cases alike.
        json state = broker_ ? broker_->state()
                             : json{{"broker", {{"enabled", false}, {"connected", false}}},
                                    {"students", json::array()},
                                    {"sent", json::array()}};
        state["now"] = nowMillis();
        sendJSON(res, 200, state);
    });

    http.Post("/console/api/send", [this](const httplib::Request& req, httplib::Response& res) {
        // A page the instructor happens to visit cannot act on the students.
        if (const auto refusal = foreignRequest(req, {"application/json"}))
            return sendError(res, refusal->status, refusal->reason);
        // The origin and content-type check runs before the body is parsed. Only application/json
        // is accepted.
        const json request = json::parse(req.body, nullptr, false);
        if (request.is_discarded()) return sendError(res, 400, "the body is not JSON");
        Outbound out;
        try {
            // Validation comes before the broker check, so a malformed request gets 400 even on a
            // view-only console, and a valid one gets 503.
            out = outbound(request);
        } catch (const std::invalid_argument& e) {
            return sendError(res, 400, e.what());
        }
        if (!broker_) return sendError(res, 503, "no broker is configured for the console");
        // This can hold the HTTP thread for up to ten seconds while it waits for the
        // acknowledgement.
        const std::string problem = broker_->publish(request, out);
        if (!problem.empty()) return sendError(res, 502, problem);
        sendJSON(res, 200, json{{"status", "ok"}, {"topic", out.topic}, {"payload", out.payload}});
    });

    // The uploaded files, by the name the index gives them ("stored": uploads/<name>).
    http.Get(
        R"(/console/files/uploads/([A-Za-z0-9_][A-Za-z0-9._-]{0,250}))",
        [this](const httplib::Request& req, httplib::Response& res) {
            // The pattern admits no slash and no leading dot, so ".", ".." and hidden files cannot
            // be named. Names are at most 251 characters.
            const std::string name = req.matches[1];
            std::error_code ec;
            // With symlinks resolved, the file must sit directly in the uploads directory, so a
            // link that leads elsewhere is refused.
            const fs::path file = fs::weakly_canonical(uploads_ / name, ec);
            if (ec || file.parent_path() != fs::weakly_canonical(uploads_, ec) || !fs::is_regular_file(file))
                return sendError(res, 404, "no such file");
            // The file goes out from disk piece by piece (recordings are large); of a scrambled
            // picture only the first bytes differ, and those are given unscrambled.
            auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
            const std::uintmax_t size = fs::file_size(file, ec);
            if (ec || !*in) return sendError(res, 404, "no such file");
            // Holds at most the first ten bytes, which is the span unscrambleJPEG may change.
            std::string head(std::size_t(std::min<std::uintmax_t>(size, 10)), '\0');
            in->read(head.data(), std::streamsize(head.size()));
            bool inlineView = false;
            const std::string type = contentTypeFor(name, &inlineView);
            // Only names typed as JPEG are unscrambled.
            if (type == "image/jpeg") unscrambleJPEG(head);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy", "default-src 'none'; img-src 'self'; media-src 'self'");
            // A quote cannot occur in the name, because the route pattern excludes it.
            if (!inlineView) res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
            // An empty file gets empty content and no content provider.
            if (size == 0) return res.set_content("", type);
            res.set_content_provider(
                std::size_t(size), type.c_str(),
                [in, head](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Reads at most 64 KiB per call, and the server calls again for the rest.
                    std::vector<char> piece(std::min<std::size_t>(length, 64 * 1024));
                    // Clears the end-of-file and fail flags left by an earlier short read before
                    // seeking.
                    in->clear();
                    in->seekg(std::streamoff(offset));
                    in->read(piece.data(), std::streamsize(piece.size()));
                    const std::size_t got = std::size_t(std::max<std::streamsize>(in->gcount(), 0));
                    // Returning false ends the response when nothing more can be read.
                    if (got == 0) return false;
                    // Overlays the unscrambled head on those of the first ten bytes that fall
                    // inside this piece. At offset 0 that means bytes 0–9; at offset 65536 it
                    // touches none.
                    for (std::size_t i = offset; i < head.size() && i < offset + got; ++i) piece[i - offset] = head[i];
                    return sink.write(piece.data(), got);
                });
        });
}

}  // namespace zelvan::examserver
