#pragma once
// The desktop ends a program with a signal (SIGTERM at logout or shutdown, SIGHUP when its
// terminal goes, SIGINT for Ctrl-C). By default these end the process on the spot, and nothing
// of the termination runs: the watch service and the downloads would be left as they are.
// Here each of them is turned into a call on the main thread, where the program leaves its
// event loop in order (the termination steps then run as on any other quit).
//
// The X display going away ends the program from outside as well, but Qt's X11 support ends the
// process itself when it meets the broken connection (exit(1), from the event loop or from
// whichever thread met it first): the static objects are then destroyed while the program's
// threads still use them, and nothing of the termination runs. The loss is caught at Qt's report
// of it instead, and handed to the main thread before Qt gets further.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace zelvan {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; onSignal runs on the thread that made this object, once per
    // signal received, with the signal's number.
    // onDisplayLost (when given) runs once on the same thread when the application's X display
    // is lost; it must end the process (the event loop cannot be left in order without a display:
    // Qt would end the process as soon as it regains control).
    explicit TerminationSignals(std::function<void(int)> onSignal, std::function<void()> onDisplayLost = {},
                                QObject* parent = nullptr);
    ~TerminationSignals() override;
    // False when the handlers could not be installed (the signals then keep their default).
    bool isInstalled() const { return notifier_ != nullptr; }

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zelvan
