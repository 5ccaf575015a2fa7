/*
 * Runs the brand presentation as a chain of callbacks. setUp downloads the package, received
 * stores it as one archive in the event's brand folder and unzips it, and unpacked picks picture
 * or video from the extension of the server's file name. Each asynchronous step holds the window
 * through a QPointer and stops when it was destroyed. Every failure goes through alert, whose
 * button calls endPresentation; ending_ makes that run once, removing the brand folder and the
 * player before closeAndFinish closes the host window and calls onFinished.
 */
#include "server/AdvertisementVC.h"

#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "core/Utility.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPixmap>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <algorithm>

namespace zelvan {

using namespace std::chrono_literals;

const QStringList& AdvertisementVC::pictureExtensions() {
    static const QStringList list{"jpg", "jpeg", "bmp", "gif", "png", "webp", "svg", "tiff", "heif"};
    return list;
}

const QStringList& AdvertisementVC::videoExtensions() {
    static const QStringList list{"mp4", "mov", "avi", "wmv", "flv", "mkv", "m4v", "mpg", "mts", "vob"};
    return list;
}

// Example: attachment; filename="Brand.MP4.zip" is lower-cased, the piece after the last
// "filename=" is "brand.mp4.zip", and losing its quotes gives brand.mp4.zip.
std::optional<QString> AdvertisementVC::fileNameOf(const QByteArray& contentDisposition) {
    const QString header = QString::fromUtf8(contentDisposition).toLower();
    const QStringList pieces = header.split(QStringLiteral("filename="));
    if (pieces.size() < 2) return std::nullopt;
    // A quoted name or one followed by further parameters: only the name itself.
    QString name = pieces.last();
    if (const qsizetype semicolon = name.indexOf(QLatin1Char(';')); semicolon >= 0) name.truncate(semicolon);
    name = name.trimmed();
    if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2);
    name.remove(QLatin1Char('"'));
    if (name.isEmpty()) return std::nullopt;
    return name;
}

// With zip last, the piece before it is taken: brand.mp4.zip gives mp4, photo.PNG gives png, and
// archive.zip gives archive, which neither extension list holds.
std::optional<QString> AdvertisementVC::mediaExtension(const QString& fileName) {
    const QStringList pieces = fileName.split(QLatin1Char('.'));
    if (pieces.size() < 2) return std::nullopt;
    QString ext = pieces.last().toLower();
    if (ext == QLatin1String("zip")) ext = pieces.at(pieces.size() - 2).toLower();
    return ext;
}

std::optional<QString> AdvertisementVC::findFile(const QString& folder, const QString& extension) {
    QStringList found;
    // Hidden files count, symbolic links do not; only the found suffix is lower-cased, so the
    // wanted extension must already be lower case, as mediaExtension returns it.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).suffix().toLower() == extension) found << path;
    }
    if (found.isEmpty()) return std::nullopt;
    // Full paths sort as strings, so with a.mp4 and sub/b.mp4 under the same folder the result is
    // the path ending in a.mp4.
    std::sort(found.begin(), found.end());
    return found.first();
}

QString AdvertisementVC::brandFolder() {
    // Without an event the name is empty and eventFolder is given that; mkpath makes the folder so
    // the archive can be written into it.
    const QString eventName =
        Response::shared().hasEvent() ? Response::shared().event().eventName : QString();
    const QString folder = GlobalConstants::eventFolder(eventName) + QStringLiteral("/brand");
    QDir().mkpath(folder);
    return folder;
}

AdvertisementVC::AdvertisementVC(std::function<void()> finished, QWidget* parent)
    : ui::ExamWindow("Zelvan", parent), onFinished(std::move(finished)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    playerView = new QWidget(this);
    playerView->setAutoFillBackground(true);
    QPalette black = playerView->palette();
    black.setColor(QPalette::Window, Qt::black);
    playerView->setPalette(black);
    auto* stage = new QGridLayout(playerView);
    stage->setContentsMargins(0, 0, 0, 0);

    // The picture, the video widget added later, and the spinner with its label share grid cell
    // 0,0, so the status text is drawn over the media.
    imageView = new QLabel(playerView);
    imageView->setAlignment(Qt::AlignCenter);
    imageView->setAccessibleName("Brand picture");
    imageView->hide();
    stage->addWidget(imageView, 0, 0);

    auto* centre = new QWidget(playerView);
    auto* centreLayout = new QVBoxLayout(centre);
    centreLayout->setAlignment(Qt::AlignCenter);
    loadingSpinner = new QProgressBar(centre);
    loadingSpinner->setRange(0, 0);  // indeterminate: the spinning indicator
    loadingSpinner->setTextVisible(false);
    loadingSpinner->setFixedWidth(160);
    loadingSpinner->setAccessibleName("Loading");
    infoLabel = new QLabel("Loading content...", centre);
    infoLabel->setTextFormat(Qt::PlainText);
    infoLabel->setAlignment(Qt::AlignCenter);
    infoLabel->setStyleSheet("color: white;");
    infoLabel->setAccessibleName("Brand status");
    centreLayout->addWidget(loadingSpinner, 0, Qt::AlignCenter);
    centreLayout->addWidget(infoLabel, 0, Qt::AlignCenter);
    stage->addWidget(centre, 0, 0, Qt::AlignCenter);
    layout->addWidget(playerView, 1);

    progressIndictor = new QProgressBar(this);
    progressIndictor->setRange(0, 100);
    progressIndictor->setValue(0);
    progressIndictor->setTextVisible(false);
    progressIndictor->setAccessibleName("Presentation progress");
    layout->addWidget(progressIndictor);

    loadView();
}

