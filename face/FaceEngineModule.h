#pragma once
// The face engine's module: the OpenCV code lives in a shared object that the application opens
// the first time it loads the face models (on a worker thread, after its first window), so that
// OpenCV, its network library and their dependencies cost nothing at start-up or in a run that
// never looks at a face.
//
// The module exports one C function returning this table; the OpenCV class of the application
// forwards to it. Both sides are built from the same tree; the version guards against a stray
// module of another build.

#include "face/OpenCV.h"

namespace zelvan::face_module {

constexpr int apiVersion = 1;

struct Api {
    int version;
    bool (*loadModels)(const QString& yunetPath, const QString& sfacePath, QString* error);
    bool (*modelsLoaded)();
    void (*unloadForTesting)();
    int (*detectFaceCount)(const QImage& image);
    OpenCV::MatchResult (*matchFaces)(const QImage& image1, const QImage& image2);
    QList<OpenCV::Face> (*detectFaces)(const QImage& image, OpenCV::Detection detection);
    OpenCV::MatchResult (*matchFace)(const QImage& reference, const QImage& picture, const OpenCV::Face& face);
};

// The exported function's name, and the module's file below the install prefix.
inline constexpr const char* entryPoint = "zelvan_face_engine_api";
inline constexpr const char* modulePath = "/lib/zelvan/libzelvan-face-opencv.so";

} // namespace zelvan::face_module
