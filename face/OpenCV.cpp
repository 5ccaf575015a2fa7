#include "face/OpenCV.h"
#include "face/FaceEngineModule.h"

#include <QFile>
#include <QLineF>

#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cstdint>
#include <malloc.h>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// From OpenCV 4.8 on, cv::FaceDetectorYN runs the 2023mar YuNet release itself; older
// releases expect the earlier output heads, so the network is run through cv::dnn and its
// outputs are decoded here into the same row layout.
#ifndef ZELVAN_NATIVE_YUNET
#if (CV_VERSION_MAJOR > 4) || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 8)
#define ZELVAN_NATIVE_YUNET 1
#else
#define ZELVAN_NATIVE_YUNET 0
#endif
#endif

namespace zelvan {

namespace {

constexpr int backendOpenCV = 3; // cv::dnn::DNN_BACKEND_OPENCV
constexpr int targetCPU = 0;     // cv::dnn::DNN_TARGET_CPU

void reportLine(const std::string& line) {
    std::cerr << line << std::endl; // std::endl flushes
}

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string describe(const std::exception& e) {
    if (auto* cvError = dynamic_cast<const cv::Exception*>(&e))
        return oneLine(cvError->err + " (code " + std::to_string(cvError->code) + ")");
    return oneLine(e.what());
}

// A detector network kept for one input size, and the detection that last ran it.
template <typename Net>
struct KeptNet {
    cv::Size size;
    Net net;
    std::uint64_t lastRun = 0;
};

// Networks kept most recently used first: the one that runs now is moved to the front, and those
// that have not run in the last `idleRuns` detections are dropped, with the memory they held
// (their buffers for a 640 x 480 input are about 20 MB). The camera check runs its full-size pass
// only while its small pass finds nobody, and the 320 x 320 squeeze serves the check screens
// before the exam: neither is kept through an exam that needs it no more.
template <typename Net>
Net& runFront(std::vector<KeptNet<Net>>& nets, typename std::vector<KeptNet<Net>>::iterator it,
              std::uint64_t& runs) {
    constexpr std::uint64_t idleRuns = 60;
    std::rotate(nets.begin(), it, std::next(it));
    nets.front().lastRun = ++runs;
    const auto idle = std::remove_if(std::next(nets.begin()), nets.end(),
                                     [&](const KeptNet<Net>& n) { return runs - n.lastRun > idleRuns; });
    if (idle != nets.end()) {
        nets.erase(idle, nets.end());
        // Given back to the system now: the allocator would keep the freed buffers otherwise.
        malloc_trim(0);
    }
    return nets.front().net;
}

// Face detector producing rows in cv::FaceDetectorYN's layout: x, y, w, h, right eye,
// left eye, nose, right mouth corner, left mouth corner (x, y each), score; CV_32F.
class Detector {
public:
    explicit Detector(const std::string& path) {
#if ZELVAN_NATIVE_YUNET
        path_ = path;
        nets_.push_back({cv::Size(OpenCV::inputSide, OpenCV::inputSide),
                         makeDetector(cv::Size(OpenCV::inputSide, OpenCV::inputSide))});
#else
        nets_.push_back({cv::Size(), makeNet(cv::dnn::readNetFromONNX(path))});
        // The model's bytes stay at hand for the network of a second input size.
        std::ifstream file(path, std::ios::binary);
        model_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        path_ = path;
        for (int stride : strides)
            for (const char* head : {"cls_", "obj_", "bbox_", "kps_"})
                outputNames_.push_back(head + std::to_string(stride));
#endif
    }

