/*
 * Registers the admin routes on the HTTP server, each reading or changing the shared Server state.
 * Every admin handler runs through wrap, which holds s.mutex_ for the whole call. wrap answers a
 * thrown BadRequest with its own status and message, and any other std::exception with a 400. POST
 * handlers go through guarded as well, which runs foreignRequest with the accepted body types
 * before the handler and throws its refusal into the same error path. The admission decisions,
 * presets, companions and version stored here are what the handlers in Answers.cpp read when the
 * client asks.
 */
#include "AdminApi.h"
#include "Http.h"
#include "SameOrigin.h"

#include <QByteArray>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace zelvan::examserver {

namespace {

// Shared by every POST handler that takes a JSON body; the second argument names the body for
// parseJSON.
json parseBody(const httplib::Request& req) { return parseJSON(req.body, "the body"); }

}  // namespace

void admin(httplib::Server& http, Server& s) {
    // The returned handler holds a copy of fn and a reference to s, so the Server must outlive the
    // http server's handling of requests.
    auto wrap = [&s](std::function<void(const httplib::Request&, httplib::Response&)> fn) {
        return [&s, fn](const httplib::Request& req, httplib::Response& res) {
            // One lock per request, so a handler reads and changes admissions, presets, overrides
            // and the rest without another admin or client request interleaving.
            std::lock_guard lock(s.mutex_);
            try {
                fn(req, res);
            } catch (const BadRequest& e) {
                sendError(res, e.status, e.message);
            } catch (const std::exception& e) {
                // Errors that are not BadRequest are answered 400 with the exception's text.
                // Examples are std::stoi going out of range, or a nlohmann::json type error from
                // value().
                sendError(res, 400, e.what());
            }
        };
    };
    // Every admin POST passes the same-origin check first: a web page elsewhere cannot steer
    // the server (decide admissions, change answers, events or photos).
    auto guarded = [wrap](std::vector<std::string_view> accepted,
                          std::function<void(const httplib::Request&, httplib::Response&)> fn) {
        // The refusal is thrown inside wrap's try block, so it is answered with its own status and
        // reason while the lock is held.
        return wrap([accepted = std::move(accepted), fn](const httplib::Request& req, httplib::Response& res) {
            if (const auto refusal = foreignRequest(req, accepted))
                throw BadRequest{refusal->status, refusal->reason};
            fn(req, res);
        });
    };
    const std::vector<std::string_view> jsonBody{"application/json"};
    // Photo uploads accept these three body types; each POST hands its list to foreignRequest.
    const std::vector<std::string_view> pictureBody{"application/octet-stream", "image/png", "image/jpeg"};
    http.Get("/admin/health", wrap([&s](auto&, auto& res) { sendJSON(res, 200, json{{"status", "ok"}, {"base", s.base_}}); }));
    http.Get("/admin/requests", wrap([&s](const httplib::Request& req, httplib::Response& res) {
        std::string route = req.get_param_value("route");
        // since is used only when isDecimal accepts it, otherwise 0 lists everything. Example:
        // since=5 skips every entry whose seq is 5 or lower, so a poller passes the last seq it
        // saw.
        int since = req.has_param("since") && isDecimal(req.get_param_value("since")) ? std::stoi(req.get_param_value("since")) : 0;
        bool onlyUploads = req.get_param_value("uploads") == "1";
        json out = json::array();
        for (const auto& e : s.index_) {
            if (e["seq"].get<int>() <= since) continue;
            // An empty route filter matches every entry; a given one must equal the entry's route
            // exactly.
            if (!route.empty() && e["route"] != route) continue;
            if (onlyUploads && e["files"].empty()) continue;
            out.push_back(e);
        }
        sendJSON(res, 200, json{{"requests", out}});
    }));
    http.Get("/admin/uploads", wrap([&s](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& e : s.index_)
            if (!e["files"].empty()) out.push_back(e);
        sendJSON(res, 200, json{{"uploads", out}});
    }));
    http.Get("/admin/admissions", wrap([&s](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& a : s.admissions_)
            out.push_back(json{{"id", a.id}, {"kind", a.kind}, {"event", a.event}, {"student", a.student},
                               {"route", a.route}, {"time", a.time},
                               {"allowed", a.allowed ? json(*a.allowed) : json(nullptr)}});
        sendJSON(res, 200, json{{"admissions", out}});
    }));
    http.Post("/admin/decision", guarded(jsonBody, [&s](const httplib::Request& req, httplib::Response& res) {
        json b = parseBody(req);
        if (!b.is_object() || !b.contains("allowed") || !b["allowed"].is_boolean())
            throw BadRequest{400, "\"allowed\" must be a Boolean"};
        bool allowed = b["allowed"].get<bool>();
        int changed = 0;
        // With an id the decision overwrites whatever the admission already had; without one, only
        // undecided admissions of that event and student change.
        if (b.contains("id")) {
            if (!b["id"].is_number_integer()) throw BadRequest{400, "\"id\" must be an integer"};
            for (auto& a : s.admissions_)
                if (a.id == b["id"].get<int>()) { a.allowed = allowed; ++changed; }
            if (!changed) throw BadRequest{404, "no such admission request"};
        } else {
            if (!b.contains("event") || !b["event"].is_string() || !b.contains("student") || !b["student"].is_string())
                throw BadRequest{400, "give \"id\", or \"event\" and \"student\" as texts"};
            // A missing or empty kind matches every kind. A non-text "kind" makes value() throw,
            // which wrap answers with 400.
            std::string kind = b.value("kind", std::string());
            for (auto& a : s.admissions_)
                if (a.event == b["event"] && a.student == b["student"] && (kind.empty() || a.kind == kind) && !a.allowed) {
                    a.allowed = allowed;
                    ++changed;
                }
            // When nothing was waiting, the decision is queued as a preset and "changed" stays 0.
            // admissionRequest in Answers.cpp consumes the first matching preset for the next
            // request. Example: deciding for student "7" before it asks gives changed 0, and its
            // next request is stored already decided.
            if (!changed) s.presets_.push_back({b["event"].get<std::string>(), b["student"].get<std::string>(), kind, allowed});
        }
        sendJSON(res, 200, json{{"status", "ok"}, {"changed", changed}});
    }));
    http.Post("/admin/next-answer", guarded(jsonBody, [&s](const httplib::Request& req, httplib::Response& res) {
        json b = parseBody(req);
        if (!b.is_object() || !b.contains("route") || !b["route"].is_string())
            throw BadRequest{400, "\"route\" must be a text"};
        Override o;
        o.route = b["route"].get<std::string>();
        // Strips one leading slash so "/mod_api/x/" and "mod_api/x/" name the same route.
        if (!o.route.empty() && o.route.front() == '/') o.route.erase(0, 1);
        if (b.contains("status")) {
            if (!b["status"].is_number_integer() || b["status"] < 100 || b["status"] > 599)
                throw BadRequest{400, "\"status\" must be an HTTP status"};
            o.status = b["status"].get<int>();
        }
        // Any JSON value is accepted as the body, unchecked.
        if (b.contains("body")) o.body = b["body"];
        if (b.contains("raw")) {
            if (!b["raw"].is_string()) throw BadRequest{400, "\"raw\" must be a text"};
            o.raw = b["raw"].get<std::string>();
        }
        // When both raw and raw_base64 are given, the decoded bytes replace raw because this step
        // runs later, and the type becomes application/octet-stream.
        if (b.contains("raw_base64")) {
            if (!b["raw_base64"].is_string()) throw BadRequest{400, "\"raw_base64\" must be a text"};
            const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(b["raw_base64"].get<std::string>()));
            o.raw = bytes.toStdString();
            o.rawType = "application/octet-stream";
        }
        if (b.contains("headers")) {
            if (!b["headers"].is_object()) throw BadRequest{400, "\"headers\" must be an object of texts"};
            for (const auto& [name, value] : b["headers"].items()) {
                if (!value.is_string()) throw BadRequest{400, "\"headers\" must be an object of texts"};
                const std::string text = value.get<std::string>();
                // CR, LF or NUL in a name or value is refused, so each header stays one line of
                // the answer.
                auto bad = [](const std::string& t) { return t.find_first_of("\r\n") != std::string::npos || t.find('\0') != std::string::npos; };
                if (name.empty() || bad(name) || bad(text)) throw BadRequest{400, "header names and values are one line"};
                o.headers.emplace_back(name, text);
            }
        }
        if (b.contains("count")) {
            if (!b["count"].is_number_integer() || b["count"] < 1) throw BadRequest{400, "\"count\" must be >= 1"};
            o.count = b["count"].get<int>();
        }
        // A non-text match_file makes value() throw, answered 400 by wrap.
        if (b.contains("match_file")) o.matchFile = b.value("match_file", std::string());
        if (b.contains("wait_for")) {
            if (!b["wait_for"].is_number_integer() || b["wait_for"] < 1 || b["wait_for"] > 100)
                throw BadRequest{400, "\"wait_for\" must be 1..100"};
            o.waitFor = b["wait_for"].get<int>();
            // Giving wait_for also resets the route's inFlight_ counter to 0.
            s.inFlight_[o.route] = 0;
        }
        if (b.contains("delay_ms")) {
            if (!b["delay_ms"].is_number_integer() || b["delay_ms"] < 1 || b["delay_ms"] > 120000)
                throw BadRequest{400, "\"delay_ms\" must be 1..120000"};
            o.delayMs = b["delay_ms"].get<int>();
        }
        // Overrides are appended in arrival order; this handler only queues them.
        s.overrides_.push_back(o);
        sendJSON(res, 200, json{{"status", "ok"}});
    }));
    http.Get("/admin/held", wrap([&s](const httplib::Request&, httplib::Response& res) {
        sendJSON(res, 200, json{{"held", s.held_}});
    }));
    http.Post("/admin/companion", guarded(jsonBody, [&s](const httplib::Request& req, httplib::Response& res) {
        json b = parseBody(req);
        if (!b.is_object() || !b.contains("event") || !b["event"].is_string() || !b.contains("student") ||
            !b["student"].is_string() || !b.contains("present") || !b["present"].is_boolean())
            throw BadRequest{400, "give \"event\", \"student\" (texts) and \"present\" (Boolean)"};
        // check_mobile_server_com in Answers.cpp looks this map up with the event code and the
        // decimal student code as text. So "student" must be that number written as a string, such
        // as "7".
        s.companions_[{b["event"].get<std::string>(), b["student"].get<std::string>()}] = b["present"].get<bool>();
        sendJSON(res, 200, json{{"status", "ok"}});
    }));
    http.Post("/admin/version", guarded(jsonBody, [&s](const httplib::Request& req, httplib::Response& res) {
        json b = parseBody(req);
        if (!b.is_object()) throw BadRequest{400, "expected a JSON object"};
        // Stored as given and sent back unchanged by version() in Answers.cpp.
        s.version_ = b;
        sendJSON(res, 200, json{{"status", "ok"}});
    }));
    http.Get("/admin/events", wrap([&s](const httplib::Request&, httplib::Response& res) {
        sendJSON(res, 200, json{{"events", s.events_}});
    }));
    http.Post("/admin/events", guarded(jsonBody, [&s](const httplib::Request& req, httplib::Response& res) {
        s.addEvent(parseBody(req));
        sendJSON(res, 200, json{{"status", "ok"}});
    }));
    http.Get("/admin/students", wrap([&s](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& [code, list] : s.students_)
            for (const auto& st : list)
                out.push_back(json{{"event", code}, {"name", st.name}, {"student_code", st.code},
                                   {"started", st.startedAt.has_value()}});
        sendJSON(res, 200, json{{"students", out}});
    }));
    // A reference photo the events may point at with "{base}photos/<name>".
    http.Post(R"(/admin/photos/([A-Za-z0-9_.-]{1,80}))", guarded(pictureBody, [&s](const httplib::Request& req, httplib::Response& res) {
        // The route pattern already limits the name to 1 to 80 letters, digits, '_', '.' or '-'.
        std::string name = req.matches[1];
        // A leading dot rules out "." and "..", so the name stays a plain file inside the photos
        // directory.
        if (name.front() == '.') throw BadRequest{400, "bad photo name"};
        fs::create_directories(s.data_ / "photos");
        // A photo of the same name is overwritten.
        std::ofstream out(s.data_ / "photos" / name, std::ios::binary);
        out.write(req.body.data(), std::streamsize(req.body.size()));
        // The URL points at the GET /photos route registered below.
        sendJSON(res, 200, json{{"status", "ok"}, {"url", s.base_ + "photos/" + name}});
    }));
    // Registered without wrap, so this read takes no lock and is not passed through wrap's error
    // answers.
    http.Get(R"(/photos/([A-Za-z0-9_.-]{1,80}))", [&s](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        fs::path p = s.data_ / "photos" / name;
        if (name.front() == '.' || !fs::is_regular_file(p)) {
            sendError(res, 404, "no such photo");
            return;
        }
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The type follows the extension only: ".png" is image/png, every other name image/jpeg.
        res.set_content(bytes, name.ends_with(".png") ? "image/png" : "image/jpeg");
    });
}

}  // namespace zelvan::examserver
