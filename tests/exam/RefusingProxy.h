/*
 * A loopback HTTP proxy for tests, with one thread accepting and one thread per connection. Each
 * connection thread reads one whole request (the head up to the blank line, then the body up to
 * Content-Length) and looks at its target. It answers the 413 page itself when `refusing` is set
 * and the target starts with "/" plus a listed route. Otherwise it relays the request to the
 * upstream port with "Connection: close" and reads the answer until the upstream closes. The
 * `refused` and `forwarded` counters are atomics that the test thread reads while requests run.
 */
#pragma once
// A small HTTP proxy in front of the local exam server, as a site's proxy with a body limit: while
// `refusing` is set it answers the requests of the given routes itself with an HTML
// "413 Request Entity Too Large" page (the server never sees them); everything else is passed to
// the server as it came. One connection per request (it answers with "Connection: close").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvan::test {

class RefusingProxy {
public:
    RefusingProxy(int upstreamPort, std::vector<std::string> routes)
        : upstream_(upstreamPort), routes_(std::move(routes)) {
        // The zeroed sockaddr leaves the port at 0, so the kernel picks a free one; getsockname
        // then reads it back into port_.
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If bind or listen fails, port_ stays 0 and no acceptor thread starts, so the destructor
        // finds nothing to join.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // stopping_ is set before the shutdown wakes the blocked accept4, so acceptLoop returns
    // instead of retrying. The acceptor is joined before the connection threads, so no thread can
    // be added while they are joined.
    ~RefusingProxy() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread& t : connections_)
            if (t.joinable()) t.join();
    }
    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Read once per request, after that request has been read completely, so it may be switched at
    // any time.
    std::atomic<bool> refusing{false};
    std::atomic<int> refused{0};    // requests answered with the 413 page
    std::atomic<int> forwarded{0};  // requests the server answered

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            // The lock guards connections_ against the destructor's join loop; threads are only
            // joined at destruction, so the list grows by one per request.
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Returns false if the peer closes or recv fails before the head or the announced body is
    // complete. Bytes that came after the blank line are already body; with no Content-Length the
    // body is just those bytes.
    static bool readRequest(int fd, std::string& head, std::string& body) {
        std::string data;
        char buffer[65536];
        size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            data.append(buffer, size_t(n));
        }
        // For example, a blank line at index 100 gives head = bytes 0 to 101, ending in CRLF, and
        // body from byte 104. The trailing CRLF lets serve split every line on CRLF.
        head = data.substr(0, end + 2);  // with the last header line's CRLF
        body = data.substr(end + 4);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t length = 0;
        // The leading CRLF matches only the start of a header line. The offset 17 is the length of
        // "\r\ncontent-length:", and stoul skips the space after the colon.
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
        while (body.size() < length) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            body.append(buffer, size_t(n));
        }
        return true;
    }

    static void sendAll(int fd, const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of
            // SIGPIPE; the send then stops silently.
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += size_t(n);
        }
    }

    void serve(int fd) {
        std::string head, body;
        if (!readRequest(fd, head, body)) {
            ::close(fd);
            return;
        }
        // The text between the first and second space of the request line, for example "/api/x"
        // from "POST /api/x HTTP/1.1".
        const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        // The match is a prefix test (rfind at 0), so route "a/" covers "/a/b?x=1" as well.
        const bool listed = std::any_of(routes_.begin(), routes_.end(),
                                        [&](const std::string& r) { return target.rfind("/" + r, 0) == 0; });
        if (refusing && listed) {
            ++refused;
            const std::string page =
                "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 "
                "Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n";
            sendAll(fd, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
            ::close(fd);
            return;
        }
        // To the server, on a connection of its own that it closes after the answer.
        std::string forwardedHead;
        // Every header line is kept except any Connection header, matched without regard to case.
        // The single "Connection: close" added after the loop then makes the upstream close, which
        // ends the recv loop below.
        size_t from = 0;
        while (from < head.size()) {
            const size_t eol = head.find("\r\n", from);
            std::string line = head.substr(from, eol - from);
            from = eol + 2;
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower.rfind("connection:", 0) == 0) continue;
            forwardedHead += line + "\r\n";
        }
        forwardedHead += "Connection: close\r\n\r\n";
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(upstream_));
        // If the connect fails, the client's connection is closed with no answer and forwarded is
        // not counted.
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            sendAll(up, forwardedHead + body);
            std::string answer;
            char buffer[65536];
            ssize_t n;
            while ((n = ::recv(up, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
            // Counted once the whole answer has been read, before it is sent back to the client.
            ++forwarded;
            sendAll(fd, answer);
        }
        ::close(up);
        ::close(fd);
    }

    int upstream_;
    std::vector<std::string> routes_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

}  // namespace zelvan::test
