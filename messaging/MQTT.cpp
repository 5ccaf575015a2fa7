/*
 * Runs the instructor channel over MQTT with libmosquitto. connect() builds the TLS context and a
 * Connection whose own thread connects and loops; the thread never touches MQTT directly but posts
 * each event to the main queue, where it runs only while both the MQTT (its alive_ token) and that
 * Connection still exist. On the main thread a connection moves from attempt_ (connecting) to
 * client_ (connected, subscribing) to retired_ (waiting for its thread to end). Publishes are
 * paired with their acknowledgements by key, each with a timeout, and a lost connection reconnects
 * whenever the network is reachable until disconnect() calls that off.
 */
#include "MQTT.h"

#include "ClientTLS.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QFileInfo>
#include <QStringList>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <set>
#include <thread>

namespace zelvan {

namespace {

void initLibrary() {
    // The library is initialised once per process, before the first handle is made.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}


}  // namespace

// ------------------------------------------------------------------------------- Connection
// One client: a libmosquitto handle driven by a thread of its own. The thread connects (a
// blocking connect, then mosquitto_loop), and reports everything to the main queue; the main
// thread only queues packets (publish, subscribe), which the loop then writes.
class MQTT::Connection {
public:
    // owner_ is a raw pointer; every use of it goes through a report that first checks the alive
    // token.
    Connection(MQTT* owner, std::weak_ptr<bool> alive) : owner_(owner), alive_(std::move(alive)) {}

    // The flags make the loop leave on its next pass; the join waits for that, up to one 100 ms
    // loop pass, or longer while the blocking connect is still running. Joining from the loop
    // thread itself would deadlock, so it is detached in that case.
    ~Connection() {
        stopRequested = true;
        abandoned = true;
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
            else thread_.join();
        }
        // mosq is destroyed in the body, before the members, so context_ outlives the handle that
        // points at it.
        if (mosq) mosquitto_destroy(mosq);
    }

    bool setUp(const Configuration& configuration, ClientTLS::Context context, QString* error) {
        initLibrary();
        // Student 42 gets client id "42publisher".
        QByteArray clientId = (QString::number(configuration.studentId) + "publisher").toUtf8();
        // this is the handle's user data, which the static callbacks turn back into the Connection
        // through from().
        mosq = mosquitto_new(clientId.constData(), /*clean session*/ true, this);
        if (!mosq) {
            *error = QString::fromUtf8(mosquitto_strerror(MOSQ_ERR_NOMEM));
            return false;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // The context is complete as it is (identity, roots, peer and host checks).
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, context.get());
        // The handle keeps only a raw pointer; this member keeps the context owned until after
        // mosquitto_destroy.
        context_ = std::move(context);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        // Packets queued from the main thread are written by the loop thread.
        mosquitto_threaded_set(mosq, true);
        mosquitto_connect_callback_set(mosq, &Connection::onConnect);
        mosquitto_subscribe_callback_set(mosq, &Connection::onSubscribe);
        mosquitto_message_callback_set(mosq, &Connection::onMessage);
        mosquitto_publish_callback_set(mosq, &Connection::onPublish);
        mosquitto_log_callback_set(mosq, &Connection::onLog);
        // Kept as bytes because the loop thread passes host_.constData() to mosquitto_connect.
        host_ = configuration.host.toUtf8();
        port_ = configuration.port;
        return true;
    }

    void start(const std::shared_ptr<Connection>& self) {
        // self_ is set before the thread starts so that the first report can already lock it.
        self_ = self;
        thread_ = std::thread([this] { run(); });
    }

    // Main thread: the publish was queued under mid; pairs it with its acknowledgement.
    void registerPublish(int mid, quint64 key) {
        // The acknowledgement can arrive on the loop thread before this call; onPublish then parks
        // the mid in earlyAcks_, and it is finished here through a post, not inline.
        bool early = false;
        {
            std::lock_guard lock(mutex_);
            if (earlyAcks_.erase(mid)) early = true;
            else publishKeys_[mid] = key;
        }
        if (early) report([key](MQTT& m, const std::shared_ptr<Connection>&) { m.finishPublish(key, std::nullopt); });
    }

