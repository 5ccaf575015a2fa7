#pragma once
// Process, archive and image helpers.

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zelvan::Utility {

// Starts program with the argument list (never through a shell), stdout and stderr in one pipe,
// waits for the end. Output decoded as UTF-8, trimmed, lines containing "ioctl" dropped, joined by
// "\n" and trimmed again; absent when the output is not UTF-8 or the program cannot start.
// completion(true) when the program ended, completion(false) when it could not be launched.
std::optional<QString> run(const QStringList& arguments, const QString& program,
                           std::function<void(bool)> completion = nullptr);

// Pure part of run(): the output filter.
QString filterOutput(const QString& raw);

// Extracts archive into <its folder>/<its name up to the first ".">, removes the archive on
// success and hands the folder to completion on the main queue; std::nullopt on any failure.
// Archives with absolute, ".." or symlink entries are refused.
void unzip(const QString& archive, std::function<void(std::optional<QString>)> completion);
// The same, synchronously (used by unzip on its worker thread, and by tests).
std::optional<QString> unzipNow(const QString& archive);

// Writes a picture file whole or not at all: the bytes go to a temporary file beside it, which
// takes the name only once complete, so a crash or a full disk never leaves a partly written
// picture under the name (evidence is sent as found). quality -1 is the format's default.
bool writeImageFile(const QImage& image, const QString& path, const char* format, int quality = -1);

// Writes the picture as JPEG (quality 100); whether it was written. A picture without bitmap
// data logs "Failed to save image: no bitmap data" and writes nothing.
bool saveImage(const QImage& image, const QString& path);

}  // namespace zelvan::Utility
