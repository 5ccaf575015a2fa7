// zelvan-exam-server: a local proctoring server on 127.0.0.1 for development, the local demo
// and the integration tests. It serves every route the client uses with answers in the forms
// the client reads, keeps what arrives under its data folder with an index, and has a small
// JSON admin API under /admin/ to read what arrived and to steer its answers.

#include "Certificates.h"
#include "Connections.h"
#include "Console.h"
#include "SameOrigin.h"
#include "Zip.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelvan::examserver;

namespace {

// ---------------------------------------------------------------- helpers

struct BadRequest {
    int status;
    std::string message;
};

// Answers replace bytes that are not UTF-8 (an error text may quote the request) instead of failing.
std::string serialise(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void sendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(serialise(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJSON(res, status, json{{"status", "failed"}, {"error", message}});
}

bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() == 1.0;
    if (it->is_string()) {
        std::string s = it->get<std::string>();
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s == "true";
    }
    return false;
}

std::string sha256Hex(const std::string& data) {
    return QCryptographicHash::hash(QByteArrayView(data.data(), qsizetype(data.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// A stored file name: letters, digits, ".", "_" and "-" only, no leading dot, at most 80 characters.
std::string safeFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out.push_back(char(c));
        else out.push_back('_');
    }
    while (!out.empty() && out.front() == '.') out.front() = '_';
    if (out.size() > 80) out = out.substr(out.size() - 80);
    if (out.empty()) out = "file";
    return out;
}

// Text as valid UTF-8: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string validUTF8(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size())).toStdString();
}

// JSON nested deeper than this is refused before it is parsed: copying or writing a deeper value
// recurses once per level and would run out of stack.
constexpr int kMaxJSONDepth = 64;

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count).
int nestingDepth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

json parseJSON(const std::string& text, const std::string& what) {
    if (nestingDepth(text) > kMaxJSONDepth)
        throw BadRequest{400, what + " is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels"};
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw BadRequest{400, what + " is not JSON (" + e.what() + ")"};
    }
}

// Fields and JSON bodies up to this size are kept whole in the index; of a larger one only the
// first kLargePrefix bytes, its size and its SHA-256 (the index lives in memory for the server's life).
constexpr std::size_t kKeptWhole = 64 * 1024;
constexpr std::size_t kLargePrefix = 4 * 1024;

bool isDecimal(const std::string& s) {
    static const std::regex re("^[+-]?[0-9]{1,18}$");
    return std::regex_match(s, re);
}

std::string nowText() {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

std::int64_t epochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string pictureBytes(int width, int height, QColor colour, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.fillRect(width / 8, height / 8, width * 3 / 4, height / 10, QColor(30, 30, 30));
    for (int i = 0; i < 6; ++i) p.fillRect(width / 8, height / 3 + i * height / 10, width * 3 / 4, height / 40, Qt::gray);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        bytes.clear();
        buffer.seek(0);
        image.save(&buffer, "PNG");
    }
    return bytes.toStdString();
}

// Replaces "{base}" in every text of a JSON value with the server's base URL.
json withBase(json value, const std::string& base) {
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        for (std::size_t at = s.find("{base}"); at != std::string::npos; at = s.find("{base}", at + base.size()))
            s.replace(at, 6, base);
        return s;
    }
    if (value.is_object() || value.is_array())
        for (auto& v : value) v = withBase(v, base);
    return value;
}

// ---------------------------------------------------------------- bodies

// A request body the handlers hold in memory (a JSON body, a URL-encoded form, the text fields of
// a multipart form) may be this large; only files are larger, and they go to disk as they arrive.
constexpr std::size_t kMemoryBody = 8 * 1024 * 1024;
// What all request bodies held in memory at once may take together (beyond it: 503).
constexpr std::size_t kMemoryBodies = 64 * 1024 * 1024;
// The largest request (an upload, to disk).
constexpr std::size_t kLargestUpload = 256 * 1024 * 1024;

// A file part written to disk while it arrived: its temporary file in uploads/ (a dot name,
// so it is not listed) until the request is recorded, its size and its SHA-256.
struct Upload {
    std::string part;
    fs::path temp;
    std::uint64_t size = 0;
    std::string sha256;
};

// A client request whose body was read through the content reader: the request as the handlers
// read it (text fields in req.files and req.params, file parts there without their content)
// and the file parts on disk. Temporary files still here at the end are removed.
struct Received {
    httplib::Request req;
    std::vector<Upload> uploads;
    // Text fields too large to keep whole beside the rest: in req.files with their first
    // kLargePrefix bytes only; here their whole size and SHA-256. A handler cannot read them.
    struct LargeField {
        std::uint64_t size = 0;
        std::string sha256;
    };
    std::map<std::string, LargeField> largeFields;
    // The request the calling thread's handler serves, while it does.
    static const Received*& current() {
        static thread_local const Received* received = nullptr;
        return received;
    }
    Received() = default;
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    ~Received() {
        std::error_code ec;
        for (const auto& u : uploads) fs::remove(u.temp, ec);
    }
};

// ---------------------------------------------------------------- state

struct Override {
    std::string route;
    int status = 200;
    std::optional<json> body;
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
    Server(fs::path data, bool autoApprove) : data_(std::move(data)), autoApprove_(autoApprove) {}

    fs::path data_;
    bool autoApprove_;
    std::string base_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    json events_ = json::object();  // code -> event
    json version_ = json{{"version", 2}, {"link", "https://zelvan.example/download"}};
    std::map<std::string, std::vector<Student>> students_;
    std::int64_t nextStudentCode_ = 1001;
    std::vector<json> index_;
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
    std::vector<json> held_;  // requests held by "wait_for": whether the awaited number arrived together

