#pragma once
// The text of a launch link as the launch-link parser gets it, and as the log may show it.

#include <QString>
#include <optional>

namespace zelvan::LaunchLinkText {

// The link's own text with its percent-escapes removed (the bytes they stand for read as
// UTF-8); nothing when they do not make UTF-8 text. The text is otherwise unchanged: no
// letter case, separator or escape is rewritten on the way.
std::optional<QString> decoded(const QString& link);

// The link as it may be written to the log: the auto-login key is never shown ("key=" values,
// with "autokey=", up to the end of their "-Q@Q" field, and every LMS field after the eleventh
// become "***"), and control characters (NUL, line breaks) appear as %XX.
QString forLog(const QString& link);

}  // namespace zelvan::LaunchLinkText
