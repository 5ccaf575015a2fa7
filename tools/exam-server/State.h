#pragma once
// What the local exam server holds: the events, the students who logged in, every request that
// arrived (the index, with the uploaded files under the data folder), the admission requests and
// their decisions, and the answers steered through the admin API. One Server, guarded by its mutex.

#include "Bodies.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvan::examserver {

struct Override {
    std::string route;
    int status = 200;
    std::optional<nlohmann::json> body;
    std::optional<std::string> raw;
    std::string rawType = "text/html";
    std::vector<std::pair<std::string, std::string>> headers;
    int count = 1;
    std::string matchFile;
    int waitFor = 0;
    int delayMs = 0;  // a slow server: the answer leaves this long after the request arrived
};

struct Admission {
    int id = 0;
    std::string kind;  // cam, mic, vm, manual, mobile
    std::string event;
    std::string student;
    std::string route;
    std::optional<bool> allowed;
    std::string time;
};

struct Student {
    std::string name;
    std::int64_t code = 0;
    std::optional<std::int64_t> startedAt;  // epoch seconds of the exam start
};

class Server {
public:
    Server(std::filesystem::path data, bool autoApprove) : data_(std::move(data)), autoApprove_(autoApprove) {}

    std::filesystem::path data_;
    bool autoApprove_;
    std::string base_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    nlohmann::json events_ = nlohmann::json::object();  // code -> event
    nlohmann::json version_ = nlohmann::json{{"version", 2}, {"link", "https://zelvan.example/download"}};
    std::map<std::string, std::vector<Student>> students_;
    std::int64_t nextStudentCode_ = 1001;
    std::vector<nlohmann::json> index_;
    std::map<std::string, std::size_t> uploadKeys_;  // an upload's route, fields and checksums -> its index entry
    int nextSeq_ = 1;
    std::vector<Admission> admissions_;
    struct Preset {
        std::string event, student, kind;  // kind empty: any kind
        bool allowed = false;
    };
    std::vector<Preset> presets_;  // decisions given before the request; each answers one request
    std::map<std::pair<std::string, std::string>, bool> companions_;
    std::deque<Override> overrides_;
    std::map<std::string, int> inFlight_;
    std::vector<nlohmann::json> held_;  // requests held by "wait_for": whether the awaited number arrived together

    // ---- events

    void loadEvents(const std::filesystem::path& file);
    void addEvent(const nlohmann::json& e);
    const nlohmann::json* event(const std::string& code);
    Student* student(const std::string& code, std::int64_t studentCode);
    int minutes(const nlohmann::json& e) const;

    // ---- index

    // A text field for the index: whole when small, else a prefix plus size and checksum.
    static void keepField(nlohmann::json& fields, nlohmann::json& large, const std::string& key,
                          const std::string& value);

    // Records the request: uploaded files under uploads/, one entry in the index and in
    // index.jsonl. The entry is serialised before it is kept, so a kept entry always serialises.
    // streamed: the request's file parts as they were written to disk while they arrived, in the
    // order of its file parts in req.files (which then hold no content); without it, the file
    // parts' content is in req.files.
    nlohmann::json record(const httplib::Request& req, const std::string& route,
                          const Received* received = nullptr);

    // ---- field access

    // A form may hold a text field and a file part under one name (the manual admission sends
    // "image" as both): field() reads the text field, filePart() the part with a file name.
    static std::string field(const httplib::Request& req, const char* key);
    static const httplib::MultipartFormData* filePart(const httplib::Request& req, const std::string& key);
    static std::string required(const httplib::Request& req, const char* key);
    static std::int64_t requiredStudent(const httplib::Request& req, const char* key);
    const nlohmann::json& requiredEvent(const std::string& code);
};

}  // namespace zelvan::examserver