    cv::Mat detect(const cv::Mat& bgr) {
#if ZELVAN_NATIVE_YUNET
        cv::Ptr<cv::FaceDetectorYN>& yunet = netFor(bgr.size());
        cv::Mat faces;
        yunet->detect(bgr, faces);
        return faces.empty() ? cv::Mat(0, 15, CV_32F) : faces;
#else
        return decode(forward(bgr), bgr.size());
#endif
    }

#if !ZELVAN_NATIVE_YUNET
    // The network's input: the picture padded right and bottom to multiples of 32, raw BGR
    // 0..255 as NCHW float. Written straight into a blob kept between calls (what
    // cv::dnn::blobFromImage gives, without its temporary copies).
    std::vector<cv::Mat> forward(const cv::Mat& bgr) {
        CV_Assert(bgr.type() == CV_8UC3);
        const cv::Size padded = paddedSize(bgr.size());
        const int sizes[] = {1, 3, padded.height, padded.width};
        blob_.create(4, sizes, CV_32F);
        if (padded != bgr.size())
            blob_.setTo(cv::Scalar::all(0));
        float* planes[3] = {blob_.ptr<float>(0, 0), blob_.ptr<float>(0, 1), blob_.ptr<float>(0, 2)};
        for (int y = 0; y < bgr.rows; ++y) {
            const uchar* src = bgr.ptr<uchar>(y);
            const std::size_t row = std::size_t(y) * std::size_t(padded.width);
            for (int x = 0; x < bgr.cols; ++x) {
                planes[0][row + x] = src[3 * x];
                planes[1][row + x] = src[3 * x + 1];
                planes[2][row + x] = src[3 * x + 2];
            }
        }
        cv::dnn::Net& net = netFor(padded);
        net.setInput(blob_);
        std::vector<cv::Mat> outputs;
        net.forward(outputs, outputNames_);
        return outputs;
    }

    static cv::Size paddedSize(cv::Size size) {
        return {(size.width + 31) / 32 * 32, (size.height + 31) / 32 * 32};
    }

private:
    static constexpr std::array<int, 3> strides{8, 16, 32};

    static cv::dnn::Net makeNet(cv::dnn::Net net) {
        if (net.empty())
            throw std::runtime_error("the detector network is empty");
        net.setPreferableBackend(backendOpenCV);
        net.setPreferableTarget(targetCPU);
        return net;
    }

    // The network that last ran at this input size (most recently used first); the least
    // recently used one is taken over when every kept network has another size.
    cv::dnn::Net& netFor(cv::Size padded) {
        auto it = std::find_if(nets_.begin(), nets_.end(), [&](const auto& n) { return n.size == padded; });
        if (it == nets_.end()) // the network read at load has not run yet
            it = std::find_if(nets_.begin(), nets_.end(), [](const auto& n) { return n.size.empty(); });
        if (it == nets_.end()) {
            if (nets_.size() < sizesKept)
                nets_.push_back({padded, makeNet(model_.empty() ? cv::dnn::readNetFromONNX(path_)
                                                              : cv::dnn::readNetFromONNX(model_.data(), model_.size()))});
            it = std::prev(nets_.end());
        }
        it->size = padded;
        return runFront(nets_, it, runs_);
    }

    static const float* rowsOf(const cv::Mat& m, std::size_t anchors, std::size_t columns) {
        if (m.type() != CV_32F || !m.isContinuous() || m.total() != anchors * columns)
            throw std::runtime_error("unexpected detector output shape");
        return m.ptr<float>();
    }

    cv::Mat decode(const std::vector<cv::Mat>& outputs, cv::Size imageSize) const {
        if (outputs.size() != strides.size() * 4)
            throw std::runtime_error("unexpected detector outputs");
        const cv::Size padded = paddedSize(imageSize);
        std::vector<cv::Rect2i> boxes;
        std::vector<float> scores;
        std::vector<std::array<float, 15>> candidates;
        for (std::size_t i = 0; i < strides.size(); ++i) {
            const int s = strides[i];
            const int cols = padded.width / s;
            const int rows = padded.height / s;
            const std::size_t anchors = std::size_t(cols) * std::size_t(rows);
            const float* cls = rowsOf(outputs[i * 4 + 0], anchors, 1);
            const float* obj = rowsOf(outputs[i * 4 + 1], anchors, 1);
            const float* box = rowsOf(outputs[i * 4 + 2], anchors, 4);
            const float* kps = rowsOf(outputs[i * 4 + 3], anchors, 10);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    const std::size_t idx = std::size_t(r) * cols + c;
                    const float score =
                        std::sqrt(std::clamp(cls[idx], 0.f, 1.f) * std::clamp(obj[idx], 0.f, 1.f));
                    if (!(score >= OpenCV::scoreThreshold))
                        continue;
                    const float* b = box + idx * 4;
                    const float cx = (c + b[0]) * s;
                    const float cy = (r + b[1]) * s;
                    const float w = std::exp(b[2]) * s;
                    const float h = std::exp(b[3]) * s;
                    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h))
                        continue;
                    std::array<float, 15> face{};
                    face[0] = cx - w / 2;
                    face[1] = cy - h / 2;
                    face[2] = w;
                    face[3] = h;
                    const float* k = kps + idx * 10;
                    for (int n = 0; n < 5; ++n) {
                        face[4 + 2 * n] = (k[2 * n] + c) * s;
                        face[5 + 2 * n] = (k[2 * n + 1] + r) * s;
                    }
                    face[14] = score;
                    candidates.push_back(face);
                    boxes.emplace_back(int(face[0]), int(face[1]), int(face[2]), int(face[3]));
                    scores.push_back(score);
                }
            }
        }
        std::vector<int> keep;
        cv::dnn::NMSBoxes(boxes, scores, OpenCV::scoreThreshold, OpenCV::nmsThreshold, keep, 1.f,
                          OpenCV::topK);
        cv::Mat faces(int(keep.size()), 15, CV_32F);
        for (int i = 0; i < int(keep.size()); ++i)
            std::copy(candidates[keep[i]].begin(), candidates[keep[i]].end(), faces.ptr<float>(i));
        return faces;
    }

    std::string path_;
    std::vector<char> model_;
    std::vector<KeptNet<cv::dnn::Net>> nets_;
    std::uint64_t runs_ = 0;
    std::vector<std::string> outputNames_;
    cv::Mat blob_;
