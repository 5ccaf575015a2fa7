#pragma once
// The shared download manager: transfers on Qt Network with the pages' cookies, paused with
// their resume data kept on disk (the partial file and, beside it, its address and validator),
// resumed with Range/If-Range only while both still match.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

class QFile;

namespace zelvan {

class DownloadManager : public QObject {
    Q_OBJECT
public:
    enum class State { started = 0, paused = 1, cancelled = 2, done = 3 };

    struct Downloder {
        QUrl request;
        QString savePath;
        State state = State::started;
        std::optional<qint64> totalBytesWritten;
        std::optional<qint64> totalBytesExpectedToWrite;
        QPointer<QNetworkReply> task;

        // written / expected x 100, truncated, then "%"; "0%" while either is unknown or zero.
        QString progressText() const;
        QString saveName() const;

    private:
        friend class DownloadManager;
        std::unique_ptr<QFile> partial;
        qint64 offset = 0;      // bytes of the partial file the running request continues
        QString validator;      // ETag, else Last-Modified, of the running response
        bool restarted = false; // the server sent the whole file again
        QString writeError;     // why the partial file could not take what arrived
    };

    // eventName names the folder of the resume data under the temporary exam root; without one,
    // the current event's name when the folder is first needed.
    explicit DownloadManager(std::optional<QString> eventName = std::nullopt, QObject* parent = nullptr);
    ~DownloadManager() override;
    // The process-wide manager: the installed one, else one made on first use (resume data in
    // the current event's folder).
    static DownloadManager& shared();
    // The application's services install the process's one manager (nullptr uninstalls it).
    static void setShared(DownloadManager* manager);
    // At the end of the run: every running transfer of the shared manager paused with its
    // resume data (nothing when no download was ever asked for).
    static void pauseDownloads();

    std::vector<std::unique_ptr<Downloder>> downloaders;

    Downloder* find(const QUrl& request) const;
    Downloder* add(const QUrl& request, const QString& savePath);
    // Starts or resumes: from the resume data when it belongs to this address and its server
    // validator, else from the beginning.
    void start(Downloder* d);
    // Stops the transfer and keeps its resume data.
    void pause(Downloder* d);
    // Every running transfer paused with its resume data (the application is ending).
    void pauseAll();
    // Removes the finished transfers from the list.
    void clear();

    // Whether the exam browser shows a saved file of this name itself (documents, pictures, sound,
    // video, text). Pages (html, php, ...) are not among them: from the disk they would run as
    // local documents with the disk's rights.
    static bool opensInBrowser(const QString& fileName);
    // The student asked to see a finished download in the exam browser: the next tab set up for
    // exactly its file address may show it, once. Empty when the transfer is not finished, is
    // not of a kind the browser shows, or its saved file is no longer a plain file.
    QUrl allowViewing(const Downloder* d);
    // A tab being set up with url: whether it may show that file (takes the allowance).
    bool takeViewing(const QUrl& url);

    // The resume data of a transfer: <event folder>/<host>/<path segments>/<save file name>,
    // every piece sanitised; its address and validator go to the same name + ".json".
    QString resumeFilePath(const Downloder& d) const;

signals:
    void updated(DownloadManager::Downloder* d);

private:
    QNetworkAccessManager* network();
    void received(Downloder* d);
    void finished(Downloder* d, QNetworkReply* reply);
    // Why a transfer that ended without an error from the network is still not the whole file:
    // the partial file holds fewer (or more) bytes than the answer announced. Empty when complete.
    static QString incompleteReason(const Downloder& d, QNetworkReply* reply, qint64 saved);
    void writeResumeInfo(const Downloder& d);
    void setState(Downloder* d, State s);

    const QString& eventName() const;

    mutable std::optional<QString> eventName_;
    QNetworkAccessManager* network_ = nullptr;
    QString viewing_; // saved file a tab may show next
};

} // namespace zelvan
