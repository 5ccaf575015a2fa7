#pragma once
// Tool panels of the browser open above the full-screen exam browser: their native windows are
// transient for the browser's window, so the window manager keeps them in front of it.

class QWidget;

namespace zelvan {

// Makes panel transient for over's top-level window (when given), then shows it, raised and active.
void presentAbove(QWidget* panel, QWidget* over);

} // namespace zelvan
