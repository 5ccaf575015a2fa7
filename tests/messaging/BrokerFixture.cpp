/*
 * Runs a local mosquitto broker for tests and a second MQTT client to talk through it. The
 * BrokerFixture constructor saves the five MQTT environment settings, sets a random passphrase,
 * has the local-broker script make certificates in folder(), and picks a port. start writes the
 * broker config through the same script, forks the broker, and waits until the port accepts
 * connections. stop, kill and pause signal that process, and the destructor stops it and restores
 * the saved settings. BrokerPeer connects over TLS with the peer certificate; its network thread
 * queues incoming messages under a mutex for next to read, and subscribe and publish wait for
 * their acknowledgement.
 */
#include "BrokerFixture.h"

#include "support/TestSupport.h"
#include "core/Scheduler.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace zelvan::test {

using namespace std::chrono_literals;

namespace {
// The constructor and destructor both walk this array in order, so savedNames_[i] always belongs
// to kSettings[i].
const char* kSettings[] = {"ZELVAN_MQTT_HOST", "ZELVAN_MQTT_PORT", "ZELVAN_MQTT_IDENTITY",
                           "ZELVAN_MQTT_PASSPHRASE", "ZELVAN_MQTT_ROOT_CA"};
}

BrokerFixture::BrokerFixture() {
    for (const char* name : kSettings) {
        const char* v = std::getenv(name);
        // A null QString marks a variable that was unset, so the destructor can unset it again
        // instead of setting it to an empty value.
        savedNames_ << (v ? QString::fromLocal8Bit(v) : QString());
    }
    QFile random("/dev/urandom");
    random.open(QIODevice::ReadOnly);
    // Twelve random bytes give a passphrase of 24 hex characters; it must be in the environment
    // before the certs step below runs.
    passphrase_ = QString::fromLatin1(random.read(12).toHex());
    ::setenv("ZELVAN_MQTT_PASSPHRASE", passphrase_.toUtf8().constData(), 1);  // read by the script
    script({"certs", folder(), "127.0.0.1"});
    // The port is picked once here and reused by every later start, so a restarted broker comes
    // back on the same port.
    port_ = freePort();
}

BrokerFixture::~BrokerFixture() {
    stop();
    int i = 0;
    for (const char* name : kSettings) {
        const QString& v = savedNames_.value(i++);
        if (v.isNull()) ::unsetenv(name);
        else ::setenv(name, v.toLocal8Bit().constData(), 1);
    }
}

bool BrokerFixture::script(const QStringList& arguments) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(sourceDir() + "/scripts/local-broker.sh", arguments);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Binding to port 0 lets the kernel choose an unused loopback port, getsockname reads that choice
// back, and closing the socket leaves the port free for the broker to bind.
int BrokerFixture::freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Each attempt uses a fresh socket, and attempts repeat every 20 ms until a connect succeeds or
// the limit passes.
bool BrokerFixture::waitForPort(int port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Returns false if the config script fails, the log cannot be opened, or fork fails; it also
// returns false if the port does not answer within 10 s, in which case the broker is killed first.
bool BrokerFixture::start(const QString& serverName, const QString& certFolder, const QStringList& extraConfig) {
    stop();
    QString certs = certFolder.isEmpty() ? folder() : certFolder;
    // The broker trusts our CA for clients; its own certificate may come from elsewhere.
    if (!script({"config", folder(), QString::number(port_), serverName, caFile()})) return false;
    QString conf = folder() + "/mosquitto.conf";
    // Only certfile and keyfile lines that point into folder() are redirected to the other folder;
    // the CA stays in folder().
    if (certs != folder()) {
        QString text = readFile(conf);
        text.replace("certfile " + folder() + "/", "certfile " + certs + "/");
        text.replace("keyfile " + folder() + "/", "keyfile " + certs + "/");
        writeFile(conf, text.toUtf8());
    }
    // Extra lines are appended after the generated config, one per entry.
    if (!extraConfig.isEmpty()) writeFile(conf, (readFile(conf) + extraConfig.join("\n") + "\n").toUtf8());
    QByteArray confBytes = conf.toLocal8Bit();
    QByteArray log = (folder() + "/broker.log").toLocal8Bit();
    // Forked by hand rather than spawned: the broker is told to end with the test program however
    // that ends (an aborted test must not leave brokers behind), which only the child can ask for.
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) return false;
    char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), confBytes.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Checking the parent after prctl covers the case where the parent died before the death
        // signal was armed.
        if (::getppid() != parent) ::_exit(127);  // the test program already ended
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::execvp("mosquitto", argv);
        ::_exit(127);
    }
    ::close(logFd);
    if (pid < 0) return false;
    // pid_ is set only after a successful fork, so stop and kill below only ever signal this
    // child.
    pid_ = pid;
    if (!waitForPort(port_, 10s)) {
        kill();
        return false;
    }
    return true;
}

