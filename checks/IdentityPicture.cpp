/*
 * Builds the identification picture, the face photo and the ID card scaled to one height and laid
 * side by side, optionally above a black band holding the typed ID number, and stores it as
 * "faceidcard.jpg" in the event folder. sendForManualAdmission uploads a recompressed copy of that
 * file for manual admission. IdentityReport::send runs the face match and then composeAndSend,
 * which writes the picture, recompresses it and uploads a scrambled copy before sending the stored
 * picture itself as "image.jpg". Both paths record the stored file's location in Response's
 * studentFaceAndIDURL, which sendExistingPicture reads.
 */
#include "IdentityPicture.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "face/FaceMatcher.h"
#include "monitoring/FFMPEG.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <cmath>

namespace zelvan {

namespace IdentityPicture {

// Rounds a scaled width to an even pixel count: 533.3 gives 533 with its low bit cleared, 532;
// 533.6 gives 534 because 533 is odd; 534.7 stays 534.
int evenWidth(double exact) {
    const double whole = std::floor(exact);
    const int n = static_cast<int>(whole);
    const double fraction = exact - whole;
    if (fraction < 0.5) return n & ~1;
    return n % 2 == 0 ? n : n + 1;
}

QSize scaledSize(const QSize& picture) {
    // A zero or negative height yields an empty size, which makes compose refuse the picture.
    if (picture.height() <= 0) return {};
    // Example: a 640 x 480 face gives 300 / 480 x 640 = 400, so 400 x 300; a 1000 x 630 card gives
    // 476.19, so 476 x 300.
    return {evenWidth(double(height) / picture.height() * picture.width()), height};
}

std::optional<QImage> compose(const QImage& face, const QImage& card, bool withBand,
                              const QString& idNumber) {
    const QSize a = scaledSize(face.size());
    const QSize b = scaledSize(card.size());
    const int band = withBand ? bandHeight : 0;
    if (a.isEmpty() || b.isEmpty()) {
        ZLOG(QStringLiteral("Bad settings to draw image"));
        return std::nullopt;
    }
    // With the sizes above the canvas is 876 wide and 300 high, or 400 high with the band.
    QImage canvas(a.width() + b.width(), height + band, QImage::Format_RGB32);
    if (canvas.isNull()) {
        ZLOG(QStringLiteral("Bad settings to draw image"));
        return std::nullopt;
    }
    canvas.setColorSpace(QColorSpace::SRgb);
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        if (withBand) {
            // The band's background is the bundled "black" image stretched over the whole canvas;
            // without that image the black fill stays.
            const QImage black(GlobalConstants::resourcePath(QStringLiteral("black"), QStringLiteral("jpg")));
            if (!black.isNull()) painter.drawImage(canvas.rect(), black);
        }
        // The pictures on top, the band below them.
        painter.drawImage(QRect(QPoint(0, 0), a), face);
        painter.drawImage(QRect(QPoint(a.width(), 0), b), card);
        if (withBand) {
            QFont font(QStringLiteral("Arial"));
            font.setPixelSize(26);
            painter.setFont(font);
            painter.setPen(Qt::white);
            // The text box runs from 75 to 25 pixels above the bottom edge, so with the 100-pixel
            // band it sits in the band's middle.
            const QRect text(0, canvas.height() - 50 - 25, canvas.width(), 50);
            painter.drawText(text, Qt::AlignCenter, idNumber.trimmed());
        }
    }
    if (canvas.isNull()) {
        ZLOG(QStringLiteral("Cannot generate student id card and face image combination"));
        return std::nullopt;
    }
    return canvas;
}

QString path() {
    return QDir(GlobalConstants::eventFolder(Response::shared().event().eventName))
        .filePath(QStringLiteral("faceidcard.jpg"));
}

bool write(const QImage& picture) {
    // Quality 100 keeps the stored picture at full JPEG quality; any recompression is done later
    // on a copy or by FFMPEG.
    if (!picture.save(path(), "JPEG", 100)) {
        ZLOG(QStringLiteral("Cannot write ") + path());
        return false;
    }
    return true;
}

void sendForManualAdmission(const QImage& face, const QImage& card, bool matched,
                            std::function<void(bool)> done) {
    const Response& r = Response::shared();
    const bool manual = r.event().manual_approve;
    // Without manual approval the band is left out and no ID number is drawn; an absent typed ID
    // draws an empty line.
    const auto picture =
        compose(face, card, manual, manual ? r.studentEnteredId.value_or(QString()) : QString());
    if (!picture || !write(*picture)) return done(false);
    // The recompression works on a copy in a folder of its own: "faceidcard.jpg" stays whole
    // for the identity report.
    auto folder = std::make_shared<QTemporaryDir>(
        QDir(GlobalConstants::tempFolder(r.event().eventName)).filePath(QStringLiteral("admission-XXXXXX")));
    const QString copy = QDir(folder->path()).filePath(QStringLiteral("faceidcard.jpg"));
    if (!folder->isValid() || !QFile::copy(path(), copy)) {
        ZLOG(QStringLiteral("Cannot copy the identification picture for the upload"));
        return done(false);
    }
    // The recompression's own result is ignored; the upload always names the copied path.
    FFMPEG(copy).recompressJPEG(false, [folder, copy, matched, done](std::optional<QString>) {
        Network::sendUpload(Router::Notification::Upload::allowManualAdmition(copy, matched),
                            [folder, done](bool accepted) {
                                folder->remove();
                                // Only an accepted upload records the stored picture as the
                                // student's identification picture.
                                if (accepted) Response::shared().studentFaceAndIDURL = path();
                                done(accepted);
                            });
    });
}

}  // namespace IdentityPicture

