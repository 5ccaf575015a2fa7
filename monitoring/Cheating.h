#pragma once
// The attempt and evidence base of the program, camera and microphone monitors: numbering of
// attempts, the evidence folder of the open attempt, video pieces and the report row.

#include "Exam.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace zelvan::Monitor {

class Cheating : public QObject {
    Q_OBJECT
public:
    // The kinds of attempt that keep evidence. The internet and companion types keep none, so a
    // monitor of theirs cannot be made and nobody can ask for their folder.
    enum class EvidenceKind { program, audio, visual };

    explicit Cheating(EvidenceKind kind, QObject* parent = nullptr);
    ~Cheating() override;

    bool isCheatRecordStarted = false;
    std::int64_t currentCheatingAttempt = 0;
    std::int64_t currentCheatingImageCount = 24;
    std::int64_t currentCheatingFileName = 1;
    std::optional<QDateTime> cheatingStartedAt;
    std::optional<QDateTime> splitStartedAt;
    const Exam::Report::CheatingType type;

    // recordings/<kind><attempt> of the event folder, created when asked for.
    virtual QString folder() const;
    // Opens an attempt (true) or counts one more evidence picture (false).
    virtual bool startCheating();
    // Closes the current piece (composed and uploaded in the background) and starts the next.
    virtual bool splitCheating();
    // Closes the attempt and appends its report row.
    virtual bool endCheating(const std::optional<QString>& desc = std::nullopt);
    // Monitor-specific restart step; nothing here.
    virtual void run() {}

    // "face", "mic", "system".
    static QString folderKind(EvidenceKind kind);
    // The upload name of a piece: "Face_cheat_<student>_0003.mp4" and the like.
    static QString pieceName(Exam::Report::CheatingType type, std::int64_t studentCode, std::int64_t number);
    // Index of the picture a monitor writes next ("img" + index + ".jpg").
    QString currentImagePath() const;
    // The picture of this step could not be stored (no picture taken, no folder, a failed write):
    // the composer reads the pictures as an unbroken sequence and a missing number would end the
    // video there, so the next picture takes this number. The opening picture's number is the
    // title frame's in the video and stays. A half-written file at path is removed.
    void pictureNotStored(bool opened, const QString& path = QString());
    // Moves the pictures of a finished piece out of the attempt folder into
    // "<attempt folder>-<piece, four digits>" beside it and returns that folder (the attempt
    // folder itself when it holds nothing or cannot be moved, which is logged).
    static QString setPieceAside(const QString& attemptFolder, std::int64_t piece);

protected:
    const EvidenceKind kind_;
};

}  // namespace zelvan::Monitor
