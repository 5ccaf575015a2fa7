/*
 * Matches pictures against the student's reference face and cuts faces out of pictures, using the
 * OpenCV engine. A match runs the engine on the caller's thread, turns the score into text and
 * posts the outcome to the shared Scheduler, so callbacks run later on the main queue. The
 * missing-reference failure is the exception and runs at once. Crops are detector boxes grown by
 * faceCropRect, and the same cropper serves Response's profile photo.
 */
#include "face/FaceMatcher.h"

#include "core/Scheduler.h"
#include "face/OpenCV.h"
#include "face/ScoreText.h"
#include "server/Network.h"
#include "server/Response.h"

#include <iostream>
#include <optional>

namespace zelvan {

namespace {

// The profile photo's face cutter is installed as soon as the library is part of the program.
const bool cropperInstalled = [] {
    // Runs during this unit's dynamic initialisation, before any code of the program calls into
    // it.
    FaceMatcher::installFaceCropper();
    return true;
}();

} // namespace

QString FaceMatcher::scoreText(double score) {
    return shortestDecimal(score);
}

namespace {

// Delivers an engine result on the main queue with its line.
void deliver(const OpenCV::MatchResult& result, FaceMatcher::Success success, FaceMatcher::Failure failure) {
    // The text is built before posting, so each queued lambda holds only a string and its moved
    // callback.
    const QString score = FaceMatcher::scoreText(result.score);
    if (result.match) {
        Scheduler::shared().post([score, success = std::move(success)] {
            std::cout << "Success: Faces match. Similarity: " << score.toStdString() << std::endl;
            if (success)
                success();
        });
    } else {
        Scheduler::shared().post([score, failure = std::move(failure)] {
            // The engine's failed result (-1.0, no match) takes this branch, for example "Faces
            // are not the same. Matching coof is -1.0".
            const QString text = QStringLiteral("Faces are not the same. Matching coof is ") + score;
            std::cout << "Failure: " << text.toStdString() << std::endl;
            if (failure)
                failure(AppError::custom(text));
        });
    }
}

// Runs the engine's match against the student's reference face, or fails at once without one.
template <typename Match>
void matchReference(Match match, FaceMatcher::Success success, FaceMatcher::Failure failure) {
    const std::optional<QImage> reference = Response::shared().faceImage();
    // Without a reference the failure runs synchronously, nothing is posted and success is never
    // called.
    if (!reference) {
        if (failure)
            failure(AppError::custom(QStringLiteral("Profile image not found!")));
        return;
    }
    deliver(match(*reference), std::move(success), std::move(failure));
}

} // namespace

void FaceMatcher::match(const QImage& candidate, Success success, Failure failure) {
    // The lambda captures candidate by reference and is called only inside matchReference, before
    // this call returns.
    matchReference([&](const QImage& reference) { return OpenCV::matchFaces(reference, candidate); },
                   std::move(success), std::move(failure));
}

void FaceMatcher::match(const QImage& picture, const OpenCV::Face& face, Success success, Failure failure) {
    matchReference([&](const QImage& reference) { return OpenCV::matchFace(reference, picture, face); },
                   std::move(success), std::move(failure));
}

QRect faceCropRect(const QRectF& box, const QSize& pictureSize) {
    // Example: box (50,50,100,100) grows by 20 on each side to (30,30,140,140), and a 150x150
    // picture clips it to (30,30,120,120).
    const QRectF grown = box.adjusted(-box.width() / 5, -box.height() / 5, box.width() / 5, box.height() / 5);
    return grown.toAlignedRect() & QRect(QPoint(0, 0), pictureSize);
}

QList<QImage> croppedFaces(const QImage& image) {
    QList<QImage> crops;
    if (image.isNull())
        return crops;
    for (const OpenCV::Face& face : OpenCV::detectFaces(image)) {
        const QRect r = faceCropRect(face.box, image.size());
        // A box lying wholly outside the picture clips to an empty rectangle and gives no crop.
        if (r.isEmpty())
            continue;
        crops.push_back(image.copy(r));
    }
    return crops;
}

QList<OpenCV::Face> cameraFaces(const QImage& frame) {
    if (frame.isNull())
        return {};
    return OpenCV::detectFaces(frame, OpenCV::Detection::smallFirst);
}

void FaceMatcher::installFaceCropper() {
    Response::setFaceCropper([](const QImage& photo) -> std::optional<QImage> {
        QList<QImage> faces = croppedFaces(photo);
        if (faces.isEmpty())
            return std::nullopt;
        // The first crop belongs to the detector's highest-scoring face.
        return faces.first();
    });
}

void FaceMatcher::prepareReferenceFace() {
    Response& response = Response::shared();
    const bool hasFace = response.faceImage().has_value();
    const bool hasPhoto = response.profileImage().has_value();
    if (!hasFace && !hasPhoto) {
        // The download stores the photo in the event configuration, which cuts the face.
        Network::shared().downloadProfileImage([](const QImage&) {});
    } else if (!hasFace) {
        QList<QImage> faces = croppedFaces(*response.profileImage());
        response.setFaceImage(faces.isEmpty() ? std::nullopt : std::optional<QImage>(faces.first()));
    } else if (!hasPhoto) {
        // A face with no photo behind it is cleared. When both exist, nothing changes.
        response.setFaceImage(std::nullopt);
    }
}

} // namespace zelvan
