/*
 * Answers the client routes of the exam server from the event objects and the shared Server state.
 * login and startExam find a student of an event by name or register one with the next student
 * code. startExam records the start time that later remaining-time answers count down from.
 * eventRoute answers the smaller routes of one event by comparing the route text. Admission
 * requests become Admission records, decided at once by a waiting preset or autoApprove_, or left
 * for /admin/decision, and admissionPoll reads back the newest one.
 */
#include "Answers.h"
#include "Http.h"
#include "Zip.h"

#include <QColor>

#include <algorithm>
#include <set>

using nlohmann::json;

namespace zelvan::examserver {

namespace {

// Copies the event minus the serverOnly members, passes it through withBase with s.base_, then
// sets the student and timing members over it.
json loginAnswer(Server& s, const json& e, const std::string& name, Student& st, bool existing) {
    // These event members are kept out of the login answer; every other member is copied as it is.
    static const std::set<std::string> serverOnly = {"description", "login_status", "questions", "brand_file",
                                                     "recording_programs_list", "class_id", "duration_minutes"};
    json a = json::object();
    for (auto it = e.begin(); it != e.end(); ++it)
        if (!serverOnly.count(it.key())) a[it.key()] = it.value();
    a = withBase(a, s.base_);
    a["student_name"] = name;
    a["student_code"] = std::to_string(st.code);
    a["id"] = st.code;
    // An integer "end" is taken as it is; anything else becomes 24 hours from now in epoch
    // seconds.
    a["end"] = e.contains("end") && e["end"].is_number_integer() ? e["end"].get<std::int64_t>()
                                                                 : epochSeconds() + 24 * 3600;
    a["event_type"] = true;
    a["exam"] = true;
    // A student who has already started is answered "failed" with cause "exist" and the minutes
    // left. Example: a 60-minute event started 1530 s ago gives 1530 / 60 = 25, so "35". After 61
    // minutes the max keeps it at "0".
    if (existing) {
        std::int64_t left = std::max<std::int64_t>(0, s.minutes(e) - (epochSeconds() - *st.startedAt) / 60);
        a["status"] = "failed";
        a["cause"] = "exist";
        a["resend_start"] = false;
        a["remaining_time"] = std::to_string(left);
    } else {
        a["status"] = "success";
        a["resend_start"] = true;
        // Before the start the full duration is given, as text here while startExam sends a
        // number.
        a["remaining_time"] = std::to_string(s.minutes(e));
    }
    return a;
}

// Most members go through flag(). mobile and remove_if_no_person count only when the event holds a
// real Boolean, and are false otherwise.
json settingsAnswer(const json& e) {
    json a{{"status", "success"}};
    for (const char* key : {"microphone", "face_rec", "is_monitor", "word_file", "excel_file", "scanning", "same_prof",
                            "manual_approve", "proctor_only", "brand"})
        a[key] = flag(e, key);
    for (const char* key : {"mobile", "remove_if_no_person"})
        a[key] = e.contains(key) && e[key].is_boolean() ? e[key].get<bool>() : false;
    // recording_type is passed on only when it is a text, else the text "0".
    a["recording_type"] = e.contains("recording_type") && e["recording_type"].is_string() ? e["recording_type"] : json("0");
    // The defaults are the text "[]", not an empty array; an event value of any type passes
    // through.
    a["allowed_p"] = e.value("allowed_p", json("[]"));
    a["allowed_w"] = e.value("allowed_w", json("[]"));
    a["proctor_method_int"] = e.value("proctor_method_int", json(1));
    return a;
}

void requireForm(const httplib::Request& req) {
    if (!req.is_multipart_form_data()) throw BadRequest{415, "expected a multipart form"};
}

}  // namespace

void login(Server& s, const httplib::Request& req, httplib::Response& res, const std::string&) {
    // rfind at position 0 is a prefix test, so a type followed by parameters such as ";
    // charset=UTF-8" still passes.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        throw BadRequest{415, "expected a URL-encoded form"};
    std::string code = Server::required(req, "e_code");
    std::string name = Server::required(req, "s_name");
    const json* e = s.event(code);
    // An unknown code is a normal 200 answer with cause "wrong_code", not an error status.
    if (!e) {
        sendJSON(res, 200, json{{"status", "failed"}, {"cause", "wrong_code"}});
        return;
    }
    // A text "login_status" in the event replaces the whole answer with just that status.
    if (e->contains("login_status") && (*e)["login_status"].is_string()) {
        sendJSON(res, 200, json{{"status", (*e)["login_status"]}});
        return;
    }
    auto& list = s.students_[code];
    Student* st = nullptr;
    // The last student of that name wins. A new name gets the next value of nextStudentCode_, a
    // counter shared by all events.
    for (auto& x : list)
        if (x.name == name) st = &x;
    if (!st) {
        list.push_back(Student{name, s.nextStudentCode_++, std::nullopt});
        st = &list.back();
    }
    // existing is true only after startExam, so a student who logged in but never started logs in
    // again with "success".
    sendJSON(res, 200, loginAnswer(s, *e, name, *st, st->startedAt.has_value()));
}

void startExam(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
    std::string code = Server::required(req, "e_code");
    std::string name = Server::required(req, "s_name");
    const json& e = s.requiredEvent(code);
    auto& list = s.students_[code];
    Student* st = nullptr;
    for (auto& x : list)
        if (x.name == name) st = &x;
    if (!st) {  // launch-link students are not registered through the login
        list.push_back(Student{name, s.nextStudentCode_++, std::nullopt});
        st = &list.back();
    }
    // Only the first start sets the time, so repeated starts keep counting down from it.
    if (!st->startedAt) st->startedAt = epochSeconds();
    std::int64_t left = std::max<std::int64_t>(0, s.minutes(e) - (epochSeconds() - *st->startedAt) / 60);
    json a{{"status", "success"}, {"remaining_time", left}};
    if (flag(e, "with_url")) a["url"] = withBase(e.value("url", json("no")), s.base_);
    sendJSON(res, 200, a);
}

void eventRoute(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
    // The event code is taken from e_code, then code, then the required event_code.
    std::string code = Server::field(req, "e_code");
    if (code.empty()) code = Server::field(req, "code");
    if (code.empty()) code = Server::required(req, "event_code");
    const json& e = s.requiredEvent(code);

    if (route == "mod_api/get_team_url_new/") {
        Server::requiredStudent(req, "s_code");
        sendJSON(res, 200, settingsAnswer(e));
    } else if (route == "mod_api/black_list_mac/") {
        sendJSON(res, 200, json{{"status", "success"},
                                {"recording_programs_list",
                                 e.value("recording_programs_list",
                                         json("obs@#@simplescreenrecorder@#@kazam@#@vokoscreenng@#@peek"))}});
    } else if (route == "mod_api/received_exam_start/") {
        Server::requiredStudent(req, "s_code");
        sendJSON(res, 200, json{{"status", "success"}});
    } else if (route == "external_notifications/start_student_event/") {
        Server::required(req, "s_name");
        sendJSON(res, 200, json{{"status", "done"}});
    } else if (route == "mod_api/get_remaining_time/") {
        std::string name = Server::required(req, "s_name");
        std::int64_t left = s.minutes(e);
        for (auto& st : s.students_[code])
            if (st.name == name && st.startedAt)
                left = std::max<std::int64_t>(0, s.minutes(e) - (epochSeconds() - *st.startedAt) / 60);
        json a{{"status", "success"}, {"remaining_time", left}};
        if (flag(e, "with_url")) a["url"] = withBase(e.value("url", json("no")), s.base_);
        sendJSON(res, 200, a);
    } else if (route == "mod_api/check_mobile_server_com/" ||
               route == "external_notifications/check_mobile_server_com/") {
        // The first letter tells mod_api ('m') from external_notifications ('e'), which carry the
        // student in s_code and e_id respectively.
        std::int64_t st = route[0] == 'm' ? Server::requiredStudent(req, "s_code") : Server::requiredStudent(req, "e_id");
        auto it = s.companions_.find({code, std::to_string(st)});
        // A missing companion entry counts as absent; both members report the same value.
        bool present = it != s.companions_.end() && it->second;
        sendJSON(res, 200, json{{"status", "success"}, {"mobile_entered", present}, {"allowed", present}});
    } else if (route == "external_notifications/send_private_chat/") {
        Server::requiredStudent(req, "e_id");
        Server::required(req, "message");
        sendJSON(res, 200, json{{"status", "done"}});
    } else if (route == "external_notifications/chat_seen/") {
        Server::requiredStudent(req, "e_id");
        sendJSON(res, 200, json{{"status", "done"}});
    } else if (route == "mod_api/download_brand_file/") {
        if (!flag(e, "brand")) throw BadRequest{404, "this event has no brand package"};
        std::string name = e.value("brand_file", std::string("welcome.png"));
        // The picture is a generated 640x360 PNG whatever extension brand_file has, stored in the
        // zip under the safe file name.
        std::string picture = pictureBytes(640, 360, QColor(0, 110, 160), "PNG");
        res.status = 200;
        res.set_header("Content-Disposition", "attachment; filename=" + safeFileName(name) + ".zip");
        res.set_content(zipStored({{safeFileName(name), picture}}), "application/zip");
    } else if (route == "external_notifications/download_scan_mobile/") {
        Server::requiredStudent(req, "id");
        // Two generated JPEG pages of the same size with different colours.
        std::string page1 = pictureBytes(620, 877, Qt::white, "JPEG");
        std::string page2 = pictureBytes(620, 877, QColor(250, 250, 240), "JPEG");
        res.status = 200;
        res.set_header("Content-Disposition", "attachment; filename=images.zip");
        res.set_content(zipStored({{"page1.jpg", page1}, {"page2.jpg", page2}}), "application/zip");
    } else if (route == "examination/api/pc_exam_data/") {
        std::int64_t st = Server::requiredStudent(req, "student_id");
        // class_id defaults to 1 and exam_name comes from eve_name, defaulting to "Exam".
        json data{{"class_id", e.value("class_id", 1)},
                  {"event_id", code},
                  {"student_id", st},
                  {"exam_name", e.value("eve_name", std::string("Exam"))},
                  {"duration", s.minutes(e)},
                  {"questions", e.value("questions", json::array())}};
        // The student's details form of the exam page, when the event has one.
        if (e.contains("metadata")) data["metadata"] = e["metadata"];
        // The answer is a JSON text whose content is the exam data.
        sendJSON(res, 200, json(data.dump()));
    } else {
        throw BadRequest{404, "unknown route"};
    }
}

void admissionRequest(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
    std::string code = Server::required(req, "code");
    s.requiredEvent(code);
    std::int64_t st = Server::requiredStudent(req, "id");
    Server::required(req, "ctime");
    Server::required(req, "s_name");
    Admission a;
    // Ids follow the number of stored admissions, so the first request gets 1 and /admin/decision
    // can name it by id.
    a.id = int(s.admissions_.size()) + 1;
    a.kind = kAdmissionRequests.at(route);
    a.event = code;
    a.student = std::to_string(st);
    a.route = route;
    a.time = nowText();
    // A decision given before the request answers this request and no other.
    auto preset = std::find_if(s.presets_.begin(), s.presets_.end(), [&](const Server::Preset& p) {
        return p.event == a.event && p.student == a.student && (p.kind.empty() || p.kind == a.kind);
    });
    // Only the first matching preset in queue order is used. Without a preset and without
    // autoApprove_, allowed stays empty and the poll answers "pending".
    if (preset != s.presets_.end()) {
        a.allowed = preset->allowed;
        s.presets_.erase(preset);
    } else if (s.autoApprove_) {
        a.allowed = true;
    }
    s.admissions_.push_back(a);
    sendJSON(res, 200, json{{"status", "done"}});
}

void admissionPoll(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
    std::string code = Server::required(req, "e_code");
    s.requiredEvent(code);
    std::string st = std::to_string(Server::requiredStudent(req, "e_id"));
    // "allow_manual_admission" without a picture is the check family's poll of the manual admission.
    const std::string kind =
        route == "external_notifications/allow_manual_admission/" ? std::string("manual") : kAdmissionPolls.at(route);
    // Searches newest first, and only the newest matching admission counts. Example: an older one
    // refused and a newer one undecided gives "pending", because the loop breaks at the newer one.
    for (auto it = s.admissions_.rbegin(); it != s.admissions_.rend(); ++it) {
        if (it->event != code || it->student != st || it->kind != kind) continue;
        if (it->allowed) {
            sendJSON(res, 200, json{{"status", "done"}, {"allowed", *it->allowed}});
            return;
        }
        break;
    }
    // Also the answer when the student has no admission of this kind.
    sendJSON(res, 200, json{{"status", "pending"}});
}

void upload(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
    const UploadRoute* u = nullptr;
    // Takes the last kUploads entry whose path equals the route.
    for (const auto& x : kUploads)
        if (route == x.path) u = &x;
    // Without an "image" part this route is the manual admission poll, handled before any upload
    // checks.
    if (route == "external_notifications/allow_manual_admission/" && !Server::filePart(req, "image")) {
        admissionPoll(s, req, res, route);
        return;
    }
    std::string code = Server::required(req, "code");
    s.requiredEvent(code);
    // ctSet routes carry id, ctime and s_name like an admission request; upload_single_cheat needs
    // only s_name; the rest need e_id.
    if (u->ctSet) {
        Server::requiredStudent(req, "id");
        Server::required(req, "ctime");
        Server::required(req, "s_name");
    } else if (route == "external_notifications/upload_single_cheat/") {
        Server::required(req, "s_name");
    } else {
        Server::requiredStudent(req, "e_id");
    }
    if (!Server::filePart(req, u->part))
        throw BadRequest{400, std::string("missing file part \"") + u->part + "\""};
    // Admission uploads are answered by admissionRequest, which reads the fields again and records
    // the Admission.
    if (kAdmissionRequests.count(route)) {
        admissionRequest(s, req, res, route);
        return;
    }
    sendJSON(res, 200, json{{"status", "done"}});
}

void examModeMetadata(Server& s, const httplib::Request& req, httplib::Response& res, const std::string&) {
    // Prefix test as in login, so parameters after the type are allowed.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        throw BadRequest{415, "expected a JSON body"};
    json body = parseJSON(req.body, "the body");
    if (!body.is_object()) throw BadRequest{400, "expected a JSON object"};
    // All four members must be present, but only event_code is checked further and nothing is
    // stored.
    for (const char* key : {"event_code", "class_id", "student_id", "metaData"})
        if (!body.contains(key)) throw BadRequest{400, std::string("missing member \"") + key + "\""};
    if (!body["event_code"].is_string()) throw BadRequest{400, "\"event_code\" must be a text"};
    s.requiredEvent(body["event_code"].get<std::string>());
    sendJSON(res, 200, json{{"status", "success"}});
}

void examModeAnswers(Server& s, const httplib::Request& req, httplib::Response& res, const std::string&) {
    requireForm(req);
    s.requiredEvent(Server::required(req, "eventCode"));
    Server::required(req, "classId");
    Server::requiredStudent(req, "studentId");
    json answers = parseJSON(Server::required(req, "answers"), "\"answers\"");
    if (!answers.is_array()) throw BadRequest{400, "\"answers\" must be a JSON array"};
    for (const auto& a : answers) {
        if (!a.is_object()) throw BadRequest{400, "every answer must be a JSON object"};
        if (a.contains("file_key")) {
            // A file_key must be a text naming a file part that arrived in this same form.
            if (!a["file_key"].is_string() || !Server::filePart(req, a["file_key"].get<std::string>()))
                throw BadRequest{400, "an answer names a file part that did not arrive"};
        }
    }
    // received is the number of answers in the array.
    sendJSON(res, 200, json{{"status", "success"}, {"received", answers.size()}});
}

void version(Server& s, const httplib::Request&, httplib::Response& res, const std::string&) {
    // Sends whatever object /admin/version last stored.
    sendJSON(res, 200, s.version_);
}

}  // namespace zelvan::examserver
