#include "server/EntrySteps.h"

#include "core/Logger.h"
#include "server/AdvertisementVC.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QGuiApplication>
#include <QScreen>

namespace zelvan {

EntryHandoffs EntryHandoffs::builtIn() {
    EntryHandoffs h;
    h.prepareReferenceFace = [] {};
    h.recordingProgramsRunning = [](QWidget*, std::function<void()>) { return false; };
    h.startWatchService = [](ui::ViewController*, std::function<void()> continuation) {
        if (continuation) continuation();
    };
    h.showCompanionPairing = [] {};
    h.makeCheckScreen = []() -> ui::ViewController* {
        ZLOG("Check window requested");
        return nullptr;
    };
    return h;
}

static EntryHandoffs& handoffs() {
    static EntryHandoffs h = EntryHandoffs::builtIn();
    return h;
}

static EntryHandoffs* g_installedEntryHandoffs = nullptr;

EntryHandoffs& EntryHandoffs::shared() { return g_installedEntryHandoffs ? *g_installedEntryHandoffs : handoffs(); }

void EntryHandoffs::setShared(EntryHandoffs* instance) { g_installedEntryHandoffs = instance; }

namespace EntrySteps {

QStringList recordingProgramList(const nlohmann::json& answer) {
    const std::optional<QString> text = JSONRead::rawText(answer, "recording_programs_list");
    if (!text) return {};
    return text->split(QStringLiteral("@#@"), Qt::SkipEmptyParts);
}

void recordingProgramGate(ui::ViewController* screen, std::function<void()> removeOwnViews,
                          std::function<void()> next) {
    if (Response::shared().event().canRecordScreen) {
        next();
        return;
    }
    QPointer<ui::ViewController> self(screen);
    Network::sendUntilSuccess(Network::request(Router::App::blackListMac),
                              [self, removeOwnViews, next](const nlohmann::json& answer) {
                                  if (!self || !Response::shared().hasEvent()) return;
                                  Response::shared().event().recordingProgramList =
                                      recordingProgramList(answer);
                                  auto& running = EntryHandoffs::shared().recordingProgramsRunning;
                                  if (running && running(self, removeOwnViews)) return;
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
        window->setGeometry(vis.x() + (vis.width() - size.width()) / 2,
                            vis.y() + (vis.height() - size.height()) / 2, size.width(), size.height());
    } else {
        window->resize(size);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void showCheckScreen(ui::ViewController* screen) {
    auto& make = EntryHandoffs::shared().makeCheckScreen;
    if (ui::ViewController* next = make ? make() : nullptr) screen->replaceContent(next);
}

}  // namespace EntrySteps

}  // namespace zelvan
