// The application's side of the face engine: opens the engine's module on first need and
// forwards every call to it. Until the module is open no models are loaded, so a call that
// needs them gets the engine's own failure result.
#include "face/FaceEngineModule.h"
#include "face/OpenCV.h"

#include "core/GlobalConstants.h"

#include <QFile>

#include <atomic>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <string>

namespace zelvan {

namespace {

using face_module::Api;

std::atomic<const Api*> openedApi{nullptr};
std::mutex openMutex;
QString openError;

// Opens the module once; later calls give the same table or the same error.
const Api* openModule(QString* error) {
    if (const Api* api = openedApi.load(std::memory_order_acquire))
        return api;
    std::lock_guard lock(openMutex);
    if (const Api* api = openedApi.load(std::memory_order_acquire))
        return api;
    if (openError.isEmpty()) {
        const QString path = GlobalConstants::installPrefix() + QLatin1String(face_module::modulePath);
        // Kept open for the life of the process: its networks and their threads live in it.
        void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            // dlerror() names the file.
            openError = why ? "face engine: " + QString::fromLocal8Bit(why) : "face engine " + path + ": cannot be opened";
        } else if (auto entry = reinterpret_cast<const Api* (*)()>(dlsym(handle, face_module::entryPoint)); !entry) {
            openError = "face engine " + path + ": no " + face_module::entryPoint;
        } else if (const Api* api = entry(); !api || api->version != face_module::apiVersion) {
            openError = "face engine " + path + ": another version (" +
                        QString::number(api ? api->version : -1) + ", expected " +
                        QString::number(face_module::apiVersion) + ")";
        } else {
            openedApi.store(api, std::memory_order_release);
            return api;
        }
        std::cerr << openError.toStdString() << std::endl;
    }
    if (error)
        *error = openError;
    return nullptr;
}

// The module, when open: calls that only ask about models never open it.
const Api* opened() { return openedApi.load(std::memory_order_acquire); }

// For calls that need models: without the module there are none.
const Api* forModels() {
    const Api* api = opened();
    if (!api)
        std::cerr << "Face models are not loaded." << std::endl;
    return api;
}

} // namespace

bool OpenCV::loadModels(const QString& yunetPath, const QString& sfacePath, QString* error) {
    const Api* api = openModule(error);
    return api && api->loadModels(yunetPath, sfacePath, error);
}

bool OpenCV::modelsLoaded() {
    const Api* api = opened();
    return api && api->modelsLoaded();
}

void OpenCV::unloadForTesting() {
    if (const Api* api = opened())
        api->unloadForTesting();
}

int OpenCV::detectFaceCount(const QImage& image) {
    const Api* api = forModels();
    return api ? api->detectFaceCount(image) : -1;
}

OpenCV::MatchResult OpenCV::matchFaces(const QImage& image1, const QImage& image2) {
    const Api* api = forModels();
    return api ? api->matchFaces(image1, image2) : MatchResult{};
}

QList<OpenCV::Face> OpenCV::detectFaces(const QImage& image, Detection detection) {
    const Api* api = forModels();
    return api ? api->detectFaces(image, detection) : QList<Face>{};
}

OpenCV::MatchResult OpenCV::matchFace(const QImage& reference, const QImage& picture, const Face& face) {
    const Api* api = forModels();
    return api ? api->matchFace(reference, picture, face) : MatchResult{};
}

} // namespace zelvan
