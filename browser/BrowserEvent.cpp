/*
 * Builds a snapshot of the event settings from the shared response. The event type and the user
 * files are always copied. The remaining fields are copied only once an event is known.
 */
#include "browser/BrowserEvent.h"

#include "server/Response.h"

namespace zelvan {

BrowserEvent BrowserEvent::current() {
    const Response& r = Response::shared();
    BrowserEvent b;
    b.eventType = r.eventType;
    for (const QString& f : r.userFiles)
        b.userFiles.append(QUrl::fromLocalFile(f));
    // Without an event, the struct's defaults stand, for example withURL true and proctorMethod 1.
    if (!r.hasEvent())
        return b;
    const Response::Event& e = r.event();
    b.url = e.url;
    b.withURL = e.withURL;
    b.proctorMethod = static_cast<int>(e.proctorMethod);
    b.isProctorOnly = e.isProctorOnly;
    b.canUseExcelFile = e.canUseExcelFile;
    b.canUseWordFile = e.canUseWordFile;
    b.canRecordScreen = e.canRecordScreen;
    b.mobile = e.mobile;
    b.allowedPrograms = e.allowedPrograms;
    b.allowedWebsite = e.allowedWebsite;
    b.publicWebList = e.publicWebList;
    b.eventName = e.eventName;
    return b;
}

} // namespace zelvan