AdvertisementVC::~AdvertisementVC() {
    // Stops the repeating picture tick when the window goes before the picture reached its end.
    if (timer_) Scheduler::shared().cancel(*timer_);
}

void AdvertisementVC::setUp() {
    infoLabel->show();
    QPointer<AdvertisementVC> self(this);
    Network::dataTask(
        Network::request(Router::Content::downloadBrandFile),
        [self](std::optional<QByteArray> data, std::optional<HTTPResponse> response, std::optional<QString>) {
            if (!self) return;
            std::optional<QByteArray> disposition;
            if (response) disposition = response->header("Content-Disposition");
            self->received(std::move(data), disposition, response.has_value());
        });
}

void AdvertisementVC::firstAppearance() {
    ui::ExamWindow::firstAppearance();
    // The window has no zoom button to disable: its frame offers close and minimise only.
    isSet = true;
}

void AdvertisementVC::received(std::optional<QByteArray> data, std::optional<QByteArray> disposition,
                               bool isHTTP) {
    if (!isHTTP) return alert("#1 Unable to find out the content type");
    const std::optional<QString> fileName = disposition ? fileNameOf(*disposition) : std::nullopt;
    if (!fileName) return alert("Unable to find out the file name");
    if (!data || data->isEmpty()) return alert("Invalid brand data!");
    // The archive always has this one name and is truncated each time, so a new download replaces
    // the last one.
    const QString archive = brandFolder() + QStringLiteral("/file.zp");
    QFile file(archive);
    // A short write counts as a failure like a failed open; the error text is read before the file
    // is closed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*data) != data->size()) {
        const QString error = file.errorString();
        file.close();
        return alert("Unable to unzip: " + error);
    }
    file.close();
    QPointer<AdvertisementVC> self(this);
    const QString name = *fileName;
    Utility::unzip(archive, [self, name](std::optional<QString> folder) {
        if (self) self->unpacked(std::move(folder), name);
    });
}

void AdvertisementVC::unpacked(std::optional<QString> folder, const QString& fileName) {
    if (!folder) return alert("Unable to find uncompressed file!");
    const std::optional<QString> ext = mediaExtension(fileName);
    if (!ext) return alert("#3 Unable to find out the content type of the data!");
    // A name whose extension is in neither list stays undetermined and ends in the alert;
    // resizeEvent then leaves the image label alone.
    const bool picture = pictureExtensions().contains(*ext);
    const bool video = videoExtensions().contains(*ext);
    if (!picture && !video) {
        mediaOption = MediaOption::undetermined;
        return alert("#2 Unable to find out the content type of the data!");
    }
    // url keeps the path for showPicture, resizeEvent and endPresentation, which removes the brand
    // folder only when it is set.
    url = findFile(*folder, *ext);
    if (!url) return alert("Unable to find uncompressed file!");
    if (picture) {
        mediaOption = MediaOption::image;
        showPicture();
    } else {
        mediaOption = MediaOption::video;
        playVideo();
    }
}

