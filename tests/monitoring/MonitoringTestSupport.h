#pragma once
// Shared pieces of the monitoring tests: the current event (waiting is test::waitFor),
// ffprobe answers and generated pictures.

#include "core/Scheduler.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zelvan::test {

// Installs a current event with these values (fresh Response).
Response::Event& useEvent(const QString& eventName = "Final Exam", const QString& eventCode = "EVT-4711",
                          qint64 studentCode = 4711);

// Runs a program with arguments and returns its standard output (nullopt when it failed).
std::optional<QString> runTool(const QString& program, const QStringList& arguments);

// ffprobe: one stream entry of the first stream of the given kind ("v:0", "a:0").
QString probe(const QString& file, const QString& stream, const QString& entry);
// Number of video frames, counted by decoding.
int countFrames(const QString& file);

// A JPEG of one colour.
void writePicture(const QString& path, const QColor& colour, const QSize& size = QSize(160, 120));

}  // namespace zelvan::test
