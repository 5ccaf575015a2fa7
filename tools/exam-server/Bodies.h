#pragma once
// The bodies of client requests: read through httplib's content reader, upload forms part by
// part with their files straight to disk, everything else into memory within fixed limits.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace zelvan::examserver {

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
    std::filesystem::path temp;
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
        for (const auto& u : uploads) std::filesystem::remove(u.temp, ec);
    }
};

// Reads a client request's body through the content reader: a multipart form part by part (file
// parts straight to disk with their checksum, text fields into memory within kMemoryBody), any
// other body whole (the pre-routing check limited it). False with the answer set when the body
// could not be taken; the connection then closes, as the rest of the body was not read.
bool receive(const std::filesystem::path& data, const httplib::Request& req,
             const httplib::ContentReader& content, httplib::Response& res, Received& in);

}  // namespace zelvan::examserver
