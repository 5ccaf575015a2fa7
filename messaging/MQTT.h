#pragma once
// The instructor channel: one MQTT 3.1.1 connection over TLS with a client certificate to the
// broker, the topics and payloads of the exam, the decoding of inbound payloads and the list of
// observers that hear them. libmosquitto does the protocol work on a thread of its own per
// connection; everything the rest of the application sees happens on the main queue.

#include "core/AppError.h"
#include "core/FaultEpisode.h"
#include "messaging/ChannelContext.h"
#include "monitoring/CompanionChannel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "core/Scheduler.h"

namespace zelvan {

class MQTT : public Monitor::CompanionChannel {
public:
    using Completion = std::function<void(std::optional<AppError>)>;

    // The identity used for topics and payloads. The first three are refilled from the current
    // event at every connection attempt and reset by a disconnect.
    struct Configuration {
        qint64 studentId = 0;
        QString studentName;
        QString eventId;
        QString host;
        int port = 8883;
    };

    enum class Topic { home, sub, mobileFlag };
    enum class Publisher { online, mobileOnline };

    // What the channel needs to know about the current event when it connects.
    using EventInfo = ChannelEvent;

    // The decoded meaning of one inbound publish.
    struct Message {
        enum class Kind {
            publicChat, privateChat, warningChat, diffInDuration, monitorType, darkMode,
            appMinimized, stream, mobileOn, removeStudent, haveScanFile, none
        };
        Kind kind = Kind::none;
        QString text;         // publicChat, privateChat, warningChat
        qint64 number = 0;    // diffInDuration (seconds), monitorType
        bool flag = false;    // darkMode, appMinimized, stream

        static Message publicChat(QString v) { return {Kind::publicChat, std::move(v), 0, false}; }
        static Message privateChat(QString v) { return {Kind::privateChat, std::move(v), 0, false}; }
        static Message warningChat(QString v) { return {Kind::warningChat, std::move(v), 0, false}; }
        static Message diffInDuration(qint64 seconds) { return {Kind::diffInDuration, {}, seconds, false}; }
        static Message monitorType(qint64 v) { return {Kind::monitorType, {}, v, false}; }
        static Message darkMode(bool v) { return {Kind::darkMode, {}, 0, v}; }
        static Message appMinimized(bool v) { return {Kind::appMinimized, {}, 0, v}; }
        static Message stream(bool v) { return {Kind::stream, {}, 0, v}; }
        static Message simple(Kind k) { return {k, {}, 0, false}; }
        bool operator==(const Message&) const = default;

        // Decodes one inbound payload for its topic; fails with the AppError texts of the channel.
        static std::variant<Message, AppError> decode(const QString& text, Topic topic);
    };

    // Value conversions shared by the decoder (exposed for the tests).
    static QString valueAsText(const nlohmann::json& value);
    static qint64 valueAsInteger(const nlohmann::json& value);
    static bool valueAsBool(const nlohmann::json& value);

    using Handler = std::function<void(Topic, const QString&)>;

    static MQTT& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use (reading the running exam).
    static void setShared(MQTT* instance);
    // A lost connection and the reconnection that follows: named in the log once per episode.
    static FaultEpisode& brokerFault();

    // What the channel reads of the rest of the application; it outlives the channel.
    explicit MQTT(const ChannelContext& context);
    ~MQTT();
    MQTT(const MQTT&) = delete;
    MQTT& operator=(const MQTT&) = delete;

    const ChannelContext& context() const { return context_; }
    const Configuration& configuration() const { return configuration_; }

    bool isConnected() const override { return isConnected_; }
    bool isConnectingInProgress() const { return isConnectingInProgress_; }
    bool hasClient() const { return client_ != nullptr; }

    void connect(Completion completion = nullptr);
    void disconnect(Completion completion = nullptr);
    void publishOnline();
    void publishJSON(const nlohmann::json& object, Publisher publisher, Completion completion);
    void publishText(const QString& text, Publisher publisher, Completion completion);
    // The companion monitor's messages: on the "online" and the "mobileOnline" publisher.
    void publishNotice(const nlohmann::json& notice, Completion completion) override {
        publishJSON(notice, Publisher::online, std::move(completion));
    }
    void publishCompanionStatus(const nlohmann::json& status, Completion completion) override {
        publishJSON(status, Publisher::mobileOnline, std::move(completion));
    }

    void addObserver(QObject* object, Handler handler);
    void removeObserver(QObject* object);
    std::size_t observerCount() const { return observers_.size(); }

    QString topicString(Topic topic) const;
    QString publisherString(Publisher publisher) const;
    std::optional<Topic> topicFor(const QString& name) const;

    // Time allowed for the connection, the subscription and each publish acknowledgement.
    static constexpr Millis connectTimeout{15000};
    static constexpr Millis requestTimeout{15000};
    static constexpr int keepAliveSeconds = 60;

    // The thread and libmosquitto handle of one connection (defined in MQTT.cpp).
    class Connection;

private:
    struct Observer {
        QPointer<QObject> object;
        Handler handler;
    };

    void refillConfiguration();
    void attemptFinished(const std::shared_ptr<Connection>& connection, std::optional<AppError> error);
    void subscribed(const std::shared_ptr<Connection>& connection, std::optional<QString> error);
    void connectionLost(const std::shared_ptr<Connection>& connection);
    void disconnected(const std::shared_ptr<Connection>& connection, std::optional<AppError> error);
    void threadEnded(const std::shared_ptr<Connection>& connection);
    void deliver(const QString& topicName, const QString& text);
    void waitForNetwork(std::function<void()> then);
    void publishOnlineNow();
    void finishPublish(quint64 key, std::optional<AppError> error);
    void failPendingPublishes(const QString& reason);

    const ChannelContext& context_;
    Configuration configuration_;
    std::shared_ptr<Connection> client_;
    std::shared_ptr<Connection> attempt_;  // the connection attempt that runs, if any
    std::vector<std::shared_ptr<Connection>> retired_;  // threads that still have to end
    Completion attemptCompletion_;
    bool isConnected_ = false;
    bool isConnectingInProgress_ = false;
    bool reconnecting_ = false;  // the channel was lost and is being brought back
    std::vector<Observer> observers_;
    std::optional<TimerId> reconnectTimer_;
    std::optional<TimerId> connectTimer_;
    std::optional<TimerId> subscribeTimer_;
    struct PendingPublish {
        Completion completion;
        TimerId timer = 0;
    };
    std::map<quint64, PendingPublish> pending_;
    quint64 nextPublishKey_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    friend class Connection;
};

}  // namespace zelvan
