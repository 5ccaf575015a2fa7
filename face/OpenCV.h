#pragma once
// The face engine: YuNet face detection and feature-based face recognition.
//
// The only code of the application that talks to OpenCV. Every operation is a class
// method, callable from any thread; calls are serialised by one lock because OpenCV
// networks are not safe for concurrent inference. No OpenCV exception leaves the engine:
// every failure is reported through the result (and one line on standard error).
//
// Pictures cross the interface as QImage and are converted to 8-bit BGR inside.

#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <cmath>

namespace zelvan {

class OpenCV {
public:
    OpenCV() = delete;

    // Result of a match: the recogniser's similarity and the decision. A failed
    // comparison (unreadable picture, no face, no models) is score -1.0, match false.
    struct MatchResult {
        double score = -1.0;
        bool match = false;
    };

    // A face found by detectFaces, in the picture's pixel coordinates: its box, its score and
    // the detector's five landmarks (right eye, left eye, nose tip, right and left mouth corner).
    struct Face {
        QRectF box;
        float score = 0.f;
        std::array<QPointF, 5> landmarks{};
    };

    // The detection sizes of detectFaces.
    enum class Detection {
        // Once, the picture's longest side at most cropDetectionMaxSide.
        fullSize,
        // First with the longest side at most smallDetectionMaxSide, which costs about a third;
        // at the full size only when that finds no face. Faces of about 25 x 31 pixels and
        // more (at 640 x 480) are found by the first pass; smaller ones only by the second, so
        // a face that small is not counted beside one the first pass found.
        smallFirst,
    };

    // Distance selectors of the recogniser and the decision thresholds.
    static constexpr int distanceCosine = 0;
    static constexpr int distanceL2 = 1;
    static constexpr double cosineThreshold = 0.363;
    static constexpr double l2Threshold = 1.128;

    // Detector settings.
    static constexpr int inputSide = 320; // every picture is squeezed to 320 x 320
    static constexpr float scoreThreshold = 0.6f;
    static constexpr float nmsThreshold = 0.3f;
    static constexpr int topK = 5000;
    static constexpr int cropDetectionMaxSide = 640;  // longest side for detectFaces
    static constexpr int smallDetectionMaxSide = 320; // its first pass with Detection::smallFirst

    // Loads the detector and the recogniser, replacing earlier models (detector first).
    // Each model is tried once on a blank picture, so a file that OpenCV reads but cannot
    // run is refused here. Returns false when either model cannot be loaded or run; the
    // engine then holds no models and every call gives the failure results. *error
    // receives one line naming the failing model and OpenCV's message.
    static bool loadModels(const QString& yunetPath, const QString& sfacePath, QString* error = nullptr);
    static bool modelsLoaded();

    // Number of faces in the picture squeezed to 320 x 320, or -1 when the picture
    // cannot be converted (or no models are loaded, or the detector fails).
    static int detectFaceCount(const QImage& image);

    // Compares the first face of image1 (the reference) with the first face of image2
    // (the candidate), both squeezed to 320 x 320.
    static MatchResult matchFaces(const QImage& image1, const QImage& image2);

    // Faces in the picture at its own proportions (scaled down so that its longest side is
    // at most cropDetectionMaxSide), in the detector's order (score, highest first).
    // Empty when the picture cannot be converted, no models are loaded or detection fails.
    static QList<Face> detectFaces(const QImage& image, Detection detection = Detection::fullSize);

    // Compares the first face of reference with a face that detectFaces found in picture. The
    // candidate is aligned on picture itself with the face's landmarks (no second detection),
    // except for a face narrower than 80 pixels at the full-size detection scale: its
    // landmarks are taken from a second detection on its part of the picture, enlarged;
    // the reference's face is found in the reference squeezed to 320 x 320, as in matchFaces,
    // and aligned on the reference at its own proportions, like the candidate. Same failure
    // results and lines as matchFaces ("No face detected in image 1." for the reference).
    static MatchResult matchFace(const QImage& reference, const QImage& picture, const Face& face);

    // The decision rule: cosine similarity >= 0.363, L2 distance <= 1.128; NaN never matches.
    static bool isMatch(double score, int distanceType = distanceCosine) {
        if (std::isnan(score))
            return false;
        if (distanceType == distanceCosine)
            return score >= cosineThreshold;
        if (distanceType == distanceL2)
            return score <= l2Threshold;
        return false;
    }

    // Tests: drop the loaded models.
    static void unloadForTesting();
};

} // namespace zelvan