#else
private:
    cv::Ptr<cv::FaceDetectorYN> makeDetector(cv::Size size) const {
        auto yunet = cv::FaceDetectorYN::create(path_, "", size, OpenCV::scoreThreshold, OpenCV::nmsThreshold,
                                                OpenCV::topK, backendOpenCV, targetCPU);
        if (!yunet)
            throw std::runtime_error("the detector could not be created");
        return yunet;
    }

    // As in the cv::dnn branch: one detector per input size, the least recently used taken over.
    cv::Ptr<cv::FaceDetectorYN>& netFor(cv::Size size) {
        auto it = std::find_if(nets_.begin(), nets_.end(), [&](const auto& n) { return n.size == size; });
        if (it == nets_.end()) {
            if (nets_.size() < sizesKept) {
                nets_.push_back({size, makeDetector(size)});
            } else {
                nets_.back().net->setInputSize(size);
                nets_.back().size = size;
            }
            it = std::prev(nets_.end());
        }
        return runFront(nets_, it, runs_);
    }

    std::string path_;
    std::vector<KeptNet<cv::Ptr<cv::FaceDetectorYN>>> nets_;
    std::uint64_t runs_ = 0;
#endif
    // Networks kept ready for this many input sizes: the sizes the camera check uses (its
    // small first pass, its full-size pass when that finds nobody) and the 320 x 320 squeeze
    // of counts and matches. A network given an input of another size rebuilds all its layers,
    // which costs about as much as the detection itself; pictures of other sizes (photos, the
    // check screens' pictures) take over the least recently used network.
    static constexpr std::size_t sizesKept = 3;
};

// The recogniser with its distance type (the thresholds are OpenCV::cosineThreshold and
// OpenCV::l2Threshold, applied by OpenCV::isMatch).
struct RecognizerRecord {
    cv::Ptr<cv::FaceRecognizerSF> recognizer;
    std::int32_t distanceType = OpenCV::distanceCosine;
};

// The feature of the last reference picture matched against. The reference (the student's
// face) stays the same for a whole exam while candidates change every check: its detection
// and feature are computed once per picture and loaded models. Keyed by QImage::cacheKey,
// which changes whenever the picture's pixels do.
struct ReferenceFeature {
    qint64 key = 0;
    bool hasFace = false;
    cv::Mat feature;
};

struct Engine {
    std::mutex mutex; // serialises every use of the two networks
    std::unique_ptr<Detector> detector;
    std::unique_ptr<RecognizerRecord> recognizer;
    // The reference as matchFaces aligns it (on the 320 x 320 squeeze) and as matchFace does
    // (on the picture at its own proportions).
    std::optional<ReferenceFeature> reference;
    std::optional<ReferenceFeature> referenceUnsqueezed;
    bool loaded() const { return detector && recognizer; }
    void unload() {
        detector.reset();
        recognizer.reset();
        reference.reset();
        referenceUnsqueezed.reset();
    }
};

// Released at process exit, before OpenCV's own globals (constructed on first use).
Engine& engine() {
    static Engine e;
    return e;
}

