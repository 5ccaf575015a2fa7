#include "ExamServices.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QCoreApplication>
#include <QSoundEffect>
#include <QUrl>

namespace zelvan {

QtSoundPlayer::QtSoundPlayer() = default;
QtSoundPlayer::~QtSoundPlayer() {
    // The process-wide player is destroyed after main() returns, when Qt Multimedia's sample cache
    // may already be gone: deleting the effect then reads freed memory. Without an application
    // object the process is ending, so the effect is left to the system (held here until then).
    static QSoundEffect* leftToTheSystem = nullptr;
    if (!QCoreApplication::instance()) leftToTheSystem = effect_.release();
}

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
        effect_.reset();
        ZLOG("Sound not found: " + name);
        return;
    }
    // One effect at a time: a new sound replaces the one still playing.
    effect_ = std::make_unique<QSoundEffect>();
    QObject::connect(effect_.get(), &QSoundEffect::statusChanged, effect_.get(), [effect = effect_.get(), name] {
        if (effect->status() == QSoundEffect::Error) ZLOG("Sound could not be played: " + name);
    });
    effect_->setSource(QUrl::fromLocalFile(file));
    effect_->setVolume(1.0);
    effect_->play();
}

QtSoundPlayer::State QtSoundPlayer::state() const {
    if (!effect_) return State::none;
    switch (effect_->status()) {
    case QSoundEffect::Ready: return State::ready;
    case QSoundEffect::Error: return State::failed;
    case QSoundEffect::Null:
    case QSoundEffect::Loading: break;
    }
    return State::loading;
}

}  // namespace zelvan
