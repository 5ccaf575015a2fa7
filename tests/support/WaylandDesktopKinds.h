#pragma once
// The desktops behind WaylandDesktop::start, one file each.
#include "WaylandDesktop.h"

#include <QProcess>
#include <QTemporaryDir>

namespace zelvan::test::wayland {

std::unique_ptr<WaylandDesktop> startSway(QString* why, const WaylandDesktop::Options& options);
std::unique_ptr<WaylandDesktop> startGnome(QString* why, const WaylandDesktop::Options& options);
std::unique_ptr<WaylandDesktop> startKWin(QString* why, const WaylandDesktop::Options& options);

// A program of the harness that ends with the test program however it ends.
void endWithTest(QProcess& process);
// Runs a program to its end (at most limitMs); its standard output, nullopt when it failed.
std::optional<QByteArray> runTool(const QString& program, const QStringList& args,
                                  const QProcessEnvironment& env, int limitMs = 30000,
                                  QString* error = nullptr);
// Stops a harness program: SIGTERM, then SIGKILL when it does not end.
void stopProcess(QProcess& process);

// The desktop's screen-cast portal (Options::portals): PipeWire and WirePlumber of the desktop's
// own, a screen stream of one colour, and the portal of the tests answering for the desktop's
// portal as when the student agrees (headless compositors give no frames a portal could read).
class DesktopPortals {
public:
    ~DesktopPortals();
    // The media daemons and the screen stream, under folder.
    bool start(const QString& folder, QString* why);
    // Service files that start the portal and the permission store on a client's own bus.
    QString serviceFiles();
    // The portal started here, on the session bus at that address (a bus that starts nothing).
    bool startOnBus(const QString& address, QString* why);
    QString logs() const;

private:
    QString portalCommand() const;
    QString folder_, media_, node_;
    QProcess pipewire_, mediaBus_, wireplumber_, screen_, portal_;
};

}  // namespace zelvan::test::wayland