    // ---- events

    void loadEvents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read events file " + file.string());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json samples = parseJSON(text, "the events file");
        const json& list = samples.is_array() ? samples : samples.value("events", json::array());
        for (const auto& e : list) addEvent(e);
        if (samples.is_object() && samples.contains("version") && samples["version"].is_object())
            version_ = samples["version"];
    }

    void addEvent(const json& e) {
        if (!e.is_object() || !e.contains("code") || !e["code"].is_string() || e["code"].get<std::string>().empty())
            throw BadRequest{400, "an event needs a text \"code\""};
        events_[e["code"].get<std::string>()] = e;
    }

    const json* event(const std::string& code) {
        auto it = events_.find(code);
        return it == events_.end() ? nullptr : &*it;
    }

    Student* student(const std::string& code, std::int64_t studentCode) {
        for (auto& s : students_[code])
            if (s.code == studentCode) return &s;
        return nullptr;
    }

    int minutes(const json& e) const {
        auto it = e.find("duration");
        return it != e.end() && it->is_number_integer() ? it->get<int>() : 60;
    }

    // ---- index

    // A text field for the index: whole when small, else a prefix plus size and checksum.
    static void keepField(json& fields, json& large, const std::string& key, const std::string& value) {
        const std::string name = validUTF8(key);
        if (value.size() <= kKeptWhole) {
            fields[name] = validUTF8(value);
            return;
        }
        fields[name] = validUTF8(value.substr(0, kLargePrefix));
        large[name] = json{{"size", value.size()}, {"sha256", sha256Hex(value)}};
    }

    // Records the request: uploaded files under uploads/, one entry in the index and in
    // index.jsonl. The entry is serialised before it is kept, so a kept entry always serialises.
    // streamed: the request's file parts as they were written to disk while they arrived, in the
    // order of its file parts in req.files (which then hold no content); without it, the file
    // parts' content is in req.files.
    json record(const httplib::Request& req, const std::string& route, const Received* received = nullptr) {
        const std::vector<Upload>* streamed = received ? &received->uploads : nullptr;
        auto largeField = [&](const std::string& name) -> const Received::LargeField* {
            if (!received) return nullptr;
            auto it = received->largeFields.find(name);
            return it == received->largeFields.end() ? nullptr : &it->second;
        };
        json fields = json::object();
        json large = json::object();
        for (const auto& [k, v] : req.params) keepField(fields, large, k, v);
        json files = json::array();
        int seq = nextSeq_++;
        struct FilePart {
            std::string part, fileName, contentType, sha256;
            std::uint64_t size = 0;
            const std::string* content = nullptr;  // in memory
            fs::path temp;                         // or on disk
        };
        std::vector<FilePart> parts;
        std::size_t nextStreamed = 0;
        for (const auto& [part, f] : req.files) {
            if (f.filename.empty()) continue;
            FilePart p{part, f.filename, f.content_type, {}, 0, nullptr, {}};
            if (streamed && nextStreamed < streamed->size()) {
                const Upload& u = (*streamed)[nextStreamed++];
                p.sha256 = u.sha256;
                p.size = u.size;
                p.temp = u.temp;
            } else {
                p.sha256 = sha256Hex(f.content);
                p.size = f.content.size();
                p.content = &f.content;
            }
            parts.push_back(std::move(p));
        }
        // A repeated upload (a client sending again what it never saw answered) is the same
        // route, the same fields and the same files, recognised by their checksums: it is
        // recorded, but its files are not stored a second time.
        std::string uploadKey = route;
        for (const auto& [k, v] : req.params) uploadKey += '\0' + k + '=' + sha256Hex(v);
        for (const auto& [part, f] : req.files) {
            if (!f.filename.empty()) continue;
            const auto* large = largeField(part);
            uploadKey += '\0' + part + '\0' + '\0' + (large ? large->sha256 : sha256Hex(f.content));
        }
        for (const auto& p : parts) uploadKey += '\0' + p.part + '\0' + p.fileName + '\0' + p.sha256;
        const bool hasFiles = !parts.empty();
        const json* original = nullptr;
        if (hasFiles) {
            if (auto it = uploadKeys_.find(uploadKey); it != uploadKeys_.end()) original = &index_[it->second];
        }
        for (const auto& [part, f] : req.files) {
            if (!f.filename.empty()) continue;
            if (const auto* whole = largeField(part)) {
                fields[validUTF8(part)] = validUTF8(f.content.substr(0, kLargePrefix));
                large[validUTF8(part)] = json{{"size", whole->size}, {"sha256", whole->sha256}};
            } else {
                keepField(fields, large, part, f.content);
            }
        }
        for (const auto& p : parts) {
            if (original) {
                for (const auto& o : (*original)["files"])
                    if (o["part"] == validUTF8(p.part) && o["sha256"] == p.sha256)
                        files.push_back(json{{"part", o["part"]}, {"file_name", o["file_name"]},
                                             {"content_type", o["content_type"]}, {"stored", o["stored"]},
                                             {"size", o["size"]}, {"sha256", p.sha256}});
                continue;
            }
            fs::path folder = data_ / "uploads";
            fs::create_directories(folder);
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%06d_", seq);
            fs::path stored = folder / (prefix + safeFileName(p.part) + "_" + safeFileName(p.fileName));
            if (p.content) {
                std::ofstream out(stored, std::ios::binary);
                out.write(p.content->data(), std::streamsize(p.content->size()));
            } else {
                fs::rename(p.temp, stored);  // the same folder: the file is complete under its name at once
            }
            files.push_back(json{{"part", validUTF8(p.part)},
                                 {"file_name", validUTF8(p.fileName)},
                                 {"content_type", validUTF8(p.contentType)},
                                 {"stored", fs::relative(stored, data_).string()},
                                 {"size", p.size},
                                 {"sha256", p.sha256}});
        }
        json entry{{"seq", seq},
                   {"time", nowText()},
                   {"method", validUTF8(req.method)},
                   {"route", route},
                   {"content_type", validUTF8(req.get_header_value("Content-Type"))},
                   {"user_agent", validUTF8(req.get_header_value("User-Agent"))},
                   {"fields", fields},
                   {"files", files}};
        if (!large.empty()) entry["large_fields"] = large;
        if (original) entry["repeat_of"] = (*original)["seq"];
        if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
            if (req.body.size() > kKeptWhole) {
                entry["json_size"] = req.body.size();
                entry["json_sha256"] = sha256Hex(req.body);
            } else {
                try {
                    entry["json"] = parseJSON(req.body, "the body");
                } catch (const BadRequest& e) {
                    entry["json_error"] = validUTF8(e.message);
                }
            }
        }
        const std::string line = entry.dump();
        if (hasFiles && !original) uploadKeys_.emplace(uploadKey, index_.size());
        index_.push_back(entry);
        std::ofstream log(data_ / "index.jsonl", std::ios::app);
        log << line << "\n";
        arrived_.notify_all();
        return entry;
    }

    // ---- field access

    // A form may hold a text field and a file part under one name (the manual admission sends
    // "image" as both): field() reads the text field, filePart() the part with a file name.
    static std::string field(const httplib::Request& req, const char* key) {
        if (req.has_param(key)) return req.get_param_value(key);
        if (const Received* r = Received::current(); r && r->largeFields.count(key))
            throw BadRequest{413, std::string("field \"") + key + "\" is too large"};
        auto [from, to] = req.files.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (it->second.filename.empty()) return it->second.content;
        return {};
    }

    static const httplib::MultipartFormData* filePart(const httplib::Request& req, const std::string& key) {
        auto [from, to] = req.files.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (!it->second.filename.empty()) return &it->second;
        return nullptr;
    }

    static std::string required(const httplib::Request& req, const char* key) {
        std::string v = field(req, key);
        if (v.empty()) throw BadRequest{400, std::string("missing field \"") + key + "\""};
        return v;
    }

    static std::int64_t requiredStudent(const httplib::Request& req, const char* key) {
        std::string v = required(req, key);
        if (!isDecimal(v)) throw BadRequest{400, std::string("field \"") + key + "\" must be a decimal student code"};
        return std::stoll(v);
    }

    const json& requiredEvent(const std::string& code) {
        const json* e = event(code);
        if (!e) throw BadRequest{404, "unknown event code"};
        return *e;
    }
};


