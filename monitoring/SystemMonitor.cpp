#include "SystemMonitor.h"

#include "FFMPEG.h"
#include "MonitorHost.h"
#include "ScreenService.h"
#include "TitleFrame.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "platform/ProcessCapture.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <unistd.h>

namespace zelvan::Monitor {

using namespace std::chrono_literals;

namespace {

// The window of the exam screen's "new document" moment during which a document application in
// front is allowed.
constexpr auto documentGrace = 7s;
// A piece is closed once it has run longer than this.
constexpr auto pieceLength = 179s;

// This application's own identifier (its desktop id and WM class).
const QString ownIdentifier = QStringLiteral("zelvan");

bool listContains(const QStringList& list, const QString& lowered) {
    for (const QString& entry : list)
        if (entry.toLower() == lowered)
            return true;
    return false;
}

} // namespace

bool System::isDocumentApplication(const QString& identifier) {
    // LibreOffice stands in for the word processor and spreadsheet of other platforms: its
    // desktop ids, its WM classes and its Flatpak id.
    if (listContains(GlobalConstants::officeApplications(), identifier.toLower())) return true;
    static const QSet<QString> ids = {"libreoffice",      "libreoffice-startcenter",    "libreoffice-writer",
                                      "libreoffice-calc", "libreoffice-impress",        "libreoffice-draw",
                                      "libreoffice-math", "libreoffice-base",           "soffice",
                                      "soffice.bin",      "org.libreoffice.libreoffice"};
    return ids.contains(identifier.toLower());
}

bool System::isSystemDialog(const QString& identifierOrName) {
    if (listContains(GlobalConstants::systemNotificationApplications(), identifierOrName.toLower()))
        return true;
    static const QSet<QString> ids = {
        "xdg-desktop-portal",
        "xdg-desktop-portal-gtk",
        "xdg-desktop-portal-gnome",
        "xdg-desktop-portal-kde",
        "xdg-desktop-portal-lxqt",
        "xdg-desktop-portal-xapp",
        "polkit-gnome-authentication-agent-1",
        "polkit-kde-authentication-agent-1",
        "polkit-mate-authentication-agent-1",
        "lxpolkit",
        "lxqt-policykit-agent",
        "gcr-prompter",
    };
    return ids.contains(identifierOrName.toLower());
}

QStringList System::recorderProcessNames(const QString& serverIdentifier) {
    // The server lists recorders by their identifiers on other platforms; these are the names
    // their Linux builds run under (native, Flatpak, snap).
    static const QHash<QString, QStringList> table = {
        {"com.obsproject.obs-studio", {"obs", "obs-studio", "com.obsproject.studio"}},
        {"us.zoom.xos", {"zoom", "zoom.real", "us.zoom.zoom"}},
        {"com.microsoft.teams", {"teams", "teams-for-linux"}},
        {"com.microsoft.teams2", {"teams", "teams-for-linux"}},
        {"com.skype.skype", {"skypeforlinux", "skype", "com.skype.client"}},
        {"com.hnc.discord", {"discord", "com.discordapp.discord"}},
        {"com.tinyspeck.slackmacgap", {"slack", "com.slack.slack"}},
        {"com.loom.desktop", {"loom"}},
        {"com.anydesk.anydeskmac", {"anydesk", "com.anydesk.anydesk"}},
        {"com.teamviewer.teamviewer", {"teamviewer", "com.teamviewer.teamviewer"}},
        {"org.videolan.vlc", {"vlc", "org.videolan.vlc"}},
        {"com.google.meet", {"google-meet"}},
    };
    const QString id = serverIdentifier.toLower();
    QStringList names = table.value(id);
    if (!names.contains(id))
        names.prepend(id);
    return names;
}

static System* g_installedSystem = nullptr;

void System::setShared(System* instance) { g_installedSystem = instance; }

System& System::shared() {
    if (g_installedSystem) return *g_installedSystem;
    // Without the application's services: one built on first use, left to the end of the process.
    static System* builtIn = new System();
    return *builtIn;
}

System::System(QObject* parent) : Cheating(EvidenceKind::program, parent), ownPid_(::getpid()) {}

System::~System() {
    if (timer_)
        Scheduler::shared().cancel(*timer_);
    if (episodeTimer_)
        Scheduler::shared().cancel(*episodeTimer_);
}

void System::setFrontApplicationSource(std::shared_ptr<platform::FrontApplicationSource> source) {
    source_ = std::move(source);
}

platform::FrontApplicationSource& System::frontApplicationSource() {
    if (!source_)
        source_ = platform::makeFrontApplicationSource();
    return *source_;
}

void System::startScan() {
    if (Response::shared().event().proctorMethod == 0 || isScaning)
        return;
    const QString reason = frontApplicationSource().unavailableReason();
    if (!reason.isEmpty()) {
        // Not a silent pass: the instructor reads in the report that programs were not watched.
        if (!unavailableReported_) {
            unavailableReported_ = true;
            ZLOG("Program monitor unavailable: " + reason);
            const QDateTime now = QDateTime::currentDateTime();
            Exam::shared().report.excel.append(Exam::Report::Excel::make(
                type, 0, now, now, QStringLiteral("Program monitor unavailable: ") + reason));
        }
        return;
    }
    isScaning = true;
    scanStep();
}

void System::scheduleNext() {
    timer_ = Scheduler::shared().after(1000ms, [this] {
        timer_.reset();
        scanStep();
    });
}

void System::scanStep() {
    if (!isScaning) {
        previouslyActiveWindow.reset();
        previouslyActiveApp.reset();
        endCheating();
        return;
    }
    const Verdict verdict = forbiddenFrontProgram();
    if (verdict.error) {
        // No application in front (the desktop focused) lasts: said when it begins, and again
        // only after an application was in front in between, not every second.
        if (!verdict.noFrontApplication || !noFrontReported_)
            ZLOG("Error[checkProgramCheating]: " + *verdict.error);
    }
    if (verdict.name) {
        reportProgram(*verdict.name);
    } else if (lockdownEpisode_ && (verdict.error || verdict.ownApplication)) {
        // The lock is broken and no other program can be named: something unknown has the
        // keyboard's shortcuts or the focus.
        reportProgram(previouslyActiveWindow.value_or(QStringLiteral("Unknown App")));
    } else if (!verdict.error) {
        previouslyActiveWindow.reset();
        previouslyActiveApp.reset();
        endCheating();
    }
    noFrontReported_ = verdict.noFrontApplication;
    scheduleNext();
}

void System::reportProgram(const QString& name) {
    const bool newAttempt = startCheating();
    if (newAttempt)
        pieceStartedAt_ = Scheduler::shared().now();
    storeEvidence(name, newAttempt);
}

void System::stopScan() {
    isScaning = false;
    // The exam is over: so is a lockdown episode (its attempt ends with the scan's next step or
    // the end of the exam).
    lockdownEpisode_ = false;
    if (episodeTimer_) {
        Scheduler::shared().cancel(*episodeTimer_);
        episodeTimer_.reset();
    }
}

void System::lockdownBroken(const QString& why) {
    // Programs are watched only for events with a proctoring method; one episode is one report.
    if (lockdownEpisode_ || Response::shared().event().proctorMethod == 0)
        return;
    lockdownEpisode_ = true;
    ZLOG("Program monitor: lockdown broken: " + why);
    if (isScaning) {
        // This second's step at once, with the episode in view.
        if (timer_) {
            Scheduler::shared().cancel(*timer_);
            timer_.reset();
        }
        scanStep();
    } else {
        episodeStep();
    }
}

void System::lockdownRestored() {
    if (!lockdownEpisode_)
        return;
    lockdownEpisode_ = false;
    if (episodeTimer_) {
        Scheduler::shared().cancel(*episodeTimer_);
        episodeTimer_.reset();
    }
    // While scanning, the next step judges the program in front as always.
    if (!isScaning) {
        previouslyActiveWindow.reset();
        previouslyActiveApp.reset();
        endCheating();
    }
}

void System::episodeStep() {
    episodeTimer_.reset();
    if (!lockdownEpisode_ || isScaning)
        return;
    reportProgram(previouslyActiveWindow.value_or(QStringLiteral("Unknown App")));
    episodeTimer_ = Scheduler::shared().after(1000ms, [this] { episodeStep(); });
}

void System::storeEvidence(const QString& name, bool newAttempt) {
    const QString dir = folder();
    if (dir.isEmpty()) {
        pictureNotStored(newAttempt);
        return;
    }
    const QString path = currentImagePath();
    const QImage shot = ScreenService::shared().captureForVideo();
    bool stored = false;
    if (!shot.isNull()) {
        stored = Utility::writeImageFile(shot, path, "JPEG");
        if (stored)
            lastImageSize_ = shot.size();
        else
            ZLOG("Unable to save captured image!");
    }
    if (!stored)
        pictureNotStored(newAttempt, path);

    if (previouslyActiveWindow == name) {
        if (Scheduler::shared().now() - pieceStartedAt_ > pieceLength) {
            splitCheating();
            pieceStartedAt_ = Scheduler::shared().now();
        }
        return;
    }
    previouslyActiveWindow = name;
    if (QFileInfo::exists(path)) {
        FFMPEG(path).asEvidence().recompressJPEG(true, [name](std::optional<QString> copy) {
            if (!copy) {
                ZLOG("Encrypting image failed!");
                return;
            }
            const QString file = *copy;
            Network::Que::shared().que(Router::Notification::Upload::screenShot(name, file), [file](bool ok) {
                if (ok)
                    FFMPEG::removeScrambledCopy(file);
            });
        });
    } else {
        ZLOG("Encrypting image failed!");
    }

    if (newAttempt) {
        ++currentCheatingVideoCount;
        TitleFrame::write(dir,
                          lastImageSize_.isValid() ? lastImageSize_ : QSize(ScreenService::videoWidth, 506),
                          TitleFrame::label(QStringLiteral("Program_cheat_"), currentCheatingVideoCount));
        if (host().isDashboardShown())
            host().showWarning(3);
    }
}

System::Verdict System::forbiddenFrontProgram() {
    const std::optional<platform::FrontApp> front = frontApplicationSource().frontApplication();
    if (!front)
        return {std::nullopt, QStringLiteral("Cannot determine running application!"), true};

    // This application's own windows (the warning, chat, notices, companion) keep the
    // previous verdict.
    if (front->pid == ownPid_ || front->bundleIdentifier.toLower() == ownIdentifier) {
        if (previouslyActiveApp)
            return {previouslyActiveApp->localizedName, std::nullopt};
        Verdict own;
        own.ownApplication = true;
        return own;
    }
    const Judged judged = identifierToJudge(*front);
    if (judged.error)
        return {std::nullopt, judged.error};
    if (!judged.identifier)
        return {};

    const QStringList& allowed = Response::shared().event().allowedPrograms;
    const QString name =
        front->localizedName.isEmpty() ? QStringLiteral("unknown") : front->localizedName.toLower();
    if (listContains(allowed, judged.identifier->toLower()) || listContains(allowed, name))
        return {};

    if (previouslyActiveApp && previouslyActiveApp->bundleIdentifier == front->bundleIdentifier)
        return {previouslyActiveWindow, std::nullopt};
    previouslyActiveApp = *front;
    return {front->localizedName.isEmpty() ? QStringLiteral("Unknown App") : front->localizedName,
            std::nullopt};
}

System::Judged System::identifierToJudge(const platform::FrontApp& app) {
    const QString id = app.bundleIdentifier;
    if (id.isEmpty())
        return {QString(), std::nullopt};
    const auto documentOpened = GlobalConstants::lastFileOpened();
    if (isDocumentApplication(id) && documentOpened &&
        Scheduler::shared().now() - *documentOpened < documentGrace)
        return {};
    if (id.toLower() == ownIdentifier)
        return {};
    if (app.localizedName.isEmpty())
        return {id, std::nullopt};
    if (listContains(Response::shared().event().allowedPrograms, app.localizedName.toLower()) ||
        isSystemDialog(app.localizedName))
        return {};
    QString error;
    const std::optional<QString> names = frontWindowNames(app.pid, &error);
    if (!error.isEmpty())
        return {std::nullopt, error};
    if (!names)
        return {id, std::nullopt};
    for (const QString& doc : Response::shared().userDocuments) {
        // An empty document name would be found in every title.
        if (!doc.isEmpty() && names->contains(doc))
            return {};
    }
    if (isSystemDialog(id))
        return {};
    return {id, std::nullopt};
}

std::optional<QString> System::frontWindowNames(pid_t pid, QString* error) {
    QString why;
    const std::optional<QStringList> names = frontApplicationSource().windowNames(pid, &why);
    if (!names) {
        if (error)
            *error = why.isEmpty() ? QStringLiteral("Unknown error!") : why;
        return std::nullopt;
    }
    if (names->isEmpty())
        return std::nullopt;
    if (names->size() < 2)
        return names->first();
    for (const QString& title : *names) {
        if (!title.contains('.'))
            continue;
        for (const QString& doc : Response::shared().userDocuments)
            if (!doc.isEmpty() && title.contains(doc))
                return title;
    }
    return names->join(',');
}

QList<RecordingProgram> System::runningRecordingPrograms() const {
    const Response::Event& event = Response::shared().event();
    if (event.canRecordScreen)
        return {};
    // Linux process name -> the server's identifier it stands for.
    QHash<QString, QString> wanted;
    for (const QString& entry : event.recordingProgramList)
        for (const QString& name : recorderProcessNames(entry))
            wanted.insert(name, entry.toLower());
    if (wanted.isEmpty())
        return {};

    const uid_t me = ::getuid();
    QList<RecordingProgram> found;
    for (const ProcessCapture::ProcessEntry& p : ProcessCapture::listProcesses()) {
        if (p.uid != me)
            continue;
        QString exe = ProcessCapture::exeBaseName(p.exePath);
        const QString arg0 = p.argv.isEmpty() ? QString() : QFileInfo(p.argv.first()).fileName();
        QString matched;
        for (const QString& candidate : {exe, arg0}) {
            if (!candidate.isEmpty() && wanted.contains(candidate.toLower())) {
                matched = candidate;
                break;
            }
        }
        if (matched.isEmpty())
            continue;
        const QString identifier = wanted.value(matched.toLower());
        if (listContains(event.allowedPrograms, matched.toLower()) ||
            listContains(event.allowedPrograms, identifier))
            continue;
        const bool seen = std::any_of(found.begin(), found.end(), [&](const RecordingProgram& r) {
            return r.localizedName == matched && r.bundleIdentifier == identifier;
        });
        if (!seen)
            found.append({matched, identifier});
    }
    return found;
}

} // namespace zelvan::Monitor
