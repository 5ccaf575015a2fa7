#pragma once
// The launch step that gives the face engine its models.

#include <QString>

namespace zelvan {

// Loads the two model files into the face engine and makes the profile photo's face cutter
// ready. When a model cannot be loaded or run, writes one log line
// "[LAUNCH] ERROR loading face recognition models: <model> <path>: <reason>" and returns
// false; the application then runs without face models and every face check gives its
// failure result. The caller logs "[LAUNCH] Face recognition models loaded OK" on true.
bool loadFaceModels(const QString& yunetPath, const QString& sfacePath);

} // namespace zelvan
