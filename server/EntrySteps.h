#pragma once
// The steps the login screen and the exam start screen share on their way to the pre-exam
// checks: the recording-program gate, the brand presentation, and what they hand to other
// parts of the system (face matcher, program monitor, watch service, companion window, check
// window). The application wires the hand-offs at start; the built-in ones do the smallest
// thing (the check window's writes "Check window requested" to the log).

#include "ui/Window.h"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>

namespace zelvan {

class EntryHandoffs {
public:
    // Makes sure the reference face of the current event exists.
    std::function<void()> prepareReferenceFace;
    // When the program monitor finds recording programs the current event lists: runs
    // removeOwnViews, puts the recording-program alert over screenView and answers true.
    std::function<bool(QWidget* screenView, std::function<void()> removeOwnViews)> recordingProgramsRunning;
    // Starts the capture watch service; continuation on success, otherwise the alert "Unable to
    // launch Zelvan Service" whose button closes the screen's window.
    std::function<void(ui::ViewController* screen, std::function<void()> continuation)> startWatchService;
    // The companion window with a fresh pairing code.
    std::function<void()> showCompanionPairing;
    // The pre-exam check screen, to be put in place of the current screen; nullptr: none.
    std::function<ui::ViewController*()> makeCheckScreen;

    static EntryHandoffs& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(EntryHandoffs* instance);
    // The built-in hand-offs: nothing is handed on (a check screen request is only logged).
    static EntryHandoffs builtIn();
};

namespace EntrySteps {

// The recording-program list of the "black_list_mac" answer: its text split at "@#@".
QStringList recordingProgramList(const nlohmann::json& answer);

// With screen recording allowed: next at once. Otherwise sends the recording-program list
// route until it is answered, stores the list in the current event and asks the program monitor;
// with recorders running the alert stays in place of the screen and next never runs. Nothing
// runs once the screen is gone.
void recordingProgramGate(ui::ViewController* screen, std::function<void()> removeOwnViews,
                          std::function<void()> next);

// With the current event's brand set: the brand presentation in its own window
// (1028 x 720, key and in front), next when it ends. Otherwise next at once.
void brandPresentation(std::function<void()> next);

// Shows the check screen in place of the screen (the built-in hand-off logs instead).
void showCheckScreen(ui::ViewController* screen);

}  // namespace EntrySteps

}  // namespace zelvan