void BrokerFixture::stop() {
    // A pid_ of zero or less means no broker is running, so repeated calls, including the one from
    // start, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void BrokerFixture::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Unlike stop and kill, pause keeps pid_, so the same process can still be stopped or killed
// later.
void BrokerFixture::pause() {
    if (pid_ > 0)
        ::kill(pid_, SIGSTOP);
}

// Sets exactly the five kSettings names, which the destructor later restores.
void BrokerFixture::applySettings() const {
    ::setenv("ZELVAN_MQTT_HOST", "127.0.0.1", 1);
    ::setenv("ZELVAN_MQTT_PORT", QByteArray::number(port_).constData(), 1);
    ::setenv("ZELVAN_MQTT_IDENTITY", identity().toLocal8Bit().constData(), 1);
    ::setenv("ZELVAN_MQTT_PASSPHRASE", passphrase_.toUtf8().constData(), 1);
    ::setenv("ZELVAN_MQTT_ROOT_CA", caFile().toLocal8Bit().constData(), 1);
}

// ------------------------------------------------------------------------------------ peer

BrokerPeer::BrokerPeer(const BrokerFixture& broker) {
    mosquitto_lib_init();
    // The last argument, this, is handed to every callback below as obj.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_tls_set(mosq_, broker.caFile().toLocal8Bit().constData(), nullptr,
                      broker.peerCert().toLocal8Bit().constData(), broker.peerKey().toLocal8Bit().constData(), nullptr);
    // These callbacks run on the network thread started by mosquitto_loop_start, which is why they
    // lock mutex_.
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* m) {
        auto* self = static_cast<BrokerPeer*>(obj);
        QString topic = QString::fromUtf8(m->topic);
        QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
        // When an echo handler is set, messages go to it instead of the queue, without taking the
        // lock.
        if (self->echo_) {
            self->echo_(topic, payload);
            return;
        }
        std::lock_guard lock(self->mutex_);
        self->messages_.emplace_back(topic, payload);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int mid, int, const int*) {
        auto* self = static_cast<BrokerPeer*>(obj);
        std::lock_guard lock(self->mutex_);
        self->lastSubscribed_ = mid;
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* obj, int mid) {
        auto* self = static_cast<BrokerPeer*>(obj);
        std::lock_guard lock(self->mutex_);
        self->lastPublished_ = mid;
    });
    // The destructor disconnects only when both connect and loop start succeeded.
    connected_ = mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
}

BrokerPeer::~BrokerPeer() {
    if (connected_) mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

namespace {
// The predicate is checked under the lock, with the lock released during each 2 ms sleep so the
// callbacks can update state.
bool waitLocked(std::mutex& m, const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(m);
            if (pred()) return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}
}  // namespace

bool BrokerPeer::subscribe(const QString& topic) {
    int mid = 0;
    // QoS 1; the wait ends when the subscribe callback records this message id.
    if (mosquitto_subscribe(mosq_, &mid, topic.toUtf8().constData(), 1) != MOSQ_ERR_SUCCESS) return false;
    return waitLocked(
        mutex_, [&] { return lastSubscribed_ == mid; }, 5s);
}

bool BrokerPeer::publish(const QString& topic, const QByteArray& payload) {
    int mid = 0;
    // QoS 1 and not retained; the wait ends when the publish callback reports this message id.
    if (mosquitto_publish(mosq_, &mid, topic.toUtf8().constData(), payload.size(), payload.constData(), 1, false) !=
        MOSQ_ERR_SUCCESS)
        return false;
    return waitLocked(
        mutex_, [&] { return lastPublished_ == mid; }, 5s);
}

// Messages come out in arrival order, and each message is removed from the queue as it is read.
bool BrokerPeer::next(QString* topic, QByteArray* payload, std::chrono::milliseconds limit) {
    bool got = waitLocked(
        mutex_, [&] { return !messages_.empty(); }, limit);
    if (!got) return false;
    std::lock_guard lock(mutex_);
    *topic = messages_.front().first;
    *payload = messages_.front().second;
    messages_.pop_front();
    return true;
}

}  // namespace zelvan::test
