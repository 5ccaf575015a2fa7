#pragma once
// The event configuration: everything the server said about the exam the student is about
// to sit. One shared instance; every subsystem reads its settings from the current event.

#include "core/AppError.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

namespace zelvan {

class Response {
public:
    // The event record as read from a server answer or a launch link.
    class ClosetEvent {
    public:
        enum class RecordingType { none, last5Minutes, full };

        std::optional<QString> cause;
        std::optional<bool> resendStart;
        bool isSuccess = false;
        std::optional<QString> closest;
        QString studentName = QStringLiteral("n/a");
        QString className;
        QString examName;
        std::optional<bool> exam;
        RecordingType recordingType = RecordingType::none;
        std::shared_ptr<ClosetEvent> event;  // never set by a reader
        QList<QUrl> publicWebList;
        QStringList allowedPrograms;
        QList<QUrl> allowedWebsite;
        bool canUseMicrophone = false;
        bool canRecordFace = false;
        bool canRecordMonitor = false;
        bool canUseWordFile = false;
        bool canUseExcelFile = false;
        bool canUseScanning = false;
        bool canUseSameProf = false;
        bool manual_approve = false;
        QString eventCode;
        QString id;
        QString eventName;
        bool isExam = false;
        qint64 studentCode = 0;
        std::optional<qint64> accessType;
        std::optional<QUrl> url;
        std::optional<QUrl> studentImage;
        std::optional<qint64> duration;
        bool isProctorOnly = false;
        qint64 proctorMethod = 1;
        bool canRecordScreen = false;
        QStringList recordingProgramList;
        bool mobile = false;
        bool removePerson = false;
        bool withURL = false;
        bool brand = false;
        std::optional<QString> csvPassword;

        // Reads every member from a JSON object; wrong types fall back to the defaults.
        static ClosetEvent read(const nlohmann::json& object, const QString& fallbackCode = {});

        // The student's exam already exists on the server (route `start` then asks for the
        // remaining time instead of starting a new one).
        bool isExistingExam() const;

    protected:
        void readMembers(const nlohmann::json& object, const QString& fallbackCode);
    };

    class Event : public ClosetEvent {
    public:
        int statusCode = 1;
        qint64 endTime = 0;
        QString remainingTime;
        bool canResendStart = true;
        bool isEvent = false;

        // Validates a login answer or launch-link record and reads it. studentName replaces
        // whatever the answer says. Fails with the user-facing text of the refusal.
        static std::variant<Event, AppError> read(const nlohmann::json& answer, const QString& fallbackCode,
                                                  const QString& studentName);
        // The validation step alone: nullopt when the answer is accepted.
        static std::optional<AppError> validate(const nlohmann::json& answer);
    };

    static Response& shared();
    // The application's services install the process's one instance; tests install a fresh one
    // (nullptr goes back to the built-in one).
    static void setShared(Response* instance);

    int eventType = 1;  // 1 event code typed at login, 3 LMS launch link
    std::optional<Event> _event;
    bool isInvited = false;
    QStringList userFiles;      // absolute file paths
    QStringList userDocuments;  // file names of userFiles without extension
    std::optional<QString> studentFaceAndIDURL;
    std::optional<QString> studentEnteredId;
    std::optional<QImage> faceIDImage;
    int faceCount = 0;

    // The current event; reading it while none is known is a programming error (fatal).
    Event& event();
    const Event& event() const;
    bool hasEvent() const { return _event.has_value(); }

    // The reference photo. Setting it also sets faceImage: the first face the face cropper
    // finds, or absent (no cropper installed, or no face).
    const std::optional<QImage>& profileImage() const { return profileImage_; }
    void setProfileImage(std::optional<QImage> image);
    const std::optional<QImage>& faceImage() const { return faceImage_; }
    void setFaceImage(std::optional<QImage> image) { faceImage_ = std::move(image); }

    // Installed by the face engine: cuts the first face out of a photo.
    using FaceCropper = std::function<std::optional<QImage>(const QImage&)>;
    static void setFaceCropper(FaceCropper cropper);

    // Re-reads the changeable settings of the current event. Returns the "Undefined key" error
    // when a required member is missing; fields written before it keep their new values.
    std::optional<AppError> update(const nlohmann::json& settings);

    // "Exam_<student>_<event name>_<event code>.<extension>", unsafe characters as "_".
    QString fileName(const QString& extension) const;
    QStringList userFileExtensions() const;
    void refreshUserDocuments();
    bool usesProctoring() const;
    bool blocksOtherPrograms() const;
    // Prepares for a new launch: the event, the student's pictures and files, the reference photo
    // and the face count of the earlier launch are gone.
    void reset();

private:
    std::optional<QImage> profileImage_;
    std::optional<QImage> faceImage_;
};

// Member decoders shared by the readers (exposed for the other answer readers of the server API).
namespace JSONRead {
std::optional<QString> rawText(const nlohmann::json& object, const char* key);
std::optional<QString> trimmedText(const nlohmann::json& object, const char* key);
std::optional<bool> strictBool(const nlohmann::json& object, const char* key);
bool flag(const nlohmann::json& object, const char* key);
std::optional<qint64> integer(const nlohmann::json& object, const char* key);
std::optional<qint64> integerValue(const nlohmann::json& value);  // the same for a bare value
std::optional<qint64> numberOnly(const nlohmann::json& object, const char* key);
QStringList list(const nlohmann::json& object, const char* key);
QStringList listFromText(const QString& text);
QList<QUrl> webAddresses(const QStringList& entries);
}  // namespace JSONRead

}  // namespace zelvan