cv::Mat wrapPixels(const QImage& image, int type) {
    return cv::Mat(image.height(), image.width(), type, const_cast<uchar*>(image.constBits()),
                   std::size_t(image.bytesPerLine()));
}

// QImage -> 8-bit BGR, resized to size when one is given, or only the part roi of it when
// one is given (no resize then). The picture is taken as premultiplied RGBA (so transparent
// parts turn black) and the alpha channel dropped. Layouts that already hold premultiplied
// (or opaque) 8-bit colour are read in place, and the resize runs before the channel
// reorder: the reorder only moves or drops channels, so the pixels are the same as
// converting first, with less to convert. Empty when there is no bitmap.
cv::Mat toBGR(const QImage& image, cv::Size size = {}, int interpolation = cv::INTER_LINEAR,
              cv::Rect roi = {}) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return {};
    QImage converted;
    cv::Mat source;
    int code = -1; // no reorder needed
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
        if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            source = wrapPixels(image, CV_8UC4); // bytes B, G, R, A
            code = cv::COLOR_BGRA2BGR;
        }
        break;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
        source = wrapPixels(image, CV_8UC4);
        code = cv::COLOR_RGBA2BGR;
        break;
    case QImage::Format_RGB888:
        source = wrapPixels(image, CV_8UC3);
        code = cv::COLOR_RGB2BGR;
        break;
    case QImage::Format_BGR888:
        source = wrapPixels(image, CV_8UC3);
        break;
    default:
        break;
    }
    if (source.empty()) {
        converted = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        if (converted.isNull())
            return {};
        source = wrapPixels(converted, CV_8UC4);
        code = cv::COLOR_RGBA2BGR;
    }
    if (!roi.empty())
        source = source(roi & cv::Rect(0, 0, source.cols, source.rows));
    bool owned = false;
    if (!size.empty() && size != source.size()) {
        cv::Mat resized;
        cv::resize(source, resized, size, 0, 0, interpolation);
        source = resized;
        owned = true;
    }
    cv::Mat bgr;
    if (code >= 0)
        cv::cvtColor(source, bgr, code);
    else
        bgr = owned ? source : source.clone();
    return bgr;
}

// Every picture goes to the detector squeezed to 320 x 320 (bilinear; proportions not kept).
cv::Mat squeezedBGR(const QImage& image) {
    return toBGR(image, cv::Size(OpenCV::inputSide, OpenCV::inputSide), cv::INTER_LINEAR);
}

// Aligned crop of the first face, its feature cloned so that it outlives the crop.
cv::Mat firstFaceFeature(const RecognizerRecord& record, const cv::Mat& bgr, const cv::Mat& faces) {
    cv::Mat aligned, feature;
    record.recognizer->alignCrop(bgr, faces.row(0), aligned);
    record.recognizer->feature(aligned, feature);
    return feature.clone();
}

// The picture's size at most maxSide on its longest side (empty: its own size is fine).
cv::Size detectionSize(const QImage& image, int maxSide) {
    const double scale = std::min(1.0, double(maxSide) / std::max(image.width(), image.height()));
    if (scale >= 1.0)
        return {};
    return {std::max(1, int(std::lround(image.width() * scale))),
            std::max(1, int(std::lround(image.height() * scale)))};
}

// Detector rows (of a picture converted at another size) scaled by sx, sy.
QList<OpenCV::Face> facesOf(const cv::Mat& rows, double sx, double sy) {
    QList<OpenCV::Face> faces;
    faces.reserve(rows.rows);
    for (int i = 0; i < rows.rows; ++i) {
        const float* f = rows.ptr<float>(i);
        OpenCV::Face face{QRectF(f[0] * sx, f[1] * sy, f[2] * sx, f[3] * sy), f[14], {}};
        for (int n = 0; n < 5; ++n)
            face.landmarks[n] = QPointF(f[4 + 2 * n] * sx, f[5 + 2 * n] * sy);
        faces.push_back(face);
    }
    return faces;
}

// A detector row (box, landmarks, score) for face, in coordinates moved by -origin.
cv::Mat rowOf(const OpenCV::Face& face, QPointF origin) {
    cv::Mat row(1, 15, CV_32F);
    float* f = row.ptr<float>();
    const QRectF box = face.box.translated(-origin);
    f[0] = float(box.x());
    f[1] = float(box.y());
    f[2] = float(box.width());
    f[3] = float(box.height());
    for (int n = 0; n < 5; ++n) {
        f[4 + 2 * n] = float(face.landmarks[n].x() - origin.x());
        f[5 + 2 * n] = float(face.landmarks[n].y() - origin.y());
    }
    f[14] = face.score;
    return row;
}

