#pragma once
// A web server of a test on one loopback address that logs every request (Host and path): the
// pages an exam shows, and the hosts a student must not reach. Header-only.
#include "support/TestSupport.h"

#include <functional>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvan::test {

// One HTTP server on one loopback address that logs every request (Host and path).
class PageServer {
public:
    PageServer(const std::string& address, std::function<void(httplib::Server&)> routes) {
        routes(http_);
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(req.method + " " + req.get_header_value("Host") + req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = http_.bind_to_any_port(address);
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        waitFor([this] { return http_.is_running(); }, 10000);
    }
    ~PageServer() {
        http_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    httplib::Server http_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace zelvan::test
