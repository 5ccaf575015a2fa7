#pragma once
// What a launch link leads to: the version check, the guard of a running session, and the
// login screen (invitation) or the exam start screen (LMS exam link).

#include "core/AppError.h"
#include "core/LaunchLink.h"
#include "server/Response.h"

#include <QString>
#include <functional>
#include <optional>

namespace zelvan {
class EntryHost;
}

namespace zelvan::LaunchLinks {

// The text of a launch link (escapes removed), on the main thread. The login or exam start
// screen it opens hands on to entry.
void openLaunchLink(EntryHost& entry, const QString& text);

// Runs continuation when a new launch may replace the current state; otherwise the error alert.
void guardNewSession(std::function<void()> continuation);
// Clears what the previous session left behind.
void resetForNewLaunch();
void presentLogin(EntryHost& entry, const std::optional<QString>& eventId,
                  const std::optional<QString>& name);
void presentExamStart(EntryHost& entry, const Response::Event& event, LaunchLink::Timing timing);

// The application-level error presentation: the standard alert with the error's text over the
// current window.
void presentError(const AppError& error);

// Says a text aloud (espeak-ng, American English, a little slower than usual) when the machine
// has it; tests replace it.
std::function<void(const QString&)>& speak();

}  // namespace zelvan::LaunchLinks