// The part of a picture that the aligned crop of a face reads: the face box and as much
// again around it (the alignment keeps a margin around the landmarks), inside the picture.
cv::Rect alignmentArea(const OpenCV::Face& face, const QSize& pictureSize) {
    QRectF area = face.box;
    for (const QPointF& p : face.landmarks)
        area |= QRectF(p, QSizeF(1, 1));
    const double margin = std::max(area.width(), area.height());
    const QRect r = area.adjusted(-margin, -margin, margin, margin).toAlignedRect() &
                    QRect(QPoint(0, 0), pictureSize);
    return {r.x(), r.y(), r.width(), r.height()};
}

// Small faces are found again in the part of the picture around them, enlarged: the landmarks
// the first pass gives a face of fewer than about 40 pixels across (80 at 640 x 480) are off
// by a tenth to a quarter of its width, which costs the match a tenth of its score and more.
// The part is the face box grown by a fifth on every side, scaled with its proportions to fill
// refineSide at its longest side and placed in a refineSide x refineSide square (one network
// size for every face).
constexpr int refineSide = 320;
constexpr double refineBelowWidth = 80; // face width at the picture's full-size detection scale

bool needsRefinedLandmarks(const OpenCV::Face& face, const QSize& pictureSize) {
    const double scale =
        std::min(1.0, double(OpenCV::cropDetectionMaxSide) / std::max(pictureSize.width(), pictureSize.height()));
    return face.box.width() * scale < refineBelowWidth;
}

// The face found again in bgr (the picture's part at origin) around face; face itself when the
// detector finds nothing there.
OpenCV::Face refinedFace(Detector& detector, const cv::Mat& bgr, QPointF origin, const OpenCV::Face& face) {
    const QRectF box = face.box.translated(-origin);
    const QRect grown = box.adjusted(-box.width() / 5, -box.height() / 5, box.width() / 5, box.height() / 5)
                            .toAlignedRect() &
                        QRect(0, 0, bgr.cols, bgr.rows);
    if (grown.isEmpty())
        return face;
    const double k = double(refineSide) / std::max(grown.width(), grown.height());
    cv::Mat square(refineSide, refineSide, CV_8UC3, cv::Scalar::all(0));
    const cv::Size scaled(std::clamp(int(std::lround(grown.width() * k)), 1, refineSide),
                          std::clamp(int(std::lround(grown.height() * k)), 1, refineSide));
    cv::resize(bgr(cv::Rect(grown.x(), grown.y(), grown.width(), grown.height())),
               square(cv::Rect(0, 0, scaled.width, scaled.height)), scaled, 0, 0, cv::INTER_LINEAR);
    const cv::Mat rows = detector.detect(square);
    if (rows.rows == 0)
        return face;
    // The face nearest the middle of the part (a neighbour's face may reach into it).
    const QList<OpenCV::Face> found = facesOf(rows, 1.0 / k, 1.0 / k);
    const QPointF middle = box.center() - QPointF(grown.topLeft());
    const auto nearest = std::min_element(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        return QLineF(a.box.center(), middle).length() < QLineF(b.box.center(), middle).length();
    });
    OpenCV::Face result = *nearest;
    const QPointF shift = origin + QPointF(grown.topLeft());
    result.box.translate(shift);
    for (QPointF& p : result.landmarks)
        p += shift;
    return result;
}

const char* const notLoaded = "Face models are not loaded.";

} // namespace

