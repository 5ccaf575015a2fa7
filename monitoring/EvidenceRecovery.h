#pragma once
// Evidence that is not an upload yet: the pictures of an open attempt, of a piece still to be
// composed or of a recording piece, and a sound piece not yet queued. Each folder of such
// evidence carries a note (".upload.json") of the upload it becomes, with the service and event
// it belongs to, written when the folder is first used. A crash leaves the notes behind: at the
// next start, before the temporary exam root is removed, collect() moves every noted folder into
// the upload journal's pieces folder (the user's data folder); once the root has gone,
// composeAndSend() turns each one into its upload (pictures composed into their video first) and
// sends it to its own service, or keeps it there until a run against that service sends it.
//
// Notes are written only while the upload journal is open (the application; tests opt in).

#include "server/Router.h"

#include <QString>

namespace zelvan::EvidenceRecovery {

// The note's file name inside an evidence folder.
inline constexpr const char* kNoteName = ".upload.json";

// The pictures of folder become the video uploaded as uploadName (the single-file upload), for
// the current service and event. Nothing happens when the folder has its note already.
void notePiece(const QString& folder, const QString& uploadName);
// The file, alone in its folder, is sent as it is by upload (its route names the file).
void noteFile(const QString& file, const Router::Route& upload);
// The folder's note goes (the folder no longer holds that piece).
void forget(const QString& folder);

// Moves the noted evidence folders of the temporary exam root into the journal's pieces folder;
// how many were moved. Call before the root is removed.
int collect();
// Composes and sends, or keeps for their own service, the pieces waiting in the journal's pieces
// folder; how many pieces were taken up.
int composeAndSend();

}  // namespace zelvan::EvidenceRecovery
