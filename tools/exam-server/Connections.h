#pragma once
// How the local exam server holds its connections, so that slow or idle clients cannot take it
// away from the others and many clients cannot make it grow without end:
//  - every connection has a thread of its own (up to ClientLimits::maxConnections; more wait
//    for a free one), so a connection that waits for its client never delays another client;
//  - a connection is closed when its client lets the timeout pass before it starts a request,
//    takes longer than the timeout to send a request's line and headers, stalls a body for the
//    timeout or sends it slower than ClientLimits::minBodyRate on average, or does not take an
//    answer for the timeout;
//  - bodies the handlers read from memory are limited per request and all together
//    (BodyBudget); uploads are streamed to disk by the handlers (the library's content reader).
// The HTTP parsing, routing and answers stay the library's (Server::process_request); only the
// socket loop around it is ours, because the library's read timeout counts from the last byte
// and a client that sends one byte every few seconds would hold its thread forever.

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelvan::examserver {

struct ClientLimits {
    // How long a client may be idle before a request, send a request's line and headers, stall
    // a body, or leave an answer untaken.
    std::chrono::milliseconds timeout{10000};
    // Past the timeout, a body must have come at least this fast on average (bytes per second).
    std::size_t minBodyRate = 1024;
    // Connections served at once; more wait for a free thread.
    std::size_t maxConnections = 256;
};

// The bytes that request bodies held in memory may take all together. A request that would go
// beyond is refused with 503 (its client tries again) instead of growing the server.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t total) : left_(total) {}
    bool take(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }
    void give(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        left_ += bytes;
    }

private:
    std::mutex mutex_;
    std::size_t left_;
};

