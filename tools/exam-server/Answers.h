#pragma once
// What the client routes answer, in the forms the client reads: the login, the exam start, the
// event's settings and data, the admission requests and their polls, the uploads, the exam-mode
// answers and the version. A handler runs with the server's lock held and answers through res,
// or throws BadRequest.

#include "State.h"

#include <httplib.h>

#include <map>
#include <string>

namespace zelvan::examserver {

// Which admission a request or an upload opens, and which poll reads it.
inline const std::map<std::string, std::string> kAdmissionRequests = {
    {"external_notifications/allow_no_cam/", "cam"},
    {"external_notifications/allow_no_mic/", "mic"},
    {"external_notifications/allow_v_m/", "vm"},
    {"external_notifications/allow_manual_admission/", "manual"},
    {"external_notifications/allow_no_mobile/", "mobile"},
};
inline const std::map<std::string, std::string> kAdmissionPolls = {
    {"external_notifications/check_cam_permission/", "cam"},
    {"external_notifications/check_mic_permission/", "mic"},
    {"external_notifications/check_v_m_permission/", "vm"},
    {"external_notifications/check_manual_admission/", "manual"},
    {"external_notifications/check_mobile_permission/", "mobile"},
};

struct UploadRoute {
    const char* path;
    const char* part;
    bool ctSet;  // "code", "ctime", "id", "s_name"; otherwise "code" + "e_id" (or "s_name" for single)
};
inline const UploadRoute kUploads[] = {
    {"external_notifications/upload_cam/", "fimage", false},
    {"external_notifications/upload_screen/", "simage", false},
    {"external_notifications/upload_rear_stream/", "simage", false},
    {"external_notifications/audio_cheat/", "audio", true},
    {"external_notifications/faces/", "image", true},
    {"external_notifications/upload_single_cheat/", "report", false},
    {"external_notifications/open_program/", "image", true},
    {"external_notifications/student_identification/", "image", true},
    {"external_notifications/upload_for_monitor/", "fimage", false},
    {"external_notifications/allow_manual_admission/", "image", true},
    {"external_notifications/allow_no_mobile/", "simage", true},
};

void login(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void startExam(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void eventRoute(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void admissionRequest(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void admissionPoll(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void upload(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void examModeMetadata(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void examModeAnswers(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);
void version(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route);

}  // namespace zelvan::examserver
