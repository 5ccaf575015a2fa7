/*
 * Takes a client request's body before any handler runs and leaves it in a Received that looks
 * like an ordinary httplib request. A body that is not multipart is read whole into memory, and a
 * URL-encoded one is also parsed into params. A multipart form is read part by part through the
 * content reader's two callbacks: file parts are written to numbered temporary files and hashed as
 * they arrive, while text fields stay in memory. That memory is reserved from the connection's
 * shared budget in 64 KiB steps. Any failure sets the answer, marks the connection to close and
 * returns false.
 */
#include "Bodies.h"
#include "Connections.h"
#include "Http.h"
#include "SameOrigin.h"

#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zelvan::examserver {

bool receive(const fs::path& data, const httplib::Request& req, const httplib::ContentReader& content,
             httplib::Response& res, Received& in) {
    // in.req starts as a copy so handlers keep the headers and query params; the body, params and
    // files are filled in below.
    in.req = req;
    // Null when the calling thread is not serving a ConnectionStream; then no budget is reserved
    // and nothing is marked to close.
    ConnectionStream* connection = ConnectionStream::current();
    // The rest of the body stays unread, so the connection cannot carry another request and is
    // closed after this answer.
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
    // An error here is ignored; if the folder is missing, opening the first temporary file fails
    // and the answer is 500.
    const fs::path folder = data / "uploads";
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Shared by all threads; with the process id it gives each temporary file a distinct name,
    // such as ".incoming-4711-0", then "-1".
    static std::atomic<unsigned long> nextTemp{0};
    struct Writer {
        std::ofstream out;
        QCryptographicHash hash{QCryptographicHash::Sha256};
        // An index, not a pointer, because later push_backs on in.uploads may move its elements.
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
    // Ends the newest part: closes its file and records its SHA-256, or records a large text
    // field's full size and checksum by name. close() flushes, so a failed last write shows up as
    // a stream error here, and only the first failure's status is kept.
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
            // The header's content is cleared so that only bytes from the data callback build up
            // in it.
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
            // The Upload is already listed, so its temporary path is still removed when the
            // Received is destroyed.
            if (!w->out) {
                failure = 500;
                why = "the upload could not be stored";
                return false;
            }
            parts.back().file = std::move(w);
            return true;
        },
        [&](const char* bytes, std::size_t n) {
            // Bytes arriving before any part header have nowhere to go and are skipped.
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
            // held counts the text of all fields of this request. Example: if held is 10 bytes
            // below kMemoryBody and 100 bytes arrive, this field turns large. Its kept text is cut
            // to kLargePrefix, and held is corrected by the bytes removed.
            if (!t.large && held + n > kMemoryBody) {
                // Too much text to hold: this field keeps its beginning only.
                t.large = true;
                held -= kept.size();
                if (kept.size() > kLargePrefix) kept.resize(kLargePrefix);
                held += kept.size();
            }
            // A large field only fills up to kLargePrefix; its later bytes still count in the size
            // and checksum above.
            if (t.large) {
                if (kept.size() >= kLargePrefix) return true;
                n = std::min(n, kLargePrefix - kept.size());
            }
            // Text is held in memory: it takes its room from the budget of all bodies.
            constexpr std::size_t step = 64 * 1024;
            // Example: held 0, reserved 0, n 100 reserves one step of 65536 bytes. Further text up
            // to 65536 bytes in total then needs no new reservation. Reservations return to the
            // budget when the request ends.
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
    // Also closes the last part when the reader stopped early, so its file is flushed and its
    // checksum set.
    finishPart();
    if (failure) {
        // 503 means the shared body budget was exhausted; Retry-After asks the client to try again
        // in one second.
        if (failure == 503) res.set_header("Retry-After", "1");
        return refuse(failure, why);
    }
    if (!whole) return refuse(400, "the form did not arrive whole");
    // File parts enter req.files with empty content; their bytes are only in the temporary files.
    for (auto& p : parts) in.req.files.emplace(p.form.name, std::move(p.form));
    // The same order as the file parts in req.files (by name, then in arrival order).
    std::stable_sort(in.uploads.begin(), in.uploads.end(),
                     [](const Upload& a, const Upload& b) { return a.part < b.part; });
    return true;
}

}  // namespace zelvan::examserver
