#pragma once
// The brand presentation: the event's brand package (a zip holding one picture or one video)
// downloaded once, unpacked, and shown for 20 seconds (picture, with its progress) or played to
// its end (video). Every failure ends in the standard alert, whose button ends the presentation
// as if it had played. onFinished runs exactly once, after the window closed.

#include "ui/Window.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QMediaPlayer;
class QVideoWidget;
class QAudioOutput;

namespace zelvan {

class AdvertisementVC : public ui::ExamWindow {
    Q_OBJECT
public:
    enum class MediaOption { video, image, undetermined };

    explicit AdvertisementVC(std::function<void()> onFinished, QWidget* parent = nullptr);
    ~AdvertisementVC() override;

    QPointer<QMediaPlayer> player;
    QPointer<QVideoWidget> playerLayer;
    std::function<void()> onFinished;
    QWidget* playerView = nullptr;
    QProgressBar* progressIndictor = nullptr;
    QLabel* imageView = nullptr;
    QProgressBar* loadingSpinner = nullptr;
    QLabel* infoLabel = nullptr;
    bool isSet = false;
    std::optional<QString> url;
    MediaOption mediaOption = MediaOption::undetermined;

    static const QStringList& pictureExtensions();
    static const QStringList& videoExtensions();
    // The file name of a Content-Disposition value (lower case, after the last "filename="),
    // without quotes and ";" parameters; nothing when the header names none.
    static std::optional<QString> fileNameOf(const QByteArray& contentDisposition);
    // The media extension of a file name: its last "." piece in lower case, or the piece before
    // a last "zip"; nothing for a name without a ".".
    static std::optional<QString> mediaExtension(const QString& fileName);
    // The first file under folder (subfolders included, in name order) with that extension.
    static std::optional<QString> findFile(const QString& folder, const QString& extension);

    // The brand folder of the current event (made when missing).
    static QString brandFolder();

protected:
    void setUp() override;
    void firstAppearance() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void received(std::optional<QByteArray> data, std::optional<QByteArray> contentDisposition, bool isHTTP);
    void unpacked(std::optional<QString> folder, const QString& fileName);
    void showPicture();
    void playVideo();
    void alert(const QString& message);
    void endPresentation();
    void closeAndFinish();

    double elapsed_ = 0;
    int ticks_ = 0;
    std::optional<quint64> timer_;
    bool ending_ = false;
    QAudioOutput* audio_ = nullptr;
};

}  // namespace zelvan
