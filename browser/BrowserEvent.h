#pragma once
// The event settings the browser reads, taken from the shared event configuration at the
// moment of use.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace zelvan {

struct BrowserEvent {
    std::optional<QUrl> url; // the event's exam address
    bool withURL = true;     // false: the first tab runs the in-application exam page
    int eventType = 1;       // 1 = login event, 3 = LMS launch link
    int proctorMethod = 1;
    bool isProctorOnly = false;
    bool canUseExcelFile = false;
    bool canUseWordFile = false;
    bool canRecordScreen = false;
    bool mobile = false;
    QStringList allowedPrograms;
    QList<QUrl> allowedWebsite;
    QList<QUrl> publicWebList;
    QList<QUrl> userFiles; // the student's exam files (file locations)
    QString eventName;

    // proctorMethod is not 0 and isProctorOnly is false.
    bool strictProctoring() const { return proctorMethod != 0 && !isProctorOnly; }
    // No way out of the browser: strict proctoring without documents or allowed programs.
    bool fullLockdown() const {
        return strictProctoring() && !canUseExcelFile && !canUseWordFile && allowedPrograms.isEmpty();
    }

    // The current event of the shared configuration (defaults while no event is known).
    static BrowserEvent current();
};

} // namespace zelvan