    // Called on a loss or close; the completions of those publishes are failed separately by
    // failPendingPublishes.
    void forgetPublishes() {
        std::lock_guard lock(mutex_);
        publishKeys_.clear();
        earlyAcks_.clear();
    }

    mosquitto* mosq = nullptr;
    std::atomic<bool> stopRequested{false};  // disconnect cleanly and end the thread
    std::atomic<bool> abandoned{false};      // end the thread without telling anybody
    // Main-thread state.
    bool stateCallback = true;
    // Messages are delivered only after the subscription was granted.
    bool receiving = false;
    // The subscription acknowledgement and its timer race; only the first of them completes.
    bool subscribeAnswered = false;
    // The connect completion; on success it is kept until the subscription is answered.
    Completion completion;
    Completion disconnectCompletion;

private:
    template <typename F>
    void report(F fn, bool evenWhenAbandoned = false) {
        if (abandoned && !evenWhenAbandoned) return;
        std::weak_ptr<Connection> weak = self_;
        std::weak_ptr<bool> alive = alive_;
        MQTT* owner = owner_;
        Scheduler::shared().post([weak, alive, owner, fn]() {
            auto token = alive.lock();
            auto self = weak.lock();
            if (!token || !self) return;
            fn(*owner, self);
        });
    }

    // savedErrno is taken by the caller right after the failing call, before anything else can
    // change errno. TLS detail comes from the library's error log lines and this thread's OpenSSL
    // queue, giving e.g. "Connection refused (…; …)".
    QString libraryError(int rc, int savedErrno) {
        QString text;
        if (rc == MOSQ_ERR_ERRNO) text = QString::fromLocal8Bit(std::strerror(savedErrno));
        else text = QString::fromUtf8(mosquitto_strerror(rc));
        QString tls;
        {
            std::lock_guard lock(mutex_);
            tls = tlsErrors_.join("; ");
            tlsErrors_.clear();
        }
        QString queue = ClientTLS::takeErrors();
        if (!queue.isEmpty()) tls = tls.isEmpty() ? queue : tls + "; " + queue;
        return tls.isEmpty() ? text : text + " (" + tls + ")";
    }

    void run() {
        // Blocks this thread until the TCP and TLS connect finishes; the CONNACK comes later,
        // through onConnect inside the loop.
        int rc = mosquitto_connect(mosq, host_.constData(), port_, keepAliveSeconds);
        int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            QString error = libraryError(rc, savedErrno);
            report([error](MQTT& m, const std::shared_ptr<Connection>& self) {
                m.attemptFinished(self, AppError::custom(error));
            });
            finish();
            return;
        }
        bool disconnectSent = false;
        while (!abandoned) {
            // The DISCONNECT is sent once; the loop below then runs until the library reports the
            // connection ended.
            if (stopRequested && !disconnectSent) {
                disconnectSent = true;
                int d = mosquitto_disconnect(mosq);
                // Already closed: the clean-close report is sent at once and the loop ends.
                if (d == MOSQ_ERR_NO_CONN) {  // already closed: nothing left to close
                    report([](MQTT& m, const std::shared_ptr<Connection>& self) { m.disconnected(self, std::nullopt); });
                    break;
                }
                if (d != MOSQ_ERR_SUCCESS) {
                    QString error = libraryError(d, errno);
                    report([error](MQTT& m, const std::shared_ptr<Connection>& self) {
                        m.disconnected(self, AppError::custom(error));
                    });
                    break;
                }
            }
            // Waits up to 100 ms for traffic and handles at most one packet per pass, so the flags
            // are checked about every 100 ms.
            rc = mosquitto_loop(mosq, 100, 1);
            savedErrno = errno;
            if (rc == MOSQ_ERR_SUCCESS) continue;
            // A loop error means different things by phase: expected after our DISCONNECT, a
            // failed attempt before any CONNACK, and a lost connection after one.
            if (disconnectSent) {
                report([](MQTT& m, const std::shared_ptr<Connection>& self) { m.disconnected(self, std::nullopt); });
            } else if (!connacked_) {
                QString error = libraryError(rc, savedErrno);
                report([error](MQTT& m, const std::shared_ptr<Connection>& self) {
                    m.attemptFinished(self, AppError::custom(error));
                });
            } else {
                report([](MQTT& m, const std::shared_ptr<Connection>& self) { m.connectionLost(self); });
            }
            break;
        }
        finish();
    }

