// zelvan-face: the application's face engine on the command line, for support staff who
// check a student's pictures or a swapped-in model.
//
//   zelvan-face [--yunet MODEL] [--sface MODEL] count IMAGE
//       prints the number of faces (-1: the picture cannot be read)
//   zelvan-face [--yunet MODEL] [--sface MODEL] match REFERENCE CANDIDATE
//       prints the similarity score and "match" or "no-match"
//
// Models default to the application's resources. Exit status: 0 a face count or a match,
// 1 an unreadable picture or no match, 2 wrong usage or models that cannot be loaded.

#include "core/GlobalConstants.h"
#include "face/OpenCV.h"
#include "face/ScoreText.h"

#include <QCoreApplication>
#include <QImage>
#include <QStringList>
#include <iostream>

namespace {

constexpr int exitUsage = 2;

int usage() {
    std::cerr << "usage: zelvan-face [--yunet MODEL] [--sface MODEL] count IMAGE\n"
                 "       zelvan-face [--yunet MODEL] [--sface MODEL] match REFERENCE CANDIDATE\n";
    return exitUsage;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace zelvan;

    QStringList args = app.arguments().mid(1);
    QString yunet = GlobalConstants::resourcePath("face_detection_yunet_2023mar", "onnx");
    QString sface = GlobalConstants::resourcePath("face_recognition_sface_2021dec", "onnx");
    while (!args.isEmpty() && args.first().startsWith("--")) {
        const QString option = args.takeFirst();
        if (args.isEmpty())
            return usage();
        if (option == "--yunet")
            yunet = args.takeFirst();
        else if (option == "--sface")
            sface = args.takeFirst();
        else
            return usage();
    }
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();
    if (!((command == "count" && args.size() == 1) || (command == "match" && args.size() == 2)))
        return usage();

    if (yunet.isEmpty() || sface.isEmpty()) {
        std::cerr << "zelvan-face: face model not found in "
                  << GlobalConstants::resourcesFolder().toStdString() << " (give it with --yunet/--sface)"
                  << std::endl;
        return exitUsage;
    }
    QString error;
    if (!OpenCV::loadModels(yunet, sface, &error)) {
        std::cerr << "zelvan-face: cannot load the " << error.toStdString() << std::endl;
        return exitUsage;
    }

    if (command == "count") {
        const int count = OpenCV::detectFaceCount(QImage(args[0]));
        std::cout << count << std::endl;
        return count < 0 ? 1 : 0;
    }
    const OpenCV::MatchResult result = OpenCV::matchFaces(QImage(args[0]), QImage(args[1]));
    std::cout << shortestDecimal(result.score).toStdString() << ' ' << (result.match ? "match" : "no-match")
              << std::endl;
    return result.match ? 0 : 1;
}
