#pragma once
// The desktop ends a program with a signal (SIGTERM at logout or shutdown, SIGHUP when its
// terminal goes, SIGINT for Ctrl-C). By default these end the process on the spot, and nothing
// of the termination runs: the watch service and the downloads would be left as they are.
// Here each of them is turned into a call on the main thread, where the program leaves its
// event loop in order (the termination steps then run as on any other quit).

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace zelvan {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; onSignal runs on the thread that made this object, once per
    // signal received, with the signal's number.
    explicit TerminationSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;
    // False when the handlers could not be installed (the signals then keep their default).
    bool isInstalled() const { return notifier_ != nullptr; }

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zelvan