    void finish() {
        // Always posted, even when abandoned, so that threadEnded() drops the connection from
        // retired_.
        report([](MQTT& m, const std::shared_ptr<Connection>& self) { m.threadEnded(self); }, true);
    }

    static Connection* from(void* obj) { return static_cast<Connection*>(obj); }

    // Runs on the loop thread inside mosquitto_loop; rc 0 is an accepted connection, anything else
    // the broker's refusal.
    static void onConnect(mosquitto*, void* obj, int rc) {
        Connection* c = from(obj);
        if (rc == 0) {
            c->connacked_ = true;
            c->report([](MQTT& m, const std::shared_ptr<Connection>& self) { m.attemptFinished(self, std::nullopt); });
        } else {
            QString error = QString::fromUtf8(mosquitto_connack_string(rc));
            c->abandonAfterReport(error);
        }
    }

    void abandonAfterReport(const QString& error) {
        // The report must go out before abandoned is set, because report() drops calls once it is.
        report([error](MQTT& m, const std::shared_ptr<Connection>& self) {
            m.attemptFinished(self, AppError::custom(error));
        });
        // The loop sees the flag on its next pass and ends without another report.
        abandoned = true;
    }

    // Runs on the loop thread; any granted entry of 0x80 is treated as a refused topic, and one
    // refusal makes the whole subscription fail.
    static void onSubscribe(mosquitto*, void* obj, int, int count, const int* granted) {
        std::optional<QString> error;
        for (int i = 0; i < count; ++i)
            if (granted[i] == 0x80) error = QStringLiteral("The broker refused the subscription");
        from(obj)->report([error](MQTT& m, const std::shared_ptr<Connection>& self) { m.subscribed(self, error); });
    }

    static void onMessage(mosquitto*, void* obj, const mosquitto_message* message) {
        // Topic and payload are copied into QStrings because the posted task runs after the
        // callback has returned.
        QString topic = QString::fromUtf8(message->topic ? message->topic : "");
        QString text = QString::fromUtf8(static_cast<const char*>(message->payload), message->payloadlen);
        from(obj)->report([topic, text](MQTT& m, const std::shared_ptr<Connection>& self) {
            // Messages of a connection that is no longer the client, or that has no granted
            // subscription, are dropped.
            if (self == m.client_ && self->receiving) m.deliver(topic, text);
        });
    }

    // Runs on the loop thread and may come before registerPublish; an unknown mid is parked in
    // earlyAcks_ for it.
    static void onPublish(mosquitto*, void* obj, int mid) {
        Connection* c = from(obj);
        std::optional<quint64> key;
        {
            std::lock_guard lock(c->mutex_);
            auto it = c->publishKeys_.find(mid);
            if (it != c->publishKeys_.end()) {
                key = it->second;
                c->publishKeys_.erase(it);
            } else {
                c->earlyAcks_.insert(mid);
            }
        }
        if (key) c->report([k = *key](MQTT& m, const std::shared_ptr<Connection>&) { m.finishPublish(k, std::nullopt); });
    }

