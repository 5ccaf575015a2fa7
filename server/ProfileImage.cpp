/*
 * Fetches the student's reference photo for the current event, caches it in the shared Response
 * and hands it to a completion. While a download or a retry is pending, further calls start no
 * request; they poll once a second until the cache fills or both flags clear. A transport failure
 * retries after 3 seconds for the same event. Other outcomes end with the cached photo or a
 * placeholder.
 */
#include "server/Network.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "server/Response.h"

namespace zelvan {

static QImage placeholderImage() {
    QString path = GlobalConstants::resourcePath(QStringLiteral("image-person"), QStringLiteral("png"));
    return path.isEmpty() ? QImage() : QImage(path);
}

void Network::downloadProfileImage(std::function<void(const QImage&)> completion) {
    auto& response = Response::shared();
    if (response.profileImage()) {
        completion(*response.profileImage());
        return;
    }
    if (profileImageDownloaderTask_ || photoRetryPending_) {
        // The timer id is shared with its own callback so the callback can cancel itself.
        auto timer = std::make_shared<TimerId>(0);
        *timer = Scheduler::shared().every(Millis(1000), [this, timer, completion] {
            auto& r = Response::shared();
            if (r.profileImage()) {
                Scheduler::shared().cancel(*timer);
                completion(*r.profileImage());
            } else if (!profileImageDownloaderTask_ && !photoRetryPending_) {
                Scheduler::shared().cancel(*timer);
                completion(placeholderImage());
            }
        });
        return;
    }
    std::optional<QUrl> address = response.hasEvent() ? response.event().studentImage : std::nullopt;
    // Only http and https addresses are fetched; an event without a student image, or with another
    // scheme, gets the placeholder at once.
    const bool fetchable = address && (address->scheme() == QLatin1String("http") || address->scheme() == QLatin1String("https"));
    if (!fetchable) {
        completion(placeholderImage());
        return;
    }
    // Ties the reply to this launch, e.g. event code "AB12" with student code 77 gives "AB12/77".
    const QString eventKey = response.event().eventCode + QLatin1Char('/') + QString::number(response.event().studentCode);
    HTTPRequest req;
    req.url = *address;
    req.method = "GET";
    req.timeoutMs = 60000;
    // Set before the request is queued, so a second call made before the reply arrives waits
    // instead of sending a duplicate.
    profileImageDownloaderTask_ = true;
    onMainThread([this, req, eventKey, completion] {
        start(req, Session::photo, [this, eventKey, completion](Raw raw) {
            Scheduler::shared().post([this, raw, eventKey, completion] {
                profileImageDownloaderTask_ = false;
                // A photo that arrives after a new launch is the earlier student's: never kept
                // as the reference of the new event (whose own photo is fetched next).
                auto& current = Response::shared();
                if (!current.hasEvent() || current.event().eventCode + QLatin1Char('/') +
                                                   QString::number(current.event().studentCode) != eventKey) {
                    completion(placeholderImage());
                    return;
                }
                if (raw.transportError) {
                    ZLOG("Profile image download failed: " + *raw.transportError);
                    // Stays true until the retry fires, so waiting pollers do not give up with a
                    // placeholder during the 3-second pause.
                    photoRetryPending_ = true;
                    Scheduler::shared().after(Millis(3000), [this, eventKey, completion] {
                        photoRetryPending_ = false;
                        auto& r = Response::shared();
                        const bool sameEvent = r.hasEvent() && r.event().eventCode + QLatin1Char('/') +
                                                                       QString::number(r.event().studentCode) == eventKey;
                        if (sameEvent) downloadProfileImage(completion);
                    });
                    return;
                }
                QImage image = QImage::fromData(raw.data);
                // A decodable body is not enough: a missing status, or one of 400 or above, also
                // yields the placeholder and leaves the cache empty.
                if (!image.isNull() && raw.status && *raw.status < 400) {
                    Response::shared().setProfileImage(image);
                    completion(image);
                } else {
                    completion(placeholderImage());
                }
            });
        });
    });
}

}  // namespace zelvan
