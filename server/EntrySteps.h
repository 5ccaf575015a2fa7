#pragma once
// The steps the login screen and the exam start screen share on their way to the pre-exam
// checks: the recording-program gate, the brand presentation, and what they hand to other
// parts of the system (face matcher, program monitor, watch service, companion window, check
// window) through the EntryHost the application gives them.

#include "ui/Window.h"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>

namespace zelvan {

// What the entry screens hand on to the rest of the application, given to them at construction.
class EntryHost {
public:
    virtual ~EntryHost() = default;
    // Makes sure the reference face of the current event exists.
    virtual void prepareReferenceFace() = 0;
    // When the program monitor finds recording programs the current event lists: runs
    // removeOwnViews, puts the recording-program alert over screenView and answers true.
    virtual bool recordingProgramsRunning(QWidget* screenView, std::function<void()> removeOwnViews) = 0;
    // Starts the capture watch service; continuation on success, otherwise the alert "Unable to
    // launch Zelvan Service" whose button closes the screen's window.
    virtual void startWatchService(ui::ViewController* screen, std::function<void()> continuation) = 0;
    // The companion window with a fresh pairing code.
    virtual void showCompanionPairing() = 0;
    // The pre-exam check screen, to be put in place of the current screen; nullptr: none.
    virtual ui::ViewController* makeCheckScreen() = 0;
};

namespace EntrySteps {

// The recording-program list of the "black_list_mac" answer: its text split at "@#@".
QStringList recordingProgramList(const nlohmann::json& answer);

// With screen recording allowed: next at once. Otherwise sends the recording-program list
// route until it is answered, stores the list in the current event and asks the program monitor;
// with recorders running the alert stays in place of the screen and next never runs. Nothing
// runs once the screen is gone.
void recordingProgramGate(EntryHost& host, ui::ViewController* screen, std::function<void()> removeOwnViews,
                          std::function<void()> next);

// With the current event's brand set: the brand presentation in its own window
// (1028 x 720, key and in front), next when it ends. Otherwise next at once.
void brandPresentation(std::function<void()> next);

// Shows the host's check screen in place of the screen.
void showCheckScreen(EntryHost& host, ui::ViewController* screen);

}  // namespace EntrySteps

}  // namespace zelvan