// A thread for each connection, made when no thread is free, up to a limit; connections beyond
// the limit wait in order for the next free thread.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
        // An idle thread takes one job; it counts as idle until it wakes, so compare with the
        // jobs still waiting, or connections arriving together would queue behind one thread.
        if (jobs_.size() > idle_ && threads_.size() < limit_) threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }

    // Threads waiting for a connection.
    std::size_t idleThreads() {
        std::lock_guard lock(mutex_);
        return idle_;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// One client connection (plain or TLS) with the deadlines of ClientLimits. The library reads and
// writes through it; the connection loop tells it where a request starts.
class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionStream(int fd, SSL_CTX* tls, const ClientLimits& limits, BodyBudget& budget)
        : fd_(fd), limits_(limits), budget_(budget) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (tls) ssl_ = SSL_new(tls);
        current() = this;
    }
    ~ConnectionStream() override {
        endRequest();
        current() = nullptr;
        if (ssl_) {
            if (handshaken_ && !failed_) SSL_shutdown(ssl_);  // one try; the socket is non-blocking
            SSL_free(ssl_);
        }
        if (closeAfter_ && !failed_) linger();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    // The connection the calling thread serves (the pre-routing handler reaches it this way).
    static ConnectionStream*& current() {
        static thread_local ConnectionStream* stream = nullptr;
        return stream;
    }

    // The TLS handshake (nothing to do without TLS), within the timeout.
    bool handshake() {
        if (!ssl_) return true;
        if (SSL_set_fd(ssl_, fd_) != 1) return fail();
        const auto deadline = Clock::now() + limits_.timeout;
        for (;;) {
            ERR_clear_error();
            const int r = SSL_accept(ssl_);
            if (r == 1) return handshaken_ = true;
            const int e = SSL_get_error(ssl_, r);
            short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!want || !wait(want, deadline)) return fail();
        }
    }

    // Before each request: waits until the client starts one, at most `idle` (and never longer
    // than the timeout).
    bool awaitRequest(std::chrono::milliseconds idle) {
        endRequest();
        phase_ = Phase::idle;
        phaseStart_ = Clock::now();
        idle_ = std::min(idle, limits_.timeout);
        tail_ = 0;
        if (failed_ || readFailed_) return false;
        if (pos_ < len_) return true;
        return fill();
    }

    // A request whose answer ends the connection (its body was not read, or was refused).
    void closeAfterAnswer() { closeAfter_ = true; }
    bool closing() const { return closeAfter_ || failed_ || readFailed_; }
    // The most body bytes this request may bring (the handlers hold them in memory).
    void limitBody(std::size_t bytes) { bodyLimit_ = bytes; }
    // Memory of the budget held for this request; given back when the request ends.
    bool reserve(std::size_t bytes) {
        if (!budget_.take(bytes)) return false;
        reserved_ += bytes;
        return true;
    }

    // As the library's own socket stream: whether bytes come (or can go) within the time left.
    bool is_readable() const override {
        return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0) || (!readFailed_ && wait(POLLIN, deadline()));
    }
    bool is_writable() const override { return !failed_ && wait(POLLOUT, Clock::now() + limits_.timeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (failed_ || readFailed_) return -1;
        if (pos_ == len_ && !fill()) return -1;
        std::size_t n = std::min(size, len_ - pos_);
        if (phase_ == Phase::body) {
            bodyBytes_ += n;
            if (bodyBytes_ > bodyLimit_) {
                closeAfter_ = true;  // the rest is dropped on the way out
                stopReading();
                return -1;
            }
        } else {
            // The line and headers end at the first empty line; what follows is the body.
            std::size_t i = 0;
            while (i < n && phase_ != Phase::body) {
                const char c = buf_[pos_ + i++];
                if (phase_ == Phase::idle) {
                    phase_ = Phase::head;
                    phaseStart_ = Clock::now();
                }
                tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
                if ((tail_ & 0xffffffffu) == 0x0d0a0d0au || (tail_ & 0xffffu) == 0x0a0au) {
                    phase_ = Phase::body;
                    phaseStart_ = lastProgress_ = Clock::now();
                    bodyBytes_ = 0;
                }
            }
            n = i;
        }
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (failed_) return -1;
        const auto deadline = Clock::now() + limits_.timeout;
        for (;;) {
            short want = POLLOUT;
            if (ssl_) {
                ERR_clear_error();
                const int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
                if (r > 0) return r;
                const int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ) want = POLLIN;
                else if (e != SSL_ERROR_WANT_WRITE) return broken();
            } else {
                const ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
                if (r >= 0) return r;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return broken();
            }
            if (!wait(want, deadline)) return broken();
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    enum class Phase { idle, head, body };

    // When the bytes still awaited must have come.
    Clock::time_point deadline() const {
        if (phase_ == Phase::idle) return phaseStart_ + idle_;
        if (phase_ == Phase::head) return phaseStart_ + limits_.timeout;
        const auto paced = phaseStart_ + limits_.timeout +
                           std::chrono::milliseconds(bodyBytes_ * 1000 / std::max<std::size_t>(1, limits_.minBodyRate));
        return std::min(paced, lastProgress_ + limits_.timeout);
    }

    bool fill() {
        pos_ = len_ = 0;
        for (;;) {
            short want = POLLIN;
            if (ssl_) {
                ERR_clear_error();
                const int r = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
                if (r > 0) return filled(r);
                const int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
                else if (e != SSL_ERROR_WANT_READ) return fail();
            } else {
                const ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
                if (r > 0) return filled(static_cast<std::size_t>(r));
                if (r == 0) return stopReading();  // the client sends nothing more
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
            }
            // Too late: nothing more is read, but the library may still answer (400).
            if (!wait(want, deadline())) return stopReading();
        }
    }

    bool filled(std::size_t n) {
        len_ = n;
        lastProgress_ = Clock::now();
        return true;
    }

    bool wait(short events, Clock::time_point until) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    ssize_t broken() {
        failed_ = true;
        return -1;
    }

    bool stopReading() {
        readFailed_ = true;
        return false;
    }

    // After an answer that refused a body: the client may still be sending it, and closing with
    // unread bytes would reset the connection and lose the answer. So the sending side is closed
    // first and what still comes is read and dropped, for a short while and up to a limit.
    void linger() {
        ::shutdown(fd_, SHUT_WR);
        const auto until = Clock::now() + std::min<Clock::duration>(limits_.timeout, std::chrono::seconds(5));
        std::size_t dropped = 0;
        while (dropped < 64u * 1024 * 1024 && wait(POLLIN, until)) {
            const ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            if (r > 0) dropped += std::size_t(r);
        }
    }

    void endRequest() {
        if (reserved_) budget_.give(reserved_);
        reserved_ = 0;
        bodyLimit_ = static_cast<std::size_t>(-1);
        bodyBytes_ = 0;
    }

    void address(bool local, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        const int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size)
                            : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        ip.clear();
        port = -1;
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int fd_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    const ClientLimits& limits_;
    BodyBudget& budget_;
    std::array<char, 16 * 1024> buf_{};
    std::size_t pos_ = 0, len_ = 0;
    Phase phase_ = Phase::idle;
    Clock::time_point phaseStart_ = Clock::now(), lastProgress_ = Clock::now();
    std::uint32_t tail_ = 0;
    std::size_t bodyBytes_ = 0;
    std::size_t bodyLimit_ = static_cast<std::size_t>(-1);
    std::size_t reserved_ = 0;
    std::chrono::milliseconds idle_{0};
    bool closeAfter_ = false;
    bool readFailed_ = false;  // the client was too slow or sends no more: no further request
    bool failed_ = false;      // the connection broke
};

// The library's server (Base: httplib::Server or httplib::SSLServer) with its connection loop
// replaced by one over ConnectionStream; requests are still parsed and answered by the library.
template <class Base>
class LimitedServer : public Base {
public:
    template <class... Args>
    LimitedServer(ClientLimits limits, BodyBudget& budget, Args&&... args)
        : Base(std::forward<Args>(args)...), limits_(limits), budget_(budget) {
        const std::size_t most = limits_.maxConnections;
        this->new_task_queue = [most] { return new ConnectionThreads(most); };
    }

    // After the bind: room for more connections waiting to be accepted than the library's
    // listen() gives (a burst of clients would otherwise wait for the kernel's retries).
    void widenBacklog(int connections) {
        if (this->svr_sock_ != INVALID_SOCKET) ::listen(this->svr_sock_, connections);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        SSL_CTX* tls = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
        ConnectionStream stream(sock, tls, limits_, budget_);
        if (!stream.handshake()) return false;
        bool served = false;
        for (std::size_t count = this->keep_alive_max_count_; count > 0; --count) {
            // The first request may take the whole client timeout to start; between requests
            // the connection stays open as long as the Keep-Alive header says.
            const auto idle = count == this->keep_alive_max_count_
                                  ? limits_.timeout
                                  : std::chrono::milliseconds(this->keep_alive_timeout_sec_ * 1000);
            if (this->svr_sock_ == INVALID_SOCKET || !stream.awaitRequest(idle)) break;
            bool closedByClient = false;
            served = this->process_request(stream, count == 1, closedByClient, nullptr);
            if (!served || closedByClient || stream.closing()) break;
        }
        return served;
    }

    const ClientLimits limits_;
    BodyBudget& budget_;
};

}  // namespace zelvan::examserver