// ---------------------------------------------------------------- answers

json loginAnswer(Server& s, const json& e, const std::string& name, Student& st, bool existing) {
    static const std::set<std::string> serverOnly = {"description", "login_status", "questions", "brand_file",
                                                     "recording_programs_list", "class_id", "duration_minutes"};
    json a = json::object();
    for (auto it = e.begin(); it != e.end(); ++it)
        if (!serverOnly.count(it.key())) a[it.key()] = it.value();
    a = withBase(a, s.base_);
    a["student_name"] = name;
    a["student_code"] = std::to_string(st.code);
    a["id"] = st.code;
    a["end"] = e.contains("end") && e["end"].is_number_integer() ? e["end"].get<std::int64_t>()
                                                                 : epochSeconds() + 24 * 3600;
    a["event_type"] = true;
    a["exam"] = true;
    if (existing) {
        std::int64_t left = std::max<std::int64_t>(0, s.minutes(e) - (epochSeconds() - *st.startedAt) / 60);
        a["status"] = "failed";
        a["cause"] = "exist";
        a["resend_start"] = false;
        a["remaining_time"] = std::to_string(left);
    } else {
        a["status"] = "success";
        a["resend_start"] = true;
        a["remaining_time"] = std::to_string(s.minutes(e));
    }
    return a;
}

json settingsAnswer(const json& e) {
    json a{{"status", "success"}};
    for (const char* key : {"microphone", "face_rec", "is_monitor", "word_file", "excel_file", "scanning", "same_prof",
                            "manual_approve", "proctor_only", "brand"})
        a[key] = flag(e, key);
    for (const char* key : {"mobile", "remove_if_no_person"})
        a[key] = e.contains(key) && e[key].is_boolean() ? e[key].get<bool>() : false;
    a["recording_type"] = e.contains("recording_type") && e["recording_type"].is_string() ? e["recording_type"] : json("0");
    a["allowed_p"] = e.value("allowed_p", json("[]"));
    a["allowed_w"] = e.value("allowed_w", json("[]"));
    a["proctor_method_int"] = e.value("proctor_method_int", json(1));
    return a;
}

