#pragma once
// File helpers shared by every subsystem. None of them stops the program: failures
// give one line and a neutral result.

#include <QString>
#include <optional>

namespace zelvan {

// Creates the folder with intermediate folders; on failure prints
// "Error while creating log files directory: <reason>" to standard output. Returns the path.
QString ensureDirectory(const QString& folder);

// Removes the item (recursively for folders, never following symlinks) when it exists;
// on failure logs "Unable to delete: <reason>".
void removeIfExists(const QString& path);
// The same without the log line: the error's description on failure, nothing otherwise
// (also when nothing was there).
std::optional<QString> removeItem(const QString& path);

// Number of non-hidden entries whose extension equals ext exactly (case-sensitive); 0 when unlistable.
int countFiles(const QString& ext, const QString& folder);

// folder + NNN_name, NNN = entries with the same extension whose name contains name (case-insensitive),
// raised while such a file already exists. The folder itself when it cannot be listed.
QString numberedFileURL(const QString& name, const QString& folder);

// One path piece from outside text: "/", "\", NUL, control characters and "%" become "_";
// "", "." and ".." become "_".
QString sanitizePathPiece(const QString& text);

}  // namespace zelvan
