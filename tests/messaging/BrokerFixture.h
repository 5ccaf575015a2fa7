#pragma once
// A real mosquitto broker on 127.0.0.1 with TLS and client certificates made at run time
// (scripts/local-broker.sh), and an instructor-side peer client that talks to it.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>

struct mosquitto;

namespace zelvan::test {

class BrokerFixture {
public:
    // Makes a CA, a broker certificate for 127.0.0.1, the client identity client.p12 with a
    // random passphrase, and a peer identity. Picks a free port. Does not start the broker.
    BrokerFixture();
    ~BrokerFixture();

    QString folder() const { return dir_.path(); }
    int port() const { return port_; }
    QString caFile() const { return folder() + "/ca.crt"; }
    QString identity() const { return folder() + "/client.p12"; }
    QString passphrase() const { return passphrase_; }
    QString peerCert() const { return folder() + "/peer.crt"; }
    QString peerKey() const { return folder() + "/peer.key"; }
    // The local exam server's options that put its instructor console on this broker with the
    // peer identity.
    QStringList consoleArguments() const {
        return {"--broker-port", QString::number(port()), "--broker-ca", caFile(), "--broker-cert",
                peerCert(),      "--broker-key",          peerKey()};
    }

    // Runs scripts/local-broker.sh with these arguments (folder is not implied); true on success.
    bool script(const QStringList& arguments) const;

    // Starts mosquitto with the broker certificate <serverName>.crt/.key of this folder (or of
    // certFolder) and waits until it accepts connections. False when it did not come up.
    // extraConfig: more mosquitto.conf lines (for example an acl_file).
    bool start(const QString& serverName = "server", const QString& certFolder = {},
               const QStringList& extraConfig = {});
    void stop();          // SIGTERM and wait
    void kill();          // SIGKILL and wait (the connection drops without a goodbye)
    void pause();         // SIGSTOP: the broker holds its connections but answers nothing
    bool running() const { return pid_ > 0; }

    // Points the ZELVAN_MQTT_* settings at this broker and identity (restored by the destructor).
    void applySettings() const;

    static int freePort();
    static bool waitForPort(int port, std::chrono::milliseconds limit);

private:
    QTemporaryDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    QString passphrase_;
    QStringList savedNames_;
};

// An instructor console stand-in: a plain libmosquitto client with the peer identity.
class BrokerPeer {
public:
    explicit BrokerPeer(const BrokerFixture& broker);
    ~BrokerPeer();
    bool connected() const { return connected_; }
    bool subscribe(const QString& topic);  // waits for the SUBACK
    bool publish(const QString& topic, const QByteArray& payload);  // QoS 1, waits for the PUBACK
    // Waits for the next message (topic, payload); false on time-out.
    bool next(QString* topic, QByteArray* payload, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void setEcho(std::function<void(const QString&, const QByteArray&)> echo) { echo_ = std::move(echo); }
    mosquitto* handle() const { return mosq_; }

private:
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    std::mutex mutex_;
    std::deque<std::pair<QString, QByteArray>> messages_;
    int lastSubscribed_ = -1;
    int lastPublished_ = -1;
    std::function<void(const QString&, const QByteArray&)> echo_;
};

}  // namespace zelvan::test
