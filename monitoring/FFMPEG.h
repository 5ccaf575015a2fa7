#pragma once
// Evidence composition and conversion through the ffmpeg program, run as a child process
// (argument lists, never a shell). Every job reports once, on the main queue.

#include "core/FaultEpisode.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace zelvan {

class FFMPEG {
public:
    using Completion = std::function<void(std::optional<QString>)>;

    explicit FFMPEG(QString sourceURL) : sourceURL(std::move(sourceURL)) {}

    // Location of the job's input (a folder for makeVideo, a file otherwise).
    QString sourceURL;
    // An evidence job (compositions always are): while the tool is missing, does not start or
    // fails even on its version query, or the disk has no room, the job runs again every
    // retryInterval until it works, and compositionsInFlight() counts it meanwhile, so the end of
    // the exam waits for it. A job that fails while the tool works and the disk has room fails at
    // once (its input is at fault), as does one whose input is gone; a tool that keeps failing is
    // given up after maxFailedRuns runs; a missing tool is waited for.
    bool evidence = false;
    FFMPEG& asEvidence() {
        evidence = true;
        return *this;
    }
    static constexpr std::chrono::milliseconds retryInterval{10000};
    static constexpr int maxFailedRuns = 30;

    // The tool missing, not starting or failing: named in the log once per episode.
    static FaultEpisode& toolFault();
    // Evidence jobs failing on a full disk: named in the log once per episode.
    static FaultEpisode& diskFault();

    // How one run of the tool ended.
    struct Outcome {
        enum class Kind { ok, missing, notStarted, failed } kind;
        QString text;  // what went wrong, as the log names it
    };

    // Composes the folder's img<N>.jpg pictures (title frame first, when the folder holds one)
    // into "<folder>.mp4" beside the folder, deletes the folder on success, hands the video to
    // the completion (nothing without pictures or on failure) and then uploads it under name on
    // the evidence list; a successful upload deletes the video. A failed composition is logged
    // and keeps the pictures. With upload, the video goes to it instead of the evidence list
    // (evidence of an earlier run, which belongs to its own service and event).
    using Upload = std::function<void(const QString& video)>;
    void makeVideo(const QString& name, Completion completion, Upload upload = nullptr);

    // Re-encodes the picture at JPEG quality 10 in place. With scrambledCopy, also writes the
    // scrambled picture under its own name into a fresh folder beside the picture's folder and
    // hands that location on (remove it with removeScrambledCopy once it is uploaded).
    void recompressJPEG(bool scrambledCopy, Completion completion);

    // 16-bit PCM, 8000 Hz, mono, in place of the source. A failing tool never calls the
    // completion; it calls failed (when given), so that a caller can stop waiting.
    void convertWav(Completion completion, std::function<void()> failed = nullptr);

    // Puts the picture `second` over the snapshot at sourceURL on a black W x H canvas.
    // The completion gets a uniquely named JPEG in the folder of `second`; when the completion
    // returns, that picture and both inputs are deleted (read it inside the completion).
    void overlay(const QString& second, int offsetY, int width, int height, Completion completion);

    // Answer recordings: "<name>.mp3" / "<name>.mp4" beside the source.
    void convertToMp3(const QString& name, Completion completion);
    void convertToMp4(const QString& name, Completion completion);

    // Removes a scrambled copy made by recompressJPEG together with its per-job folder.
    static void removeScrambledCopy(const QString& copy);

    // Compositions started by makeVideo whose video is not yet handed to the upload list, and
    // evidence jobs not yet done.
    static int compositionsInFlight();

    // Pictures that go into a video: libx264 takes only even sizes, so the height in proportion
    // to `width` is rounded down to even (900 wide from 640x480 gives 900x674).
    static QSize videoPictureSize(const QSize& source, int width);
    // Where a stream picture named by the second of the clock is written: a fresh subfolder of
    // folder per picture, so two pictures of the same second (a timer firing a little early) never
    // share a file that the first upload's completion deletes. Empty when the folder cannot be made.
    static QString streamPicturePath(const QString& folder, const QString& fileName);
    // Removes a stream picture and the subfolder streamPicturePath made for it.
    static void removeStreamPicture(const QString& path);
    static QImage scaledForVideo(const QImage& picture, int width);

    // Puts replacement in target's place in one step; on failure (error set) target is untouched.
    static bool replaceFile(const QString& target, const QString& replacement, QString* error);

    // --- the pieces, for tests and tools
    // Fixed arguments before every job's own.
    static QStringList fixedArguments() { return {"-nostats", "-loglevel", "0"}; }
    // Frame rate and first picture number of a piece of `pictures` JPEGs; hasTitle: a title frame.
    struct Plan {
        QString frameRate;
        int startNumber;
    };
    static Plan plan(int pictures, bool hasTitle);
    static QStringList composeArguments(const QString& folder, const Plan& plan, const QString& output);
    static QString videoLocation(const QString& folder);  // parent / (folder name + ".mp4")
    // Runs the program with fixedArguments() + arguments; done(true) when it exited with status 0.
    // Fails at once when the program cannot be found or cannot start ("Command Error: ..."); a
    // missing, unstartable or failing tool is named in the log once per episode (toolFault()).
    // done runs on the main queue.
    static void run(const QStringList& arguments, std::function<void(bool)> done);
    // The program the jobs run (empty when it cannot be found), for callers that stream into it.
    static QString program();

private:
    static void compose(const QString& folder, const Plan& plan, const QString& name, Completion completion,
                        Upload upload);
    // One run without any log line; done runs on the main queue.
    static void runOnce(const QStringList& arguments, std::function<void(Outcome)> done);
    // run(), or for an evidence job the retrying run described at `evidence`.
    void runJob(const QStringList& arguments, std::function<void(bool)> done) const;
    // onFailure: called after every failed run that is followed by another.
    // A job whose input is gone is given up at once.
    static void runUntilDone(const QStringList& arguments, const QString& input, std::function<void(bool)> done,
                             int failedRuns, std::function<void()> onFailure = nullptr);
};

}  // namespace zelvan
