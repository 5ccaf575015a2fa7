#include "browser/PageScripts.h"

#include <QFile>
#include <initializer_list>
#include <utility>

namespace zelvan::PageScripts {

namespace {

QString resource(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

QString script(const QString& name) { return resource(QStringLiteral(":/browser/scripts/") + name); }

// source with each /*@name@*/ replaced by its value, in one pass: an inserted value is never
// searched for placeholders itself.
QString fill(const QString& source, std::initializer_list<std::pair<QString, QString>> values) {
    static const QString open = QStringLiteral("/*@"), close = QStringLiteral("@*/");
    QString out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = source.indexOf(open, from);
        // The close marker is searched only after the open marker. An open marker with no close
        // after it ends the loop, and the rest of the source is copied unchanged.
        const qsizetype end = start < 0 ? -1 : source.indexOf(close, start + open.size());
        if (end < 0) break;
        const QString name = source.mid(start + open.size(), end - start - open.size());
        out += QStringView(source).mid(from, start - from);
        bool known = false;
        for (const auto& [key, value] : values) {
            if (key != name) continue;
            out += value;
            known = true;
            break;
        }
        if (!known) out += QStringView(source).mid(start, end + close.size() - start);
        // Scanning resumes in the source after the close marker, so inserted text is never
        // rescanned.
        from = end + close.size();
    }
    out += QStringView(source).mid(from);
    return out;
}

QWebEngineScript makeScript(const QString& name, const QString& source,
                            QWebEngineScript::InjectionPoint point, bool subFrames = false) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(point);
    // This is the same world WebView gives the web channel, so the shim and the page's own script
    // share globals.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(subFrames);
    return script;
}

}  // namespace

QString messageShim(const QStringList& handlerNames) {
    QStringList quoted;
    // Each name is wrapped in single quotes; {"a","b"} becomes 'a','b' in the filled script.
    for (const QString& n : handlerNames)
        quoted << "'" + n + "'";
    return fill(script(QStringLiteral("message-shim.js")),
                {{QStringLiteral("qwebchannel.js"), resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"))},
                 {QStringLiteral("handlerNames"), quoted.join(',')}});
}

QString linkReporter(bool strict) {
    return fill(script(QStringLiteral("link-reporter.js")),
                {{QStringLiteral("strictRules"), strict ? script(QStringLiteral("link-reporter-strict.js")) : QString()}});
}

QString documentEnd(bool strict) {
    return fill(script(QStringLiteral("document-end.js")),
                {{QStringLiteral("strictRules"), strict ? script(QStringLiteral("document-end-strict.js")) : QString()}});
}

QList<QWebEngineScript> forPage(const QStringList& handlerNames, bool strict) {
    // Only the link reporter runs in subframes; the other two are set for the top frame alone.
    return {makeScript("zelvan-messages", messageShim(handlerNames), QWebEngineScript::DocumentCreation),
            makeScript("zelvan-links", linkReporter(strict), QWebEngineScript::DocumentCreation, true),
            makeScript("zelvan-document-end", documentEnd(strict), QWebEngineScript::DocumentReady)};
}

}  // namespace zelvan::PageScripts