bool OpenCV::loadModels(const QString& yunetPath, const QString& sfacePath, QString* error) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    // A failed load leaves no models at all, never an old detector beside a new recogniser.
    e.unload();
    const std::string yunet = QFile::encodeName(yunetPath).toStdString();
    const std::string sface = QFile::encodeName(sfacePath).toStdString();
    // The networks run on the calling thread only. The camera check runs them once a second,
    // where the CPU they take counts and their latency does not: spread over OpenCV's worker
    // threads the same work costs more CPU (waking and joining the workers for every layer;
    // about a sixth more for the camera frame's detection). The engine is OpenCV's only user
    // in the process, so the setting is its own.
    cv::setNumThreads(1);

    auto fail = [&](const char* what, const std::string& path, const std::string& why) {
        e.unload();
        if (error)
            *error = QString::fromStdString(std::string(what) + " " + path + ": " + why);
        return false;
    };

    try {
        auto detector = std::make_unique<Detector>(yunet);
        detector->detect(cv::Mat(inputSide, inputSide, CV_8UC3, cv::Scalar::all(0)));
        e.detector = std::move(detector);
    } catch (const std::exception& ex) {
        return fail("face detection model", yunet, describe(ex));
    } catch (...) {
        return fail("face detection model", yunet, "unknown error");
    }

    try {
        auto record = std::make_unique<RecognizerRecord>();
        record->recognizer = cv::FaceRecognizerSF::create(sface, "", backendOpenCV, targetCPU);
        if (!record->recognizer)
            throw std::runtime_error("the recogniser could not be created");
        cv::Mat feature;
        record->recognizer->feature(cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(0)), feature);
        if (feature.empty())
            throw std::runtime_error("the recogniser gives no feature");
        e.recognizer = std::move(record);
    } catch (const std::exception& ex) {
        return fail("face recognition model", sface, describe(ex));
    } catch (...) {
        return fail("face recognition model", sface, "unknown error");
    }
    if (error)
        error->clear();
    return true;
}

bool OpenCV::modelsLoaded() {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    return e.loaded();
}

void OpenCV::unloadForTesting() {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.unload();
}

int OpenCV::detectFaceCount(const QImage& image) {
    try {
        const cv::Mat bgr = squeezedBGR(image);
        if (bgr.empty()) {
            reportLine("Failed to load the image.");
            return -1;
        }
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        if (!e.loaded()) {
            reportLine(notLoaded);
            return -1;
        }
        return e.detector->detect(bgr).rows;
    } catch (const std::exception& ex) {
        reportLine("Face detection failed: " + describe(ex));
        return -1;
    } catch (...) {
        reportLine("Face detection failed.");
        return -1;
    }
}

OpenCV::MatchResult OpenCV::matchFaces(const QImage& image1, const QImage& image2) {
    const MatchResult failed{-1.0, false};
    try {
        Engine& e = engine();
        // The reference's conversion is skipped when its feature is already known.
        const bool known = [&] {
            std::lock_guard lock(e.mutex);
            return e.reference && e.reference->key == image1.cacheKey();
        }();
        const cv::Mat bgr1 = known ? cv::Mat() : squeezedBGR(image1);
        const cv::Mat bgr2 = squeezedBGR(image2);
        if ((!known && bgr1.empty()) || bgr2.empty()) {
            reportLine("Failed to load one of the images.");
            return failed;
        }

        std::lock_guard lock(e.mutex);
        if (!e.loaded()) {
            reportLine(notLoaded);
            return failed;
        }
        if (!e.reference || e.reference->key != image1.cacheKey()) {
            // Models reloaded since the check above, or a new reference: compute it now.
            const cv::Mat bgr = bgr1.empty() ? squeezedBGR(image1) : bgr1;
            if (bgr.empty()) {
                reportLine("Failed to load one of the images.");
                return failed;
            }
            ReferenceFeature reference;
            reference.key = image1.cacheKey();
            const cv::Mat faces1 = e.detector->detect(bgr);
            reference.hasFace = faces1.rows > 0;
            if (reference.hasFace)
                reference.feature = firstFaceFeature(*e.recognizer, bgr, faces1);
            e.reference = std::move(reference);
        }
        if (!e.reference->hasFace) {
            reportLine("No face detected in image 1.");
            return failed;
        }
        const cv::Mat faces2 = e.detector->detect(bgr2);
        if (faces2.rows == 0) {
            reportLine("No face detected in image 2.");
            return failed;
        }
        const cv::Mat feature2 = firstFaceFeature(*e.recognizer, bgr2, faces2);
        const RecognizerRecord& r = *e.recognizer;
        const double score = r.recognizer->match(e.reference->feature, feature2, r.distanceType);
        return {score, isMatch(score, r.distanceType)};
    } catch (const std::exception& ex) {
        reportLine("Face match failed: " + describe(ex));
        return failed;
    } catch (...) {
        reportLine("Face match failed.");
        return failed;
    }
}