namespace {

// The identification picture as "image.jpg" of the report.
void sendExistingPicture() {
    const auto& location = Response::shared().studentFaceAndIDURL;
    // Nothing is sent until a picture location has been recorded.
    if (!location) return;
    QFile file(*location);
    if (!file.open(QIODevice::ReadOnly)) {
        ZLOG(QStringLiteral("Cannot send the ID-FACE image to the reports."));
        return;
    }
    // The whole file goes in one request that is retried until it succeeds; the answer is not
    // used.
    Network::sendUntilSuccess(Network::request(Router::Notification::Upload::singleData(
                                  file.readAll(), QStringLiteral("image.jpg"))),
                              [](const nlohmann::json&) {});
}

void composeAndSend(bool matched, std::function<void()> done) {
    const Response& r = Response::shared();
    // Without the band the canvas is just the two pictures, 300 pixels high.
    const auto picture = IdentityPicture::compose(*r.profileImage(), *r.faceIDImage, false, QString());
    if (!picture || !IdentityPicture::write(*picture)) return done();
    const QString location = IdentityPicture::path();
    // The true flag asks for a scrambled copy, handed back as the callback's path or absent when
    // it fails.
    FFMPEG(location).recompressJPEG(true, [location, matched, done](std::optional<QString> copy) {
        // Runs on both outcomes: the scrambled copy is deleted, the picture's location recorded
        // and sent as "image.jpg", and done called last.
        const auto finish = [location, done](std::optional<QString> copy) {
            if (copy) FFMPEG::removeScrambledCopy(*copy);
            Response::shared().studentFaceAndIDURL = location;
            sendExistingPicture();
            done();
        };
        if (!copy) {
            ZLOG(QStringLiteral("Encrypting image failed"));
            // Without a scrambled copy the student-identification upload is skipped, but the
            // picture is still sent.
            return finish(std::nullopt);
        }
        Network::sendUntilSuccess(
            Network::request(Router::Notification::Upload::studentIdentification(*copy, matched)),
            [finish, copy](const nlohmann::json&) { finish(copy); });
    });
}

}  // namespace

void IdentityReport::send(std::function<void()> done) {
    // A null done is replaced so every later path can call it unchecked.
    if (!done) done = [] {};
    Response& r = Response::shared();
    if (r.event().manual_approve || r.event().canUseSameProf) {
        sendExistingPicture();
        return done();
    }
    // With either picture absent or null nothing is composed or sent.
    if (!r.profileImage() || r.profileImage()->isNull() || !r.faceIDImage || r.faceIDImage->isNull())
        return done();
    const QImage card = *r.faceIDImage;
    // The flag lets only the first of the two match callbacks go on, so composeAndSend runs once
    // even if both fire.
    auto once = std::make_shared<bool>(false);
    FaceMatcher::match(
        card,
        [once, done] {
            if (!std::exchange(*once, true)) composeAndSend(true, done);
        },
        [once, done](const AppError&) {
            if (!std::exchange(*once, true)) composeAndSend(false, done);
        });
}

}  // namespace zelvan
