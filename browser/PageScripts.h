#pragma once
// The scripts the exam browser puts into every page. Their JavaScript lives in browser/scripts/
// and is compiled into the library (never read from a file an account could change); here the
// placeholders, written /*@name@*/, are filled in.

#include <QList>
#include <QString>
#include <QStringList>
#include <QWebEngineScript>

namespace zelvan::PageScripts {

// window.webkit.messageHandlers.<name>.postMessage(body) for each of handlerNames, carried over
// the web channel (Qt's qwebchannel.js goes in with it). Messages posted before the channel is up
// wait in a queue. Link activations reported by subframes (which have no channel) arrive as
// window messages.
QString messageShim(const QStringList& handlerNames);

// Document creation, in every frame: the links a person activates are reported to the
// application, which opens them as tabs under the address rules. The listeners are the first
// on the window, in the capture phase, so no page handler runs before them. The page's own
// handlers still come first in deciding: a link whose default they prevent is left to them.
// When a page handler stops the event's propagation, the decision is taken as soon as that
// handler returns (a microtask), before the engine would follow the link. In strict proctoring
// drops are refused as well (dropping text into a field is a paste).
QString linkReporter(bool strict);

// Document end: hover reports for the links present now, and copy/cut/paste blocked in strict
// proctoring.
QString documentEnd(bool strict);

// The three as a page gets them, in this order: "zelvan-messages" and "zelvan-links" (every
// frame) at document creation, "zelvan-document-end" when the document is ready; all in the
// page's main world.
QList<QWebEngineScript> forPage(const QStringList& handlerNames, bool strict);

}  // namespace zelvan::PageScripts