// Which admission a request or an upload opens, and which poll reads it.
const std::map<std::string, std::string> kAdmissionRequests = {
    {"external_notifications/allow_no_cam/", "cam"},
    {"external_notifications/allow_no_mic/", "mic"},
    {"external_notifications/allow_v_m/", "vm"},
    {"external_notifications/allow_manual_admission/", "manual"},
    {"external_notifications/allow_no_mobile/", "mobile"},
};
const std::map<std::string, std::string> kAdmissionPolls = {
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
const UploadRoute kUploads[] = {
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

using Handler = std::function<void(Server&, const httplib::Request&, httplib::Response&, const std::string& route)>;

// Every route passes through here: record, apply a steered answer, or run the handler.
void serve(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route,
           const Handler& handler, const Received* received = nullptr) {
    std::unique_lock lock(s.mutex_);
    try {
        json entry = s.record(req, route, received);
        std::string fileName;
        for (const auto& f : entry["files"]) fileName = f["file_name"].get<std::string>();
        for (auto it = s.overrides_.begin(); it != s.overrides_.end(); ++it) {
            if (it->route != route) continue;
            if (!it->matchFile.empty() && it->matchFile != fileName) continue;
            Override o = *it;
            if (--it->count <= 0) s.overrides_.erase(it);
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

// The paths whose multipart bodies go to disk as they arrive (the client's POST routes).
std::set<std::string>& streamedPaths() {
    static std::set<std::string> paths;
    return paths;
}

// Reads a client request's body through the content reader: a multipart form part by part (file
// parts straight to disk with their checksum, text fields into memory within kMemoryBody), any
// other body whole (the pre-routing check limited it). False with the answer set when the body
// could not be taken; the connection then closes, as the rest of the body was not read.
bool receive(const fs::path& data, const httplib::Request& req, const httplib::ContentReader& content,
             httplib::Response& res, Received& in) {
    in.req = req;
    ConnectionStream* connection = ConnectionStream::current();
    auto refuse = [&](int status, const std::string& why) {
        if (connection) connection->closeAfterAnswer();
        res.set_header("Connection", "close");
        sendError(res, status, why);
        return false;
    };
    if (!req.is_multipart_form_data()) {
        std::string body;
        if (!content([&](const char* bytes, std::size_t n) {
                body.append(bytes, n);
                return true;
            }))
            return refuse(400, "the body did not arrive whole");
        if (mediaType(req.get_header_value("Content-Type")) == "application/x-www-form-urlencoded")
            httplib::detail::parse_query_text(body, in.req.params);
        in.req.body = std::move(body);
        return true;
    }
    const fs::path folder = data / "uploads";
    std::error_code ec;
    fs::create_directories(folder, ec);
    static std::atomic<unsigned long> nextTemp{0};
    struct Writer {
        std::ofstream out;
        QCryptographicHash hash{QCryptographicHash::Sha256};
        std::size_t upload = 0;  // in in.uploads
    };
    // A text field: kept whole while the text of the form fits kMemoryBody, else only its first
    // bytes (and its size and checksum, counted on the way).
    struct Text {
        QCryptographicHash hash{QCryptographicHash::Sha256};
        std::uint64_t size = 0;
        bool large = false;
    };
    struct Part {
        httplib::MultipartFormData form;
        std::unique_ptr<Writer> file;
        std::unique_ptr<Text> text;
    };
    std::vector<Part> parts;  // in arrival order
    std::size_t held = 0, reserved = 0;
    int failure = 0;
    std::string why;
    auto finishPart = [&] {
        if (parts.empty()) return;
        Part& p = parts.back();
        if (p.file) {
            p.file->out.close();
            if (!p.file->out && !failure) {
                failure = 500;
                why = "the upload could not be stored";
            }
            in.uploads[p.file->upload].sha256 = p.file->hash.result().toHex().toStdString();
            p.file.reset();
        }
        if (p.text) {
            if (p.text->large)
                in.largeFields[p.form.name] = {p.text->size, p.text->hash.result().toHex().toStdString()};
            p.text.reset();
        }
    };
    const bool whole = content(
        [&](const httplib::MultipartFormData& header) {
            finishPart();
            if (failure) return false;
            parts.push_back(Part{header, nullptr, nullptr});
            parts.back().form.content.clear();
            if (header.filename.empty()) {
                parts.back().text = std::make_unique<Text>();
                return true;
            }
            auto w = std::make_unique<Writer>();
            Upload u;
            u.part = header.name;
            u.temp = folder / (".incoming-" + std::to_string(::getpid()) + "-" + std::to_string(nextTemp++));
            w->out.open(u.temp, std::ios::binary | std::ios::trunc);
            w->upload = in.uploads.size();
            in.uploads.push_back(std::move(u));
            if (!w->out) {
                failure = 500;
                why = "the upload could not be stored";
                return false;
            }
            parts.back().file = std::move(w);
            return true;
        },
        [&](const char* bytes, std::size_t n) {
            if (parts.empty()) return true;
            Part& p = parts.back();
            if (Writer* w = p.file.get()) {
                w->out.write(bytes, std::streamsize(n));
                w->hash.addData(QByteArrayView(bytes, qsizetype(n)));
                in.uploads[w->upload].size += n;
                if (w->out) return true;
                failure = 500;
                why = "the upload could not be stored";
                return false;
            }
            Text& t = *p.text;
            t.hash.addData(QByteArrayView(bytes, qsizetype(n)));
            t.size += n;
            std::string& kept = p.form.content;
            if (!t.large && held + n > kMemoryBody) {
                // Too much text to hold: this field keeps its beginning only.
                t.large = true;
                held -= kept.size();
                if (kept.size() > kLargePrefix) kept.resize(kLargePrefix);
                held += kept.size();
            }
            if (t.large) {
                if (kept.size() >= kLargePrefix) return true;
                n = std::min(n, kLargePrefix - kept.size());
            }
            // Text is held in memory: it takes its room from the budget of all bodies.
            constexpr std::size_t step = 64 * 1024;
            while (held + n > reserved) {
                if (connection && !connection->reserve(step)) {
                    failure = 503;
                    why = "the server is busy; send again later";
                    return false;
                }
                reserved += step;
            }
            held += n;
            kept.append(bytes, n);
            return true;
        });
    finishPart();
    if (failure) {
        if (failure == 503) res.set_header("Retry-After", "1");
        return refuse(failure, why);
    }
    if (!whole) return refuse(400, "the form did not arrive whole");
    for (auto& p : parts) in.req.files.emplace(p.form.name, std::move(p.form));
    // The same order as the file parts in req.files (by name, then in arrival order).
    std::stable_sort(in.uploads.begin(), in.uploads.end(),
                     [](const Upload& a, const Upload& b) { return a.part < b.part; });
    return true;
}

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
        Received in;
        if (!receive(s.data_, req, content, res, in)) return;
        Received::current() = &in;
        serve(s, in.req, res, route, handler, &in);
        Received::current() = nullptr;
    });
    streamedPaths().insert(pattern);
}

void requireForm(const httplib::Request& req) {
    if (!req.is_multipart_form_data()) throw BadRequest{415, "expected a multipart form"};
}

// ---- handlers

void login(Server& s, const httplib::Request& req, httplib::Response& res, const std::string&) {
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        throw BadRequest{415, "expected a URL-encoded form"};
    std::string code = Server::required(req, "e_code");
    std::string name = Server::required(req, "s_name");
    const json* e = s.event(code);
    if (!e) {
        sendJSON(res, 200, json{{"status", "failed"}, {"cause", "wrong_code"}});
        return;
    }
    if (e->contains("login_status") && (*e)["login_status"].is_string()) {
        sendJSON(res, 200, json{{"status", (*e)["login_status"]}});
        return;
    }
    auto& list = s.students_[code];
    Student* st = nullptr;
    for (auto& x : list)
        if (x.name == name) st = &x;
    if (!st) {
        list.push_back(Student{name, s.nextStudentCode_++, std::nullopt});
        st = &list.back();
    }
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
    if (!st->startedAt) st->startedAt = epochSeconds();
    std::int64_t left = std::max<std::int64_t>(0, s.minutes(e) - (epochSeconds() - *st->startedAt) / 60);
    json a{{"status", "success"}, {"remaining_time", left}};
    if (flag(e, "with_url")) a["url"] = withBase(e.value("url", json("no")), s.base_);
    sendJSON(res, 200, a);
}

void eventRoute(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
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
        std::int64_t st = route[0] == 'm' ? Server::requiredStudent(req, "s_code") : Server::requiredStudent(req, "e_id");
        auto it = s.companions_.find({code, std::to_string(st)});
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
        std::string picture = pictureBytes(640, 360, QColor(0, 110, 160), "PNG");
        res.status = 200;
        res.set_header("Content-Disposition", "attachment; filename=" + safeFileName(name) + ".zip");
        res.set_content(zipStored({{safeFileName(name), picture}}), "application/zip");
    } else if (route == "external_notifications/download_scan_mobile/") {
        Server::requiredStudent(req, "id");
        std::string page1 = pictureBytes(620, 877, Qt::white, "JPEG");
        std::string page2 = pictureBytes(620, 877, QColor(250, 250, 240), "JPEG");
        res.status = 200;
        res.set_header("Content-Disposition", "attachment; filename=images.zip");
        res.set_content(zipStored({{"page1.jpg", page1}, {"page2.jpg", page2}}), "application/zip");
    } else if (route == "examination/api/pc_exam_data/") {
        std::int64_t st = Server::requiredStudent(req, "student_id");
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
    for (auto it = s.admissions_.rbegin(); it != s.admissions_.rend(); ++it) {
        if (it->event != code || it->student != st || it->kind != kind) continue;
        if (it->allowed) {
            sendJSON(res, 200, json{{"status", "done"}, {"allowed", *it->allowed}});
            return;
        }
        break;
    }
    sendJSON(res, 200, json{{"status", "pending"}});
}

void upload(Server& s, const httplib::Request& req, httplib::Response& res, const std::string& route) {
    requireForm(req);
    const UploadRoute* u = nullptr;
    for (const auto& x : kUploads)
        if (route == x.path) u = &x;
    if (route == "external_notifications/allow_manual_admission/" && !Server::filePart(req, "image")) {
        admissionPoll(s, req, res, route);
        return;
    }
    std::string code = Server::required(req, "code");
    s.requiredEvent(code);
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
    if (kAdmissionRequests.count(route)) {
        admissionRequest(s, req, res, route);
        return;
    }
    sendJSON(res, 200, json{{"status", "done"}});
}

void examModeMetadata(Server& s, const httplib::Request& req, httplib::Response& res, const std::string&) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        throw BadRequest{415, "expected a JSON body"};
    json body = parseJSON(req.body, "the body");
    if (!body.is_object()) throw BadRequest{400, "expected a JSON object"};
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
            if (!a["file_key"].is_string() || !Server::filePart(req, a["file_key"].get<std::string>()))
                throw BadRequest{400, "an answer names a file part that did not arrive"};
        }
    }
    sendJSON(res, 200, json{{"status", "success"}, {"received", answers.size()}});
}

