#pragma once
// The face matcher: is the face in this picture the student's reference face?
//
// Compares a candidate with the reference face (`Response::faceImage`) through the face
// engine and reports the outcome through one of two callbacks. Also cuts faces out of
// larger pictures (camera frames, the face-and-ID picture, the profile photo).

#include "core/AppError.h"
#include "face/OpenCV.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <functional>

namespace zelvan {

class FaceMatcher {
public:
    FaceMatcher() = delete;

    using Success = std::function<void()>;
    using Failure = std::function<void(const AppError&)>;

    // Without a reference face: failure("Profile image not found!") at once, on the caller's
    // thread. Otherwise the engine runs synchronously on the caller's thread and the outcome
    // is delivered later on the main queue, with one line on standard output.
    static void match(const QImage& candidate, Success success, Failure failure);

    // The same for a face that cameraFaces found in picture: matched where it was found, with
    // the landmarks of that detection (the camera check, which has them already).
    static void match(const QImage& picture, const OpenCV::Face& face, Success success, Failure failure);

    // The score as written in the outcome lines and texts: the shortest decimal that reads
    // back to the same double, with at least one fractional digit ("-1.0", "0.93125").
    static QString scoreText(double score);

    // Makes `Response::setProfileImage` cut the reference face with croppedFaces. Done once
    // automatically when this library is linked in; callable again after a test replaced it.
    static void installFaceCropper();

    // Makes sure the reference face of the shared `Response` exists: cut from the profile
    // photo, or the photo download started when there is no photo (the downloaded photo is
    // stored with `Response::setProfileImage`, which cuts the face). An operation of the
    // event configuration, kept here because it needs the face cropper.
    static void prepareReferenceFace();
};

// The face crops of a picture, in the detector's order (highest score first); empty when
// the picture has no bitmap, shows no face or no face models are loaded.
QList<QImage> croppedFaces(const QImage& image);

// The faces of a camera frame, in the detector's order: found at a third of the cost first
// (the longest side at most 320) and at the longest side at most 640 when that finds nobody.
// Empty as croppedFaces is.
QList<OpenCV::Face> cameraFaces(const QImage& frame);

// The rectangle croppedFaces cuts for a face box: the box grown by a fifth of its size on
// every side (so the engine finds the face again inside the crop), kept inside the picture.
QRect faceCropRect(const QRectF& box, const QSize& pictureSize);

} // namespace zelvan
