/*
 * Implements the Server's event table, its request index and its form-field readers. record()
 * turns each request into one JSON index entry and stores file parts under uploads/ with the
 * entry's sequence number as prefix. It then appends the entry to index.jsonl and wakes threads
 * waiting on arrived_. A repeated upload is matched through uploadKeys_ to its earlier entry and
 * reuses that entry's stored files. The field readers throw BadRequest, which carries the status
 * and message of the answer.
 */
#include "State.h"
#include "Http.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace zelvan::examserver {

void Server::loadEvents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read events file " + file.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json samples = parseJSON(text, "the events file");
    // The file is either a bare array of events or an object with an "events" array; an object
    // without that array loads no events.
    const json& list = samples.is_array() ? samples : samples.value("events", json::array());
    // A later event with the same code replaces the earlier one, since addEvent assigns by code.
    for (const auto& e : list) addEvent(e);
    // version_ keeps its default unless the file is an object whose "version" is itself an object.
    if (samples.is_object() && samples.contains("version") && samples["version"].is_object())
        version_ = samples["version"];
}

void Server::addEvent(const json& e) {
    if (!e.is_object() || !e.contains("code") || !e["code"].is_string() || e["code"].get<std::string>().empty())
        throw BadRequest{400, "an event needs a text \"code\""};
    events_[e["code"].get<std::string>()] = e;
}

const json* Server::event(const std::string& code) {
    auto it = events_.find(code);
    return it == events_.end() ? nullptr : &*it;
}

Student* Server::student(const std::string& code, std::int64_t studentCode) {
    // students_[code] inserts an empty list for an unknown event code, so a lookup leaves that key
    // behind.
    for (auto& s : students_[code])
        if (s.code == studentCode) return &s;
    return nullptr;
}

int Server::minutes(const json& e) const {
    auto it = e.find("duration");
    // Only an integer "duration" counts: 90 gives 90, while "90" as text or 1.5 falls back to 60.
    return it != e.end() && it->is_number_integer() ? it->get<int>() : 60;
}

void Server::keepField(json& fields, json& large, const std::string& key, const std::string& value) {
    const std::string name = validUTF8(key);
    if (value.size() <= kKeptWhole) {
        fields[name] = validUTF8(value);
        return;
    }
    // Example: a 100000-byte value keeps its first 4096 bytes plus its size and checksum.
    // validUTF8 runs after the cut, so a character split at the cut becomes U+FFFD.
    fields[name] = validUTF8(value.substr(0, kLargePrefix));
    large[name] = json{{"size", value.size()}, {"sha256", sha256Hex(value)}};
}

json Server::record(const httplib::Request& req, const std::string& route, const Received* received) {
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
    // The sequence number is taken before any file is stored because stored file names are
    // prefixed with it.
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
        // Streamed uploads pair with file parts by position: the n-th part with a file name takes
        // the n-th Upload.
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
    // The '\0' separators keep different splits of the same bytes from giving one key. Values
    // enter as checksums, and text parts leave the file-name slot empty.
    for (const auto& [k, v] : req.params) uploadKey += '\0' + k + '=' + sha256Hex(v);
    for (const auto& [part, f] : req.files) {
        if (!f.filename.empty()) continue;
        const auto* large = largeField(part);
        uploadKey += '\0' + part + '\0' + '\0' + (large ? large->sha256 : sha256Hex(f.content));
    }
    for (const auto& p : parts) uploadKey += '\0' + p.part + '\0' + p.fileName + '\0' + p.sha256;
    const bool hasFiles = !parts.empty();
    const json* original = nullptr;
    // Only requests carrying files are looked up, so requests with fields only never get
    // repeat_of.
    if (hasFiles) {
        if (auto it = uploadKeys_.find(uploadKey); it != uploadKeys_.end()) original = &index_[it->second];
    }
    for (const auto& [part, f] : req.files) {
        if (!f.filename.empty()) continue;
        if (const auto* whole = largeField(part)) {
            // For a text part listed in largeFields, the size and checksum come from Received
            // rather than from f.content.
            fields[validUTF8(part)] = validUTF8(f.content.substr(0, kLargePrefix));
            large[validUTF8(part)] = json{{"size", whole->size}, {"sha256", whole->sha256}};
        } else {
            keepField(fields, large, part, f.content);
        }
    }
    for (const auto& p : parts) {
        if (original) {
            // A repeat writes nothing; each file entry is copied from the original entry with the
            // same part and checksum, stored path included.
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
        // Example: seq 7, part "image" and file "a b.png" are stored as
        // uploads/000007_image_a_b.png.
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
    // original points into index_ and is read before the push_back below, which may move the
    // vector's entries.
    if (original) entry["repeat_of"] = (*original)["seq"];
    // Only bodies whose Content-Type begins with application/json are kept as JSON. Above
    // kKeptWhole only the size and checksum are kept, and a body that fails to parse gets
    // json_error instead of refusing the request.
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
    // dump() throws on invalid UTF-8, which is why every request string passed through validUTF8.
    // It runs before index_ or uploadKeys_ change.
    const std::string line = entry.dump();
    // index_.size() is the position the entry takes at the push_back that follows.
    if (hasFiles && !original) uploadKeys_.emplace(uploadKey, index_.size());
    index_.push_back(entry);
    std::ofstream log(data_ / "index.jsonl", std::ios::app);
    log << line << "\n";
    arrived_.notify_all();
    return entry;
}

std::string Server::field(const httplib::Request& req, const char* key) {
    if (req.has_param(key)) return req.get_param_value(key);
    // A text field marked large in the current Received is refused with 413 instead of returning
    // its content.
    if (const Received* r = Received::current(); r && r->largeFields.count(key))
        throw BadRequest{413, std::string("field \"") + key + "\" is too large"};
    auto [from, to] = req.files.equal_range(key);
    // Next come the text parts of a multipart body, those without a file name; a field found
    // nowhere reads as empty.
    for (auto it = from; it != to; ++it)
        if (it->second.filename.empty()) return it->second.content;
    return {};
}

const httplib::MultipartFormData* Server::filePart(const httplib::Request& req, const std::string& key) {
    auto [from, to] = req.files.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (!it->second.filename.empty()) return &it->second;
    return nullptr;
}

std::string Server::required(const httplib::Request& req, const char* key) {
    std::string v = field(req, key);
    // An empty value counts as missing.
    if (v.empty()) throw BadRequest{400, std::string("missing field \"") + key + "\""};
    return v;
}

std::int64_t Server::requiredStudent(const httplib::Request& req, const char* key) {
    std::string v = required(req, key);
    // isDecimal runs first, so std::stoll sees at most 18 digits with an optional sign and cannot
    // fail; "-5" gives -5.
    if (!isDecimal(v)) throw BadRequest{400, std::string("field \"") + key + "\" must be a decimal student code"};
    return std::stoll(v);
}

const json& Server::requiredEvent(const std::string& code) {
    const json* e = event(code);
    if (!e) throw BadRequest{404, "unknown event code"};
    return *e;
}

}  // namespace zelvan::examserver
