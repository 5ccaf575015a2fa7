#pragma once
// The identification picture: the face picture and the ID card side by side, 300 pixels high,
// with (for manual approval) a black band holding the typed ID number below them. Written as
// "faceidcard.jpg" in the event folder and sent for manual admission, and the identity report
// that the exam screen sends once when monitoring starts.

#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>

namespace zelvan {

namespace IdentityPicture {

constexpr int height = 300;
constexpr int bandHeight = 100;

// 300 / height x width made even: below half a pixel the integer part with its lowest bit
// cleared, from half a pixel on the integer part when even, else the next integer.
int evenWidth(double exact);
QSize scaledSize(const QSize& picture);

// Face (left) and ID card (right), each 300 high; with a band, 100 more black pixels below
// holding idNumber in white Arial 26, centred. Absent (with its log line) when the canvas or
// the picture cannot be made.
std::optional<QImage> compose(const QImage& face, const QImage& card, bool withBand, const QString& idNumber);

// "faceidcard.jpg" in the current event's folder.
QString path();
// Writes the picture there as JPEG; false (with a log line) when it cannot.
bool write(const QImage& picture);

// Manual admission: composes the face picture and the ID card of the current event (band and
// ID number with manual approval), writes "faceidcard.jpg", recompresses a copy of it and
// uploads that copy as the manual-admission request with the match result. done(true) once the
// server accepted it: the copy is deleted and Response's studentFaceAndIDURL points at
// "faceidcard.jpg". done(false) when the picture could not be made or the server refused it.
void sendForManualAdmission(const QImage& face, const QImage& card, bool matched,
                            std::function<void(bool)> done);

}  // namespace IdentityPicture

// The identity report at the start of monitoring (the exam screen calls send() once).
class IdentityReport {
public:
    IdentityReport() = delete;
    // Manual approval or same profile: the existing identification picture as "image.jpg".
    // Otherwise: the profile photo and the ID card matched, composed without band, recompressed
    // with a scrambled copy sent as the student identification, then the picture as "image.jpg".
    // done (optional) runs when everything owed has been handed to the network.
    static void send(std::function<void()> done = nullptr);
};

}  // namespace zelvan