void version(Server& s, const httplib::Request&, httplib::Response& res, const std::string&) {
    sendJSON(res, 200, s.version_);
}

// ---------------------------------------------------------------- admin API

json parseBody(const httplib::Request& req) { return parseJSON(req.body, "the body"); }

void admin(httplib::Server& http, Server& s) {
    auto wrap = [&s](std::function<void(const httplib::Request&, httplib::Response&)> fn) {
        return [&s, fn](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(s.mutex_);
            try {
                fn(req, res);
            } catch (const BadRequest& e) {
                sendError(res, e.status, e.message);
            } catch (const std::exception& e) {
                sendError(res, 400, e.what());
            }
        };
    };
    // Every admin POST passes the same-origin check first: a web page elsewhere cannot steer
    // the server (decide admissions, change answers, events or photos).
    auto guarded = [wrap](std::vector<std::string_view> accepted,
                          std::function<void(const httplib::Request&, httplib::Response&)> fn) {
        return wrap([accepted = std::move(accepted), fn](const httplib::Request& req, httplib::Response& res) {
            if (const auto refusal = foreignRequest(req, accepted))
                throw BadRequest{refusal->status, refusal->reason};
            fn(req, res);
        });
    };
    const std::vector<std::string_view> jsonBody{"application/json"};
    const std::vector<std::string_view> pictureBody{"application/octet-stream", "image/png", "image/jpeg"};
    http.Get("/admin/health", wrap([&s](auto&, auto& res) { sendJSON(res, 200, json{{"status", "ok"}, {"base", s.base_}}); }));
    http.Get("/admin/requests", wrap([&s](const httplib::Request& req, httplib::Response& res) {
        std::string route = req.get_param_value("route");
        int since = req.has_param("since") && isDecimal(req.get_param_value("since")) ? std::stoi(req.get_param_value("since")) : 0;
        bool onlyUploads = req.get_param_value("uploads") == "1";
        json out = json::array();
        for (const auto& e : s.index_) {
            if (e["seq"].get<int>() <= since) continue;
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
        if (b.contains("id")) {
            if (!b["id"].is_number_integer()) throw BadRequest{400, "\"id\" must be an integer"};
            for (auto& a : s.admissions_)
                if (a.id == b["id"].get<int>()) { a.allowed = allowed; ++changed; }
            if (!changed) throw BadRequest{404, "no such admission request"};
        } else {
            if (!b.contains("event") || !b["event"].is_string() || !b.contains("student") || !b["student"].is_string())
                throw BadRequest{400, "give \"id\", or \"event\" and \"student\" as texts"};
            std::string kind = b.value("kind", std::string());
            for (auto& a : s.admissions_)
                if (a.event == b["event"] && a.student == b["student"] && (kind.empty() || a.kind == kind) && !a.allowed) {
                    a.allowed = allowed;
                    ++changed;
                }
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
        if (!o.route.empty() && o.route.front() == '/') o.route.erase(0, 1);
        if (b.contains("status")) {
            if (!b["status"].is_number_integer() || b["status"] < 100 || b["status"] > 599)
                throw BadRequest{400, "\"status\" must be an HTTP status"};
            o.status = b["status"].get<int>();
        }
        if (b.contains("body")) o.body = b["body"];
        if (b.contains("raw")) {
            if (!b["raw"].is_string()) throw BadRequest{400, "\"raw\" must be a text"};
            o.raw = b["raw"].get<std::string>();
        }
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
                auto bad = [](const std::string& t) { return t.find_first_of("\r\n") != std::string::npos || t.find('\0') != std::string::npos; };
                if (name.empty() || bad(name) || bad(text)) throw BadRequest{400, "header names and values are one line"};
                o.headers.emplace_back(name, text);
            }
        }
        if (b.contains("count")) {
            if (!b["count"].is_number_integer() || b["count"] < 1) throw BadRequest{400, "\"count\" must be >= 1"};
            o.count = b["count"].get<int>();
        }
        if (b.contains("match_file")) o.matchFile = b.value("match_file", std::string());
        if (b.contains("wait_for")) {
            if (!b["wait_for"].is_number_integer() || b["wait_for"] < 1 || b["wait_for"] > 100)
                throw BadRequest{400, "\"wait_for\" must be 1..100"};
            o.waitFor = b["wait_for"].get<int>();
            s.inFlight_[o.route] = 0;
        }
        if (b.contains("delay_ms")) {
            if (!b["delay_ms"].is_number_integer() || b["delay_ms"] < 1 || b["delay_ms"] > 120000)
                throw BadRequest{400, "\"delay_ms\" must be 1..120000"};
            o.delayMs = b["delay_ms"].get<int>();
        }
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
        s.companions_[{b["event"].get<std::string>(), b["student"].get<std::string>()}] = b["present"].get<bool>();
        sendJSON(res, 200, json{{"status", "ok"}});
    }));
    http.Post("/admin/version", guarded(jsonBody, [&s](const httplib::Request& req, httplib::Response& res) {
        json b = parseBody(req);
        if (!b.is_object()) throw BadRequest{400, "expected a JSON object"};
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
        std::string name = req.matches[1];
        if (name.front() == '.') throw BadRequest{400, "bad photo name"};
        fs::create_directories(s.data_ / "photos");
        std::ofstream out(s.data_ / "photos" / name, std::ios::binary);
        out.write(req.body.data(), std::streamsize(req.body.size()));
        sendJSON(res, 200, json{{"status", "ok"}, {"url", s.base_ + "photos/" + name}});
    }));
    http.Get(R"(/photos/([A-Za-z0-9_.-]{1,80}))", [&s](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        fs::path p = s.data_ / "photos" / name;
        if (name.front() == '.' || !fs::is_regular_file(p)) {
            sendError(res, 404, "no such photo");
            return;
        }
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_content(bytes, name.ends_with(".png") ? "image/png" : "image/jpeg");
    });
}