    static void onLog(mosquitto*, void* obj, int level, const char* text) {
        // Only error-level lines are kept, at most 8 until libraryError() drains them, so a
        // reconnect storm cannot grow the list.
        if (level != MOSQ_LOG_ERR || !text) return;
        Connection* c = from(obj);
        std::lock_guard lock(c->mutex_);
        if (c->tlsErrors_.size() < 8) c->tlsErrors_ << QString::fromUtf8(text);
    }

    MQTT* owner_;
    std::weak_ptr<bool> alive_;
    std::weak_ptr<Connection> self_;
    std::thread thread_;
    ClientTLS::Context context_;
    QByteArray host_;
    int port_ = 0;
    std::atomic<bool> connacked_{false};
    std::mutex mutex_;
    std::map<int, quint64> publishKeys_;
    std::set<int> earlyAcks_;
    QStringList tlsErrors_;
};

// ----------------------------------------------------------------------------------- MQTT

namespace {
// The built-in instance, made on first use when none is installed and kept for the whole process.
MQTT* g_shared = nullptr;
}

static MQTT* g_installedMQTT = nullptr;

void MQTT::setShared(MQTT* instance) { g_installedMQTT = instance; }

MQTT& MQTT::shared() {
    // An installed instance wins; setShared(nullptr) brings the built-in one back.
    if (g_installedMQTT) return *g_installedMQTT;
    static const ExamChannelContext examContext;
    if (!g_shared) g_shared = new MQTT(examContext);  // lives for the whole process
    return *g_shared;
}

// Host and port are read once here; the student and event fields are refilled on each connect().
MQTT::MQTT(const ChannelContext& context) : context_(context) {
    configuration_.host = Settings::mqttHost();
    configuration_.port = Settings::mqttPort();
}

MQTT::~MQTT() {
    *alive_ = false;
    alive_.reset();
    for (auto* timer : {&reconnectTimer_, &connectTimer_, &subscribeTimer_})
        if (*timer) Scheduler::shared().cancel(**timer);
    for (auto& [key, pending] : pending_) Scheduler::shared().cancel(pending.timer);
    for (auto& c : {client_, attempt_}) {
        if (c) c->stopRequested = true;
    }
    // Connection destructors join their threads.
    client_.reset();
    attempt_.reset();
    retired_.clear();
}

void MQTT::refillConfiguration() {
    EventInfo info = context_.currentEvent();
    configuration_.studentId = info.studentCode;
    configuration_.studentName = info.studentName;
    configuration_.eventId = info.eventCode;
}

// For event "E1" and student 42: home "E1", sub "E1/42", mobileFlag "E1/mobile_flag/42".
QString MQTT::topicString(Topic topic) const {
    const QString& e = configuration_.eventId;
    QString id = QString::number(configuration_.studentId);
    switch (topic) {
    case Topic::home: return e;
    case Topic::sub: return e + "/" + id;
    case Topic::mobileFlag: return e + "/mobile_flag/" + id;
    }
    return {};
}

// For event "E1" and student 42: "E1/online" and "E1/mobile/42".
QString MQTT::publisherString(Publisher publisher) const {
    const QString& e = configuration_.eventId;
    switch (publisher) {
    case Publisher::online: return e + "/online";
    case Publisher::mobileOnline: return e + "/mobile/" + QString::number(configuration_.studentId);
    }
    return {};
}

// Matched against the current configuration, so once disconnect() clears the event no incoming
// topic matches.
std::optional<MQTT::Topic> MQTT::topicFor(const QString& name) const {
    for (Topic t : {Topic::home, Topic::sub, Topic::mobileFlag})
        if (name == topicString(t)) return t;
    return std::nullopt;
}

