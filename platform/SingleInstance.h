#pragma once
// One running copy per user. The first copy listens on a local socket file,
// "zelvan-<uid>-<first 8 hex of sha1(HOME)>", in $XDG_RUNTIME_DIR when that is a private
// folder of ours, else in "<temp>/zelvan-<uid>" (made mode 0700, used only when it is ours,
// a real folder and private). Nobody else can create or reach a socket there, so no other
// user can take the name first. Later copies and the watch service connect to it and send one
// line-delimited UTF-8 request per connection:
//   "url <text>"   a zelvan: URL (launch link, or the watch service's callback)
//   "activate"     bring the running copy to the front
//   "quit"         end the running copy (the newcomer takes over)
//   "ping"         liveness probe used by isAnotherRunning()
// The running copy answers "ok" once it has accepted the request.
//
// Both ends also check the other's credentials: the running copy accepts only peers of its own
// uid (SO_PEERCRED) and drops others with one log line; a client only talks to a server of its
// uid. A socket file left by a copy that ended without cleaning up is replaced; any other
// failure to listen is logged.
//
// Typical use at start-up (main thread, before the first window):
//   SingleInstance instance;
//   if (!instance.listen()) {                     // another copy holds the name
//       if (<started with a zelvan: URL>) { SingleInstance::sendToRunning(url); <exit>; }
//       <already-running question>:
//         "No"  -> SingleInstance::askRunningToActivate(); <exit>
//         "Yes" -> SingleInstance::askRunningToQuit(); instance.listen(); <launch>
//   }
//   instance.onURL = ...; instance.onActivate = ...; instance.onQuit = ...;
// A "service.io" callback is to be believed only when fromWatchService is true.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace zelvan {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket file's path: the private folder + "/zelvan-<uid>-<8 hex>" for this user and
    // HOME; empty when there is no private folder to put it in.
    static QString serverName();
    // $XDG_RUNTIME_DIR when it is ours, a real folder and closed to others; otherwise
    // "<temp>/zelvan-<uid>", made mode 0700 when missing and used only under the same rule.
    // Empty when neither qualifies.
    static QString socketFolder();

    // ---- the first (running) copy
    // Claims the name. False when another copy already holds it, or the socket cannot be made
    // (the reason is in errorString()). Call on the main thread.
    bool listen();
    bool isListening() const;
    // Stops listening, so that a newcomer can claim the name while this copy is still ending.
    void close();
    QString errorString() const;

    // Handlers, run on the main thread for each accepted request.
    // fromWatchService: the sender runs the installed watch-service executable as our user.
    std::function<void(const QString& url, bool fromWatchService)> onURL;
    std::function<void()> onActivate;
    std::function<void()> onQuit;

    // ---- a later copy, or the watch service (blocking, for use before or outside an event loop)
    // Whether a copy of this user answers on the name.
    static bool isAnotherRunning(int timeoutMs = 1000);
    // Whether a URL text can travel in one request (no line break, within the length limit).
    static bool canHandOver(const QString& url);
    // Hands a URL text to the running copy; true once it has accepted it. False at once for a
    // text that cannot be handed over whole.
    static bool sendToRunning(const QString& url, int timeoutMs = 2000);
    // Asks the running copy to come to the front ("No" of the already-running question).
    static bool askRunningToActivate(int timeoutMs = 2000);
    // Asks the running copy to quit ("Yes") and waits until it has released the name, so that
    // this copy can listen() next. True when the name is free (also when nobody was running).
    static bool askRunningToQuit(int timeoutMs = 5000);

    // Whether anybody at all holds the name (no request is sent).
    static bool isNameTaken(int timeoutMs = 200);

    // The text of a URL given as bytes (a request line, a program argument): the bytes as UTF-8;
    // when they are not UTF-8, every byte above 0x7F written as a %XX escape, so that nothing
    // is lost and removing the escapes fails as it should.
    static QString requestText(const QByteArray& bytes);

    // Uid check applied to every peer; exposed for tests.
    static bool acceptsPeer(uid_t peerUid, uid_t ourUid) { return peerUid == ourUid; }

private:
    void onNewConnection();
    void handleLine(QLocalSocket* socket, const QByteArray& line);

    QLocalServer* server_ = nullptr;
    QString error_;
};

}  // namespace zelvan
