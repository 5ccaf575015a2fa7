/*
 * Registers each client path with httplib and sends every request through serve. serve runs under
 * the server's mutex: it records the request, then answers with the first steered answer matching
 * the route and file name, or with the route's handler. POST routes first read their bodies with
 * receive, outside the lock, and publish the Received through Received::current() while serving.
 * The Server is captured by reference, so it must outlive the httplib server.
 */
#include "ClientRoutes.h"
#include "Answers.h"
#include "Bodies.h"
#include "Http.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using nlohmann::json;

namespace zelvan::examserver {

namespace {

using Handler = std::function<void(Server&, const httplib::Request&, httplib::Response&, const std::string& route)>;

// Every route passes through here: record, apply a steered answer, or run the handler.
void serve(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route,
           const Handler& handler, const Received* received = nullptr) {
    // The lock is released only while waiting for concurrent requests or sleeping a delay below.
    std::unique_lock lock(s.mutex_);
    try {
        json entry = s.record(req, route, received);
        std::string fileName;
        // The last file_name among the recorded files, or empty when there are none.
        for (const auto& f : entry["files"]) fileName = f["file_name"].get<std::string>();
        for (auto it = s.overrides_.begin(); it != s.overrides_.end(); ++it) {
            if (it->route != route) continue;
            if (!it->matchFile.empty() && it->matchFile != fileName) continue;
            // Copied before erase, which would invalidate it; count counts the answers still to
            // give.
            Override o = *it;
            if (--it->count <= 0) s.overrides_.erase(it);
            // The lock is released while waiting, for up to 10 seconds, until waitFor requests of
            // this route have arrived. "together" tells whether they did, and it is added to the
            // held log and to an object body as "concurrent".
            if (o.waitFor > 0) {
                ++s.inFlight_[route];
                s.arrived_.notify_all();
                s.arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return s.inFlight_[route] >= o.waitFor; });
                const bool together = s.inFlight_[route] >= o.waitFor;
                s.held_.push_back(json{{"route", route}, {"file_name", fileName}, {"seq", entry["seq"]},
                                       {"together", together}});
                json body = o.body.value_or(json{{"status", "done"}});
                if (body.is_object()) body["concurrent"] = together;
                o.body = body;
            }
            if (o.delayMs > 0) {
                // Held without holding the server: other requests are answered meanwhile.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
                lock.lock();
            }
            res.status = o.status;
            res.set_header("X-Steered", "1");
            for (const auto& [name, value] : o.headers) res.set_header(name, value);
            if (o.raw) res.set_content(*o.raw, o.rawType);
            else res.set_content(serialise(o.body.value_or(json{{"status", "done"}})), "application/json");
            return;
        }
        handler(s, req, res, route);
    } catch (const BadRequest& e) {
        sendError(res, e.status, e.message);
    } catch (const std::exception& e) {
        sendError(res, 400, e.what());
    }
}

// Handlers are captured by value; the pattern is the route with a leading slash.
void addRoute(httplib::Server& http, Server& s, const char* method, const std::string& route, Handler handler) {
    const std::string pattern = "/" + route;
    if (std::string(method) == "GET") {
        http.Get(pattern, [&s, route, handler](const httplib::Request& req, httplib::Response& res) {
            serve(s, req, res, route, handler);
        });
        return;
    }
    // The body is read here, before the server's lock is taken: uploads arrive in parallel, and
    // their files go to disk as they arrive.
    http.Post(pattern, [&s, route, handler](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content) {
        // One per request; its temporary upload files are removed when it goes out of scope after
        // the answer.
        Received in;
        if (!receive(s.data_, req, content, res, in)) return;
        Received::current() = &in;
        serve(s, in.req, res, route, handler, &in);
        Received::current() = nullptr;
    });
    // Only POST routes are listed, with their leading slash.
    streamedPaths().insert(pattern);
}

}  // namespace

// The paths whose multipart bodies go to disk as they arrive (the client's POST routes).
std::set<std::string>& streamedPaths() {
    static std::set<std::string> paths;
    return paths;
}

// allow_manual_admission and allow_no_mobile are registered through kUploads with upload, not with
// admissionRequest.
void clientRoutes(httplib::Server& http, Server& server) {
    addRoute(http, server, "POST", "mod_api/add_not_reg_student_new/", login);
    addRoute(http, server, "POST", "mod_api/inv_stu_start_exam/", startExam);
    for (const char* r : {"mod_api/get_remaining_time/", "external_notifications/start_student_event/",
                          "mod_api/get_team_url_new/", "mod_api/received_exam_start/",
                          "external_notifications/download_scan_mobile/", "mod_api/black_list_mac/",
                          "mod_api/check_mobile_server_com/", "external_notifications/check_mobile_server_com/",
                          "external_notifications/send_private_chat/", "external_notifications/chat_seen/",
                          "mod_api/download_brand_file/", "examination/api/pc_exam_data/"})
        addRoute(http, server, "POST", r, eventRoute);
    for (const char* r : {"external_notifications/allow_no_cam/", "external_notifications/allow_no_mic/",
                          "external_notifications/allow_v_m/"})
        addRoute(http, server, "POST", r, admissionRequest);
    for (const auto& [r, kind] : kAdmissionPolls) addRoute(http, server, "POST", r, admissionPoll);
    for (const auto& u : kUploads) addRoute(http, server, "POST", u.path, upload);
    addRoute(http, server, "GET", "notification/mac_version2/", version);
    addRoute(http, server, "GET", "notification/mac_version/", version);
    addRoute(http, server, "POST", "examination/submit_student_metadata/", examModeMetadata);
    addRoute(http, server, "POST", "examination/pc_submit_answers2/", examModeAnswers);
}

}  // namespace zelvan::examserver