QList<OpenCV::Face> OpenCV::detectFaces(const QImage& image, Detection detection) {
    try {
        if (image.isNull() || image.width() <= 0 || image.height() <= 0)
            return {};
        std::vector<int> sides{cropDetectionMaxSide};
        if (detection == Detection::smallFirst && std::max(image.width(), image.height()) > smallDetectionMaxSide)
            sides.insert(sides.begin(), smallDetectionMaxSide);
        for (std::size_t pass = 0; pass < sides.size(); ++pass) {
            const cv::Mat bgr = toBGR(image, detectionSize(image, sides[pass]), cv::INTER_AREA);
            if (bgr.empty())
                return {};
            cv::Mat rows;
            {
                Engine& e = engine();
                std::lock_guard lock(e.mutex);
                if (!e.loaded()) {
                    reportLine(notLoaded);
                    return {};
                }
                rows = e.detector->detect(bgr);
            }
            if (rows.rows > 0 || pass + 1 == sides.size())
                return facesOf(rows, double(image.width()) / bgr.cols, double(image.height()) / bgr.rows);
        }
        return {};
    } catch (const std::exception& ex) {
        reportLine("Face detection failed: " + describe(ex));
        return {};
    } catch (...) {
        reportLine("Face detection failed.");
        return {};
    }
}

OpenCV::MatchResult OpenCV::matchFace(const QImage& reference, const QImage& picture, const Face& face) {
    const MatchResult failed{-1.0, false};
    try {
        // Only the part of the picture around the face is converted.
        const cv::Rect area = picture.isNull() ? cv::Rect() : alignmentArea(face, picture.size());
        const cv::Mat bgr2 = area.empty() ? cv::Mat() : toBGR(picture, {}, cv::INTER_LINEAR, area);
        if (bgr2.empty()) {
            reportLine("Failed to load one of the images.");
            return failed;
        }
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        if (!e.loaded()) {
            reportLine(notLoaded);
            return failed;
        }
        if (!e.referenceUnsqueezed || e.referenceUnsqueezed->key != reference.cacheKey()) {
            // The face is found on the squeeze, as matchFaces finds it, and aligned on the
            // picture at its own proportions, as the candidate is.
            const cv::Mat squeezed = squeezedBGR(reference);
            const cv::Mat own = toBGR(reference);
            if (squeezed.empty() || own.empty()) {
                reportLine("Failed to load one of the images.");
                return failed;
            }
            ReferenceFeature ref;
            ref.key = reference.cacheKey();
            const cv::Mat rows = e.detector->detect(squeezed);
            ref.hasFace = rows.rows > 0;
            if (ref.hasFace) {
                const QList<Face> faces =
                    facesOf(rows.row(0), double(own.cols) / squeezed.cols, double(own.rows) / squeezed.rows);
                ref.feature = firstFaceFeature(*e.recognizer, own, rowOf(faces[0], {}));
            }
            e.referenceUnsqueezed = std::move(ref);
        }
        if (!e.referenceUnsqueezed->hasFace) {
            reportLine("No face detected in image 1.");
            return failed;
        }
        const QPointF origin(area.x, area.y);
        const OpenCV::Face candidate =
            needsRefinedLandmarks(face, picture.size()) ? refinedFace(*e.detector, bgr2, origin, face) : face;
        const cv::Mat feature2 = firstFaceFeature(*e.recognizer, bgr2, rowOf(candidate, origin));
        const RecognizerRecord& r = *e.recognizer;
        const double score = r.recognizer->match(e.referenceUnsqueezed->feature, feature2, r.distanceType);
        return {score, isMatch(score, r.distanceType)};
    } catch (const std::exception& ex) {
        reportLine("Face match failed: " + describe(ex));
        return failed;
    } catch (...) {
        reportLine("Face match failed.");
        return failed;
    }
}

} // namespace zelvan

// The module's one exported symbol (everything else in it is hidden).
extern "C" __attribute__((visibility("default"))) const zelvan::face_module::Api* zelvan_face_engine_api() {
    using zelvan::OpenCV;
    static const zelvan::face_module::Api api{
        zelvan::face_module::apiVersion, &OpenCV::loadModels,  &OpenCV::modelsLoaded, &OpenCV::unloadForTesting,
        &OpenCV::detectFaceCount,        &OpenCV::matchFaces,  &OpenCV::detectFaces,  &OpenCV::matchFace,
    };
    return &api;
}