// Connected already: success at once. An attempt already under way: the call returns and its
// completion is never called.
void MQTT::connect(Completion completion) {
    refillConfiguration();
    if (isConnected_) {
        if (completion) completion(std::nullopt);
        return;
    }
    if (isConnectingInProgress_) return;
    isConnectingInProgress_ = true;

    // completion is captured by reference, which holds because fail is only called before
    // connect() returns.
    auto fail = [this, &completion](const AppError& error) {
        isConnectingInProgress_ = false;
        if (completion) completion(error);
    };

    QString identity = Settings::mqttIdentity();
    QString rootCA = Settings::mqttRootCA();
    if (identity.isEmpty() || rootCA.isEmpty() || !QFileInfo(identity).isFile() || !QFileInfo(rootCA).isFile())
        return fail(AppError::custom("Unable to locate certificates!"));

    // The passphrase goes in as UTF-8 bytes; makeContext wipes its copy.
    auto context = ClientTLS::makeContext(identity, Settings::mqttPassphrase().toUtf8(), rootCA, configuration_.host);
    if (auto* error = std::get_if<AppError>(&context)) return fail(*error);

    auto connection = std::make_shared<Connection>(this, alive_);
    QString setUpError;
    if (!connection->setUp(configuration_, std::move(std::get<ClientTLS::Context>(context)), &setUpError))
        return fail(AppError::custom(setUpError));
    connection->completion = std::move(completion);
    // attempt_ names the one attempt whose answers count; answers of any other are ignored in
    // attemptFinished().
    attempt_ = connection;
    // The timer holds the connection weakly, so it does not keep a given-up attempt alive.
    connectTimer_ = Scheduler::shared().after(connectTimeout, [this, weak = std::weak_ptr<Connection>(connection),
                                                               alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        connectTimer_.reset();
        auto c = weak.lock();
        if (c && c == attempt_) attemptFinished(c, AppError::custom("The connection timed out"));
    });
    // The thread starts last, once completion and attempt_ are in place.
    connection->start(connection);
}

// The loop's answer, the connect timer and disconnect() all end an attempt here; the first one
// wins, since attempt_ is reset.
void MQTT::attemptFinished(const std::shared_ptr<Connection>& connection, std::optional<AppError> error) {
    if (connection != attempt_) return;  // a late answer of an attempt that was given up
    attempt_.reset();
    if (connectTimer_) Scheduler::shared().cancel(*connectTimer_);
    connectTimer_.reset();
    isConnectingInProgress_ = false;
    Completion completion = std::move(connection->completion);
    connection->completion = nullptr;

    if (error) {
        // Shut the client down; its thread ends by itself.
        connection->abandoned = true;
        retired_.push_back(connection);
        // A reconnection after a lost connection keeps trying while the broker is away (it may
        // take longer than one network test to come back); a disconnect ends this.
        if (reconnecting_) waitForNetwork([this] { connect(nullptr); });
        if (completion) completion(error);
        return;
    }

    // The connect completion is held back until the subscription is answered.
    reconnecting_ = false;
    isConnected_ = true;
    client_ = connection;
    brokerFault().cleared();
    connection->stateCallback = true;
    connection->completion = std::move(completion);

    // Subscribes with QoS 1 to home and sub, plus mobileFlag only for events with a companion
    // phone; names owns the strings pointers refer to.
    std::vector<QByteArray> names{topicString(Topic::home).toUtf8(), topicString(Topic::sub).toUtf8()};
    bool mobile = context_.currentEvent().mobile;
    if (mobile) names.push_back(topicString(Topic::mobileFlag).toUtf8());
    std::vector<char*> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    int mid = 0;
    int rc = mosquitto_subscribe_multiple(connection->mosq, &mid, static_cast<int>(pointers.size()),
                                          pointers.data(), 1, 0, nullptr);
    // A subscribe that cannot be queued is handled as a refused subscription: logged, and connect
    // still completes.
    if (rc != MOSQ_ERR_SUCCESS) {
        subscribed(connection, QString::fromUtf8(mosquitto_strerror(rc)));
        return;
    }
    subscribeTimer_ = Scheduler::shared().after(requestTimeout, [this, weak = std::weak_ptr<Connection>(connection),
                                                                 alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        subscribeTimer_.reset();
        if (auto c = weak.lock()) subscribed(c, QStringLiteral("The subscription timed out"));
    });
}

