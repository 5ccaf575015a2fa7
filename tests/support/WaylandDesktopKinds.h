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

}  // namespace zelvan::test::wayland
