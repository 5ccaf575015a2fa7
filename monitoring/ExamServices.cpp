#include "ExamServices.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QSoundEffect>
#include <QUrl>

namespace zelvan {

QtSoundPlayer::QtSoundPlayer() = default;
QtSoundPlayer::~QtSoundPlayer() = default;

QString QtSoundPlayer::soundFile(const QString& name) {
    for (const char* type : {"wav", "mp3"}) {
        QString path = GlobalConstants::resourcePath(name, type);
        if (!path.isEmpty()) return path;
    }
    return QString();
}

void QtSoundPlayer::play(const QString& name) {
    const QString file = soundFile(name);
    if (file.isEmpty()) {
        ZLOG("Sound not found: " + name);
        return;
    }
    // One effect at a time: a new sound replaces the one still playing.
    effect_ = std::make_unique<QSoundEffect>();
    effect_->setSource(QUrl::fromLocalFile(file));
    effect_->setVolume(1.0);
    effect_->play();
}

}  // namespace zelvan