void MQTT::subscribed(const std::shared_ptr<Connection>& connection, std::optional<QString> error) {
    // Only the first answer for the current client counts; any later one, or one for another
    // connection, is ignored.
    if (connection != client_ || connection->subscribeAnswered) return;
    connection->subscribeAnswered = true;
    if (subscribeTimer_) Scheduler::shared().cancel(*subscribeTimer_);
    subscribeTimer_.reset();
    if (error) ZLOG("Unable to subscribe topics `" + *error + "`");
    else connection->receiving = true;
    Completion completion = std::move(connection->completion);
    connection->completion = nullptr;
    if (completion) completion(std::nullopt);
}

// One episode shared by every MQTT instance; met() on loss and cleared() on the next successful
// connect.
FaultEpisode& MQTT::brokerFault() {
    static FaultEpisode episode(QStringLiteral("MQTT connected again"));
    return episode;
}

void MQTT::connectionLost(const std::shared_ptr<Connection>& connection) {
    if (connection != client_) return;
    // Ignored for connections that are no longer the client and while a disconnect is under way.
    if (!connection->stateCallback) return;  // a disconnect is under way
    client_.reset();
    retired_.push_back(connection);
    isConnected_ = false;
    // Pairings go first so that a late acknowledgement finds no key, then the publishes still
    // waiting fail.
    connection->forgetPublishes();
    failPendingPublishes(QStringLiteral("The connection was lost"));
    if (subscribeTimer_) Scheduler::shared().cancel(*subscribeTimer_);
    subscribeTimer_.reset();
    Completion pending = std::move(connection->completion);
    connection->completion = nullptr;
    // The reconnection below tries every second or two while the broker is away: the log names
    // the loss once.
    brokerFault().met(QStringLiteral("MQTT connection lost; reconnecting until the broker answers"));
    reconnecting_ = true;
    waitForNetwork([this] { connect(nullptr); });
    if (pending) {
        // Lost before the broker answered the subscription: like any failed subscription this
        // is logged and the connect completes without error (the reconnection subscribes
        // again); callers must not take it for a failed connection.
        connection->subscribeAnswered = true;
        ZLOG("Unable to subscribe topics `The connection was lost`");
        pending(std::nullopt);
    }
}

// The disconnect completion is always called. On an error nothing else changes and client_ stays;
// a clean close of the current client retires it.
void MQTT::disconnected(const std::shared_ptr<Connection>& connection, std::optional<AppError> error) {
    Completion completion = std::move(connection->disconnectCompletion);
    connection->disconnectCompletion = nullptr;
    if (!error) {
        if (connection == client_) {
            client_.reset();
            retired_.push_back(connection);
            isConnected_ = false;
            connection->forgetPublishes();
            failPendingPublishes(QStringLiteral("The connection was closed"));
        }
    }
    if (completion) completion(error);
}

void MQTT::threadEnded(const std::shared_ptr<Connection>& connection) {
    // A connection whose thread ended and that nobody uses any more is destroyed here.
    std::erase(retired_, connection);
}

// Checks reachability once a second and runs then on the first reachable tick; a new call replaces
// a wait already pending.
void MQTT::waitForNetwork(std::function<void()> then) {
    if (reconnectTimer_) Scheduler::shared().cancel(*reconnectTimer_);
    reconnectTimer_ = Scheduler::shared().every(Millis(1000), [this, then, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        bool reachable = context_.isReachable();
        if (!reachable) return;
        Scheduler::shared().cancel(*reconnectTimer_);
        reconnectTimer_.reset();
        then();
    });
}