void AdvertisementVC::showPicture() {
    // The black fill is turned off for the picture, spinner and status text go, and the picture is
    // scaled to the stage keeping its proportions; a null pixmap leaves the label empty.
    playerView->setAutoFillBackground(false);
    loadingSpinner->hide();
    infoLabel->hide();
    QPixmap picture(*url);
    if (!picture.isNull())
        imageView->setPixmap(
            picture.scaled(playerView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    imageView->show();
    progressIndictor->show();
    QPointer<AdvertisementVC> self(this);
    // 200 ticks of 0.1 s: the progress fills in steps of half a percent.
    timer_ = Scheduler::shared().every(100ms, [self] {
        if (!self) return;
        // Example: tick 37 gives 3.7 s elapsed and progress 18; tick 200 gives 20 s and 100, where
        // the timer is cancelled and cleared before endPresentation, so the destructor finds
        // nothing to cancel.
        ++self->ticks_;
        self->elapsed_ = self->ticks_ / 10.0;
        self->progressIndictor->setValue(self->ticks_ / 2);
        if (self->ticks_ >= 200) {
            Scheduler::shared().cancel(*self->timer_);
            self->timer_.reset();
            self->endPresentation();
        }
    });
}

void AdvertisementVC::playVideo() {
    // A video ends on its own EndOfMedia, so the progress bar is hidden; lower keeps the video
    // widget beneath the status label in the shared cell.
    progressIndictor->hide();
    imageView->hide();
    playerLayer = new QVideoWidget(playerView);
    playerLayer->setAccessibleName("Brand video");
    static_cast<QGridLayout*>(playerView->layout())->addWidget(playerLayer, 0, 0);
    playerLayer->lower();
    playerLayer->show();
    player = new QMediaPlayer(this);
    player->setVideoOutput(playerLayer);
    // Sound only where the machine has an output; without one the picture still plays.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        audio_ = new QAudioOutput(this);
        player->setAudioOutput(audio_);
    }
    QPointer<AdvertisementVC> self(this);
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [self](QMediaPlayer::MediaStatus status) {
        // Once the end has begun, ending_ mutes both handlers, so status changes or errors from
        // stopping the player start no second alert.
        if (!self || self->ending_) return;
        switch (status) {
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
            self->infoLabel->setText("Buffering, please wait...");
            self->infoLabel->show();
            self->loadingSpinner->show();
            break;
        case QMediaPlayer::BufferedMedia:
        case QMediaPlayer::LoadedMedia:
            self->infoLabel->hide();
            self->loadingSpinner->hide();
            break;
        case QMediaPlayer::EndOfMedia: self->endPresentation(); break;
        case QMediaPlayer::InvalidMedia: break;  // errorOccurred reports it
        default: break;
        }
    });
    connect(player, &QMediaPlayer::errorOccurred, this, [self](QMediaPlayer::Error, const QString& text) {
        if (!self || self->ending_) return;
        self->alert(text.isEmpty() ? QStringLiteral("Unknown error") : text);
    });
    player->setSource(QUrl::fromLocalFile(*url));
    player->play();
}

void AdvertisementVC::resizeEvent(QResizeEvent* event) {
    ui::ExamWindow::resizeEvent(event);
    if (mediaOption == MediaOption::image && url) {
        // The picture is read from disk again at each resize and scaled from the original, so
        // repeated resizes never scale an already scaled copy.
        QPixmap picture(*url);
        if (!picture.isNull())
            imageView->setPixmap(
                picture.scaled(playerView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
}

void AdvertisementVC::alert(const QString& message) {
    // No alert once the end has begun; the message also goes to the log, and only the alert's
    // button ends the presentation.
    if (ending_) return;
    ZLOG("Brand presentation: " + message);
    QPointer<AdvertisementVC> self(this);
    ui::showStandardAlert(this, std::nullopt, message, [self] {
        if (self) self->endPresentation();
    });
}

void AdvertisementVC::endPresentation() {
    // A second call, such as an alert after EndOfMedia, does nothing; the clean-up is posted to
    // the scheduler, not run inside the caller, which may be a signal of the player it deletes.
    if (ending_) return;
    ending_ = true;
    QPointer<AdvertisementVC> self(this);
    Scheduler::shared().post([self] {
        if (!self) return;
        if (self->url) removeItem(brandFolder());
        // The player is disconnected first, then paused and emptied of its source before
        // deleteLater, and the field is cleared so nothing uses it again.
        if (self->player) {
            self->player->disconnect(self);
            self->player->pause();
            self->player->setSource(QUrl());
            self->player->deleteLater();
            self->player = nullptr;
        }
        self->closeAndFinish();
    });
}

void AdvertisementVC::closeAndFinish() {
    // Until the window has a host window, this is tried again every 300 ms.
    ui::Window* w = hostWindow();
    if (!w) {
        QPointer<AdvertisementVC> self(this);
        Scheduler::shared().after(300ms, [self] {
            if (self) self->closeAndFinish();
        });
        return;
    }
    w->warningAlert = false;
    // onFinished is taken out before close, so a later call finds it empty and it runs once, after
    // the host window was closed.
    std::function<void()> finished = std::exchange(onFinished, nullptr);
    w->close();
    if (finished) finished();
}

}  // namespace zelvan
