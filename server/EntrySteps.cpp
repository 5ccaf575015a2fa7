/*
 * Implements the shared entry steps, each taking the continuation to run afterwards so that
 * callers can chain them. recordingProgramGate either continues at once or fetches the server's
 * recording-program list, stores it on the current event, and lets the host block on running
 * recorders. brandPresentation opens a self-deleting window whose content controller receives
 * next. showCheckScreen swaps in the host's check screen.
 */
#include "server/EntrySteps.h"

#include "server/AdvertisementVC.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QGuiApplication>
#include <QScreen>

namespace zelvan {

namespace EntrySteps {

QStringList recordingProgramList(const nlohmann::json& answer) {
    const std::optional<QString> text = JSONRead::rawText(answer, "recording_programs_list");
    if (!text) return {};
    // Empty pieces are dropped, so "a@#@@#@b" gives ["a", "b"] and an empty text gives an empty
    // list.
    return text->split(QStringLiteral("@#@"), Qt::SkipEmptyParts);
}

void recordingProgramGate(EntryHost& host, ui::ViewController* screen, std::function<void()> removeOwnViews,
                          std::function<void()> next) {
    if (Response::shared().event().canRecordScreen) {
        next();
        return;
    }
    // The answer can arrive after the screen is destroyed; the QPointer then reads null and the
    // callback does nothing.
    QPointer<ui::ViewController> self(screen);
    Network::sendUntilSuccess(Network::request(Router::App::blackListMac),
                              [host = &host, self, removeOwnViews, next](const nlohmann::json& answer) {
                                  // The current event may also have been cleared while the request
                                  // was pending.
                                  if (!self || !Response::shared().hasEvent()) return;
                                  Response::shared().event().recordingProgramList =
                                      recordingProgramList(answer);
                                  // When the host reports recorders running, its alert replaces
                                  // the screen and the chain stops here.
                                  if (host->recordingProgramsRunning(self, removeOwnViews)) return;
                                  next();
                              });
}

void brandPresentation(std::function<void()> next) {
    if (!Response::shared().hasEvent() || !Response::shared().event().brand) {
        next();
        return;
    }
    auto* window = new ui::Window();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->warningAlert = true;
    window->applyPanelStyle();
    window->setWindowTitle("Zelvan");
    window->setContentViewController(new AdvertisementVC(std::move(next)));
    const QSize size(1028, 720);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect vis = screen->availableGeometry();
        // The window is centred in the usable area: for a 1920 x 1080 area at origin 0, that is x
        // = (1920 - 1028) / 2 = 446 and y = (1080 - 720) / 2 = 180.
        window->setGeometry(vis.x() + (vis.width() - size.width()) / 2,
                            vis.y() + (vis.height() - size.height()) / 2, size.width(), size.height());
    } else {
        window->resize(size);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void showCheckScreen(EntryHost& host, ui::ViewController* screen) {
    // A null check screen leaves the current content in place.
    if (ui::ViewController* next = host.makeCheckScreen()) screen->replaceContent(next);
}

}  // namespace EntrySteps

}  // namespace zelvan