// ---------------------------------------------------------------- LMS stand-in

// A minimal LMS for launch links of LMS-style events: the auto-login page, a quiz page, the
// attempt page and the review page, with the URL shapes the lockdown browser looks for.
void lms(httplib::Server& http, Server& s) {
    auto page = [](httplib::Response& res, const std::string& title, const std::string& body) {
        res.set_content("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
                            "</title></head><body><h1>" + title + "</h1>" + body + "</body></html>",
                        "text/html; charset=utf-8");
    };
    auto digits = [](const httplib::Request& req, const char* key) -> std::optional<std::string> {
        std::string v = req.get_param_value(key);
        static const std::regex re("^[0-9]{1,9}$");
        if (!std::regex_match(v, re)) return std::nullopt;
        return v;
    };
    auto visit = [&s](const httplib::Request& req, const std::string& route) {
        std::lock_guard lock(s.mutex_);
        s.record(req, route);
    };
    http.Get("/lms/availability/condition/zelvan/autologin.php",
             [visit, digits](const httplib::Request& req, httplib::Response& res) {
                 visit(req, "lms/availability/condition/zelvan/autologin.php");
                 auto cmid = digits(req, "cmid");
                 if (req.get_param_value("key").empty() || !cmid) {
                     sendError(res, 403, "the auto-login needs \"key\" and a numeric \"cmid\"");
                     return;
                 }
                 res.set_redirect("/lms/mod/quiz/view.php?id=" + *cmid);
             });
    http.Get("/lms/mod/quiz/view.php", [visit, digits, page](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/view.php");
        auto id = digits(req, "id");
        if (!id) {
            sendError(res, 400, "numeric \"id\" required");
            return;
        }
        page(res, "Quiz " + *id, "<p>Time limit applies.</p><a id=\"start\" href=\"/lms/mod/quiz/attempt.php?attempt=" + *id +
                                     "01&amp;cmid=" + *id + "\">Attempt quiz now</a>");
    });
    http.Get("/lms/mod/quiz/attempt.php", [visit, digits, page](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/attempt.php");
        auto attempt = digits(req, "attempt");
        if (!attempt) {
            sendError(res, 400, "numeric \"attempt\" required");
            return;
        }
        page(res, "Attempt " + *attempt,
             "<form method=\"post\" action=\"/lms/mod/quiz/processattempt.php?attempt=" + *attempt +
                 "\"><p>2 + 2 = ?</p><input name=\"q1\"><button type=\"submit\">Finish attempt</button></form>");
    });
    http.Post("/lms/mod/quiz/processattempt.php", [visit, digits](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/processattempt.php");
        auto attempt = digits(req, "attempt");
        if (!attempt) {
            sendError(res, 400, "numeric \"attempt\" required");
            return;
        }
        res.set_redirect("/lms/mod/quiz/review.php?attempt=" + *attempt, 303);
    });
    http.Get("/lms/mod/quiz/review.php", [visit, digits, page](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/review.php");
        auto attempt = digits(req, "attempt");
        if (!attempt) {
            sendError(res, 400, "numeric \"attempt\" required");
            return;
        }
        page(res, "Review of attempt " + *attempt, "<p>Your answers were submitted.</p>");
    });
}