void MQTT::disconnect(Completion completion) {
    // Cleared first so that a loss reported after this point is not taken for a lost connection.
    if (client_) client_->stateCallback = false;
    reconnecting_ = false;
    // A reconnection that waits for the network, or an attempt under way, is called off too:
    // after a disconnect nothing may bring the channel back by itself.
    if (reconnectTimer_) Scheduler::shared().cancel(*reconnectTimer_);
    reconnectTimer_.reset();
    // The attempt fails with "cancelled"; reconnecting_ is already false, so no new wait starts
    // from it.
    if (attempt_) {
        auto attempt = attempt_;
        attemptFinished(attempt, AppError::custom("The connection was cancelled"));
    }
    configuration_.studentId = 0;
    configuration_.studentName.clear();
    configuration_.eventId.clear();

    // With no client the completion is still posted, not called inline, as it is when the loop
    // thread closes a connection.
    if (!client_) {
        isConnected_ = false;
        if (completion) {
            Scheduler::shared().post([completion, alive = std::weak_ptr<bool>(alive_)] {
                if (alive.lock()) completion(std::nullopt);
            });
        }
        return;
    }
    client_->disconnectCompletion = std::move(completion);
    client_->stopRequested = true;
}

// ------------------------------------------------------------------------------ observers

void MQTT::addObserver(QObject* object, Handler handler) {
    // One entry per object: adding it again replaces its handler.
    removeObserver(object);
    observers_.push_back(Observer{QPointer<QObject>(object), std::move(handler)});
}

// Entries whose object is gone are skipped here and purged in deliver().
void MQTT::removeObserver(QObject* object) {
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [object](const Observer& o) { return !o.object.isNull() && o.object.data() == object; });
    if (it != observers_.end()) observers_.erase(it);
}

// Names that match no topic of the current configuration are dropped. Each handler is posted on
// its own and runs later only if its object still exists; the copy made here still runs after a
// removeObserver.
void MQTT::deliver(const QString& topicName, const QString& text) {
    auto topic = topicFor(topicName);
    if (!topic) return;
    for (const Observer& o : observers_) {
        Scheduler::shared().post([object = o.object, handler = o.handler, t = *topic, text] {
            if (!object.isNull() && handler) handler(t, text);
        });
    }
    std::erase_if(observers_, [](const Observer& o) { return o.object.isNull(); });
}

// ------------------------------------------------------------------------------- publishing

void MQTT::publishText(const QString& text, Publisher publisher, Completion completion) {
    // Without a client the completion is called at once, inline.
    if (!client_) {
        if (completion) completion(AppError::custom("MQTT client is null"));
        return;
    }
    QByteArray topic = publisherString(publisher).toUtf8();
    QByteArray payload = text.toUtf8();
    // The key, not the library's mid, identifies the publish, since the mid is known only after
    // mosquitto_publish.
    quint64 key = nextPublishKey_++;
    TimerId timer = Scheduler::shared().after(requestTimeout, [this, key, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) finishPublish(key, AppError::custom("The publish timed out"));
    });
    // The entry exists before the publish is queued, so the acknowledgement or the timeout always
    // finds it.
    pending_[key] = PendingPublish{std::move(completion), timer};
    int mid = 0;
    // QoS 1, not retained; the acknowledgement comes back through onPublish.
    int rc = mosquitto_publish(client_->mosq, &mid, topic.constData(), payload.size(), payload.constData(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        finishPublish(key, AppError::custom(QString::fromUtf8(mosquitto_strerror(rc))));
        return;
    }
    client_->registerPublish(mid, key);
}

// Acknowledgement, timeout, publish failure and loss all end here; the first one wins and later
// ones find no entry.
void MQTT::finishPublish(quint64 key, std::optional<AppError> error) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    PendingPublish pending = std::move(it->second);
    pending_.erase(it);
    Scheduler::shared().cancel(pending.timer);
    if (pending.completion) pending.completion(error);
}

