// zelvan-exam-server: a local proctoring server on 127.0.0.1 for development, the local demo
// and the integration tests. It serves every route the client uses with answers in the forms
// the client reads, keeps what arrives under its data folder with an index, and has a small
// JSON admin API under /admin/ to read what arrived and to steer its answers.

#include "AdminApi.h"
#include "Bodies.h"
#include "Certificates.h"
#include "ClientRoutes.h"
#include "Connections.h"
#include "Console.h"
#include "Http.h"
#include "LmsStandIn.h"
#include "State.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelvan::examserver;

namespace {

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

    clientRoutes(http, server);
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
