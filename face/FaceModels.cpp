/*
 * Gives the face engine its two models and logs one error line on failure.
 */
#include "face/FaceModels.h"

#include "core/Logger.h"
#include "face/FaceMatcher.h"
#include "face/OpenCV.h"

namespace zelvan {

bool loadFaceModels(const QString& yunetPath, const QString& sfacePath) {
    // Installed before loading, so the cropper is set even when a model fails.
    FaceMatcher::installFaceCropper();
    QString error;
    if (OpenCV::loadModels(yunetPath, sfacePath, &error))
        return true;
    ZLOG("[LAUNCH] ERROR loading face recognition models: " + error);
    return false;
}

} // namespace zelvan