void MQTT::failPendingPublishes(const QString& reason) {
    // Taken out first, so that a completion that publishes again adds to a fresh map and is not
    // failed here.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [key, p] : pending) {
        Scheduler::shared().cancel(p.timer);
        if (p.completion) p.completion(AppError::custom(reason));
    }
}

namespace {
// NaN or infinity anywhere in the tree, e.g. {"a":[1.0,NaN]}, fails the check.
bool allFinite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& v : value)
            if (!allFinite(v)) return false;
    return true;
}
}  // namespace

void MQTT::publishJSON(const nlohmann::json& object, Publisher publisher, Completion completion) {
    std::string bytes;
    if (!allFinite(object)) {
        if (completion) completion(AppError::custom("Invalid json publisher"));
        return;
    }
    try {
        bytes = object.dump();
    } catch (const nlohmann::json::type_error& e) {
        // 316: a string member that is not valid UTF-8.
        if (completion)
            completion(AppError::custom(e.id == 316 ? "Uable to conver json data to utf8 string" : "Invalid json publisher"));
        return;
    }
    publishText(QString::fromStdString(bytes), publisher, std::move(completion));
}

// --------------------------------------------------------------------------------- presence

void MQTT::publishOnline() {
    // Presence is sent only while the exam runs; without a connection it polls every second until
    // connected (then publishes) or the exam stops.
    if (!context_.isExamRunning()) return;
    if (!isConnected_) {
        // Shared so that the tick can cancel its own timer; the id is stored once every() returns.
        auto timer = std::make_shared<TimerId>(0);
        *timer = Scheduler::shared().every(Millis(1000), [this, timer, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.lock()) return;
            if (!context_.isExamRunning()) {
                Scheduler::shared().cancel(*timer);
                return;
            }
            if (isConnected_) {
                Scheduler::shared().cancel(*timer);
                publishOnline();
            }
        });
        return;
    }
    publishOnlineNow();
}

// Sends e.g. {"name":"…","stId":"42","camera":true,"mobile":false} and schedules the next round.
// On an error it waits until reachable, then retries 2 s later. With the camera on it repeats
// after 9 s. With it off it polls every 0.5 s and republishes as soon as the camera comes on, or
// after 18 ticks (9 s).
void MQTT::publishOnlineNow() {
    // Re-read by the polling below, where the camera may have come on since this publish.
    auto cameraOn = [this] { return context_.isCameraOn(); };
    bool camera = cameraOn();
    nlohmann::json object = {
        {"name", configuration_.studentName.toStdString()},
        {"stId", QString::number(configuration_.studentId).toStdString()},
        {"camera", camera},
        {"mobile", context_.isCompanionOnline()},
    };
    std::weak_ptr<bool> alive = alive_;
    publishJSON(object, Publisher::online, [this, camera, cameraOn, alive](std::optional<AppError> error) {
        if (!alive.lock()) return;
        auto& scheduler = Scheduler::shared();
        if (error) {
            ZLOG("Error while publish online: " + error->localizedDescription());
            auto timer = std::make_shared<TimerId>(0);
            *timer = scheduler.every(Millis(1000), [this, timer, alive] {
                if (!alive.lock()) return;
                bool reachable = context_.isReachable();
                if (!reachable) return;
                Scheduler::shared().cancel(*timer);
                Scheduler::shared().after(Millis(2000), [this, alive] {
                    if (alive.lock()) publishOnline();
                });
            });
        } else if (camera) {
            scheduler.after(Millis(9000), [this, alive] {
                if (alive.lock()) publishOnline();
            });
        } else {
            auto counter = std::make_shared<double>(0);
            auto timer = std::make_shared<TimerId>(0);
            *timer = scheduler.every(Millis(500), [this, timer, counter, cameraOn, alive] {
                if (!alive.lock()) return;
                *counter += 0.5;
                if (cameraOn() || *counter >= 9) {
                    Scheduler::shared().cancel(*timer);
                    publishOnline();
                }
            });
        }
    });
}

}  // namespace zelvan