void usage() {
    std::fprintf(stderr,
                 "usage: zelvan-exam-server --port PORT --data DIR [--events FILE] [--auto-approve]\n"
                 "                          [--tls DIR [--tls-host HOST]...] [--client-timeout SECONDS]\n"
                 "  --port 0 picks a free port; the first line on standard output is\n"
                 "  \"listening on http://127.0.0.1:PORT/\" (https with --tls).\n"
                 "  --events: the sample events (JSON).\n"
                 "  --tls DIR: HTTPS with a CA and a server certificate made at start; the CA\n"
                 "  certificate is written to DIR/ca.crt. --tls-host: a name or address the\n"
                 "  certificate is made for (repeatable; default 127.0.0.1 and localhost).\n"
                 "  --client-timeout SECONDS: how long a client may be idle before a request,\n"
                 "  take to send a request's line and headers, stall a body or leave an answer\n"
                 "  untaken before its connection is closed (default 10).\n");
    std::fputs(ConsoleOptions::usage(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Bodies held in memory (up to kMemoryBody each) pass through the connection threads. A fixed
    // mmap threshold gives every large buffer back to the system when it is freed; otherwise each
    // thread's malloc arena keeps what it once held.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::optional<int> port;
    std::string dataDir, eventsFile, tlsDir;
    std::vector<std::string> tlsHosts;
    bool autoApprove = false;
    ClientLimits limits;
    ConsoleOptions consoleOptions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            std::string v = value("--port");
            if (!std::regex_match(v, std::regex("^[0-9]{1,5}$")) || std::stoi(v) > 65535) {
                std::fprintf(stderr, "--port must be 0..65535\n");
                return 2;
            }
            port = std::stoi(v);
        } else if (a == "--data") {
            dataDir = value("--data");
        } else if (a == "--events") {
            eventsFile = value("--events");
        } else if (a == "--tls") {
            tlsDir = value("--tls");
        } else if (a == "--tls-host") {
            tlsHosts.push_back(value("--tls-host"));
        } else if (a == "--client-timeout") {
            const std::string v = value("--client-timeout");
            if (!std::regex_match(v, std::regex("^[0-9]{1,4}(\\.[0-9]{1,3})?$")) || std::stod(v) < 0.1) {
                std::fprintf(stderr, "--client-timeout must be 0.1..9999 seconds\n");
                return 2;
            }
            limits.timeout = std::chrono::milliseconds(std::llround(std::stod(v) * 1000));
        } else if (a == "--auto-approve") {
            autoApprove = true;
        } else if (consoleOptions.take(a, [&] { return value(a.c_str()); })) {
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (!port || dataDir.empty() || (!tlsHosts.empty() && tlsDir.empty()) || !consoleOptions.problem().empty()) {
        if (!consoleOptions.problem().empty()) std::fprintf(stderr, "%s\n", consoleOptions.problem().c_str());
        usage();
        return 2;
    }

    std::error_code ec;
    fs::create_directories(dataDir, ec);
    if (ec || !fs::is_directory(dataDir)) {
        std::fprintf(stderr, "cannot use data folder %s\n", dataDir.c_str());
        return 2;
    }
    Server server(fs::canonical(dataDir), autoApprove);
    try {
        if (eventsFile.empty()) {
            // The sample events installed beside the program, when there are some.
            fs::path self = fs::canonical("/proc/self/exe");
            fs::path samples = self.parent_path().parent_path() / "share" / "zelvan" / "exam-server" / "events.json";
            if (fs::exists(samples)) eventsFile = samples.string();
        }
        if (!eventsFile.empty()) server.loadEvents(eventsFile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot load events: %s\n", e.what());
        return 2;
    } catch (const BadRequest& e) {
        std::fprintf(stderr, "cannot load events: %s\n", e.message.c_str());
        return 2;
    }

    // Termination signals are taken by a thread of their own, which stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Over HTTPS: a CA and a server certificate made for this run; the client trusts the CA
    // (written to <tls>/ca.crt), the keys never leave the process.
    // Connections are served by LimitedServer (Connections.h): a thread each, with the client
    // timeouts of `limits`; bodies held in memory share one budget.
    BodyBudget memoryBodies(kMemoryBodies);
    std::unique_ptr<httplib::Server> listener;
    std::function<void()> widenBacklog;
    if (!tlsDir.empty()) {
        try {
            if (tlsHosts.empty()) tlsHosts = {"127.0.0.1", "localhost"};
            RunCertificates certificates = makeRunCertificates(tlsHosts);
            fs::create_directories(tlsDir);
            writePEM(certificates.ca.get(), (fs::path(tlsDir) / "ca.crt").string());
            auto tls = std::make_unique<LimitedServer<httplib::SSLServer>>(
                limits, memoryBodies, certificates.server.get(), certificates.serverKey.get());
            if (!tls->is_valid()) throw std::runtime_error("the TLS context could not be made");
            widenBacklog = [server = tls.get()] { server->widenBacklog(SOMAXCONN); };
            listener = std::move(tls);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot serve HTTPS: %s\n", e.what());
            return 2;
        }
    } else {
        auto plain = std::make_unique<LimitedServer<httplib::Server>>(limits, memoryBodies);
        widenBacklog = [server = plain.get()] { server->widenBacklog(SOMAXCONN); };
        listener = std::move(plain);
    }
    httplib::Server& http = *listener;
    http.set_payload_max_length(kLargestUpload);
    http.set_tcp_nodelay(true);  // answers go out at once (no delayed-ACK stalls on loopback)
    // Before a body is read: a multipart form to a client route goes to disk as it arrives; any
    // other body is read into memory, so it must be small and fit the budget of all such bodies.
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        ConnectionStream* connection = ConnectionStream::current();
        std::string coding = req.get_header_value("Transfer-Encoding");
        for (auto& c : coding) c = char(std::tolower(static_cast<unsigned char>(c)));
        const bool chunked = coding.find("chunked") != std::string::npos;
        const std::uint64_t declared = req.get_header_value<std::uint64_t>("Content-Length");
        if (!connection || (!chunked && declared == 0)) return httplib::Server::HandlerResponse::Unhandled;
        if (req.method == "POST" && req.is_multipart_form_data() && streamedPaths().count(req.path))
            return httplib::Server::HandlerResponse::Unhandled;
        const std::size_t size = chunked ? kMemoryBody : std::size_t(std::min<std::uint64_t>(declared, SIZE_MAX));
        auto refuse = [&](int status, const std::string& why) {
            connection->closeAfterAnswer();  // the body stays unread
            res.set_header("Connection", "close");
            sendError(res, status, why);
            return httplib::Server::HandlerResponse::Handled;
        };
        if (size > kMemoryBody)
            return refuse(413, "a body other than an upload form may be at most " +
                                   std::to_string(kMemoryBody >> 20) + " MiB");
        if (!connection->reserve(size)) {
            res.set_header("Retry-After", "1");
            return refuse(503, "the server is busy; send again later");
        }
        // A chunked body is counted with its chunk lines.
        connection->limitBody(chunked ? kMemoryBody + kMemoryBody / 8 : size);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.has_header("X-Steered")) {
            json body{{"status", "failed"}, {"error", res.status == 404 ? "unknown route" : "bad request"}};
            res.set_content(body.dump(), "application/json");
        }
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendError(res, 500, "internal error");
    });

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
    admin(http, server);
    lms(http, server);
    Console console(http, server.data_, consoleOptions);

    int bound = *port == 0 ? http.bind_to_any_port("127.0.0.1") : (http.bind_to_port("127.0.0.1", *port) ? *port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", *port);
        return 1;
    }
    widenBacklog();
    server.base_ = std::string(tlsDir.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(bound) + "/";
    std::printf("listening on %s\n", server.base_.c_str());
    std::printf("data folder %s, %zu events%s\n", server.data_.c_str(), server.events_.size(),
                autoApprove ? ", admission requests approved at once" : "");
    std::printf("%s\n", console.announcement(server.base_).c_str());
    std::fflush(stdout);

    // On a termination signal: stop accepting, wait until no handler is writing, and leave at
    // once (idle keep-alive connections would otherwise hold the exit for seconds).
    std::thread stopper([&http, &server, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        http.stop();
        std::lock_guard lock(server.mutex_);
        std::fflush(stdout);
        std::_Exit(0);
    });
    stopper.detach();
    http.listen_after_bind();
    return 0;
}
