#pragma once
// Wires the screens of the road into an exam (login, new version, launch links, exam start)
// and what they hand to the rest of the application.

namespace zelvan {

class AppDelegate;

void wireEntryScreens(AppDelegate& delegate);

}  // namespace zelvan
