#pragma once
// The real program driven from outside through the accessibility bus (atspi_driver.py) under the
// test display, as a screen reader would, with the steps a student takes on the road into an exam.
// Library zelvan_road_driver.

#include "support/ExamServerFixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zelvan::test {

// What the road needs on this machine; empty when everything is there.
QString missingRoadTools();

// One run of the real program under the accessibility driver, with its own home, temporary
// and runtime folders, the shared test media as camera and microphone.
class Road {
public:
    // prepareHome, when given, fills the run's home folder before the program starts; camera,
    // when given, is the video the program's camera shows (the student's video otherwise);
    // desktop, when given, turns the program's environment into a client's of another desktop
    // (a Wayland desktop's clientEnvironment) in place of the test's X display; the program runs
    // on a new session bus unless that environment names the desktop's.
    using DesktopEnvironment = std::function<QProcessEnvironment(const QProcessEnvironment&)>;
    Road(const ExamServerFixture& server, const QStringList& args,
         const std::function<void(const QString& home)>& prepareHome = {}, const QString& camera = {},
         const DesktopEnvironment& desktop = {});
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    bool ready() const { return ready_; }
    // The program's environment (a second copy started with it finds the first).
    QProcessEnvironment environment() const { return env_; }

    // One driver command and its answer.
    nlohmann::json send(nlohmann::json command);
    // Waits for a showing element of that name (and role).
    bool wait(const QString& name, int seconds = 40, const QString& role = {});
    // Runs the element's first action.
    bool press(const QString& name, const QString& role = {});
    // Gives the element the keyboard focus (where no pointer can be moved from outside: Wayland).
    bool focus(const QString& name, const QString& role = {});
    // Clicks the element with the pointer (web pages answer clicks, not the accessible action).
    bool click(const QString& name, const QString& role);
    // Presses a button once it is enabled (a disabled button offers no action).
    bool pressWhenEnabled(const QString& name, int seconds = 30);
    // The names of every showing element.
    std::set<QString> names();
    bool type(const QString& name, const QString& text, const QString& role = {});
    // The element's text (its name when it has no text).
    QString text(const QString& name);
    // The element's accessible description (what a label named for its role shows).
    QString description(const QString& name);
    qint64 programPid();
    // Waits until the program has ended; false while it still runs after the given seconds.
    bool waitForExit(int seconds);
    // The watch-service processes started by this run (the service's executable, this run's home).
    std::vector<qint64> watchServices() const;

    QString log() const;  // today's application log
    bool waitForLog(const QString& line, int ms = 30000) const;
    QString programOutput() const;

    QElapsedTimer clock;  // since the program was started

private:
    QString stdoutPath() const;
    nlohmann::json read(int ms);

    QTemporaryDir home_, tmp_, runtime_;
    QProcess driver_;
    QProcessEnvironment env_;
    bool ready_ = false;
};

// An LMS exam link of the local exam server's stand-in LMS, its window around now (minutes).
QString lmsLink(const ExamServerFixture& server, const QString& eventId, int startsIn, int endsIn,
                const QString& encodedKey);

// Takes the face picture from the camera and picks the ID card picture, as the student does.
bool takeFaceAndIdPictures(Road& road);

// Goes through the remaining checks to the exam: starts the microphone test when asked and sends
// (and, as the instructor, approves) what the checks send for a decision. True once the exam's End
// button shows.
bool passChecks(Road& road, const ExamServerFixture& server);

// The local exam server's trial event: an exam page the program carries, with a countdown.
inline const QString kTrialEventCode = "5D2E7B0C41F3A98E6C07B2D";

// The student's whole road into the trial exam from the login screen: the trial code typed as
// "Ann Lee", the face and ID pictures, the checks, until monitoring has started (the machine
// description reached the server). Empty when the exam runs; otherwise the step that failed.
std::string enterTrialExam(Road& road, const ExamServerFixture& server);

// Waits until the session-close screen says everything reached the server and offers "Close".
bool waitForSessionClosed(Road& road);

// Ends the exam with the End button and its confirmation, then waits for the session-close screen.
bool endAndClose(Road& road);

// The names of the files that reached the server.
std::set<std::string> uploadedFiles(const ExamServerFixture& server);
// The loudest of the sound pieces that reached the server under names starting with prefix, as
// the RMS amplitude (full scale 1) of its samples: the microphone's pieces arrive as 16-bit PCM WAV.
// -1 when none arrived.
double loudestSoundPiece(const ExamServerFixture& server, const std::string& prefix);

// The stored bytes of the last upload of that name.
QByteArray uploaded(const ExamServerFixture& server, const std::string& name);

}  // namespace zelvan::test
