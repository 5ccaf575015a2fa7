#pragma once
// The watch service's state: asks its layers once per tick whether the screen is captured
// and reports only changes, as the callback URL the main application understands.

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace zelvan {

class CaptureWatch {
public:
    using Layer = std::function<bool()>;
    explicit CaptureWatch(std::vector<Layer> layers);

    // One check: the new state when it differs from the last one reported, else nothing.
    // The state starts as "not captured", so a capture already running is reported at the first tick.
    std::optional<bool> tick();
    bool isRecording() const { return isRecording_; }

    // "zelvan://service.io/var?" + the percent-encoded {"isRecording":true|false}.
    static QString callbackURL(bool recording);
    // Percent-encoding with the URL-query character set (letters, digits and -._~!$&'()*+,;=:@/?).
    static QString encodeQuery(const QString& text);

private:
    std::vector<Layer> layers_;
    bool isRecording_ = false;
};

}  // namespace zelvan
