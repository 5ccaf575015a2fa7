/*
 * Builds a numbered list of allowed websites from a browser event and shows it as clickable rows
 * in a single floating panel. The constructor takes the links of the current event once. reload
 * turns each link into a flat button placed above a trailing stretch, and a click passes the
 * link's address to the browser service through didTappedLink. The panel and its window controller
 * are kept in file-wide globals, so show reuses one panel until that panel is destroyed.
 */
#include "browser/AllowedWebsites.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "browser/BrowserEvent.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Panels.h"

namespace zelvan {

namespace {
// QPointer clears itself when the panel is destroyed, so the next call to show builds a new one.
QPointer<AllowedWebsitesVC> g_panel;
ui::WindowController* g_panelController = nullptr;
} // namespace

QList<AllowedWebsitesVC::Link> AllowedWebsitesVC::linksFor(const BrowserEvent& event) {
    QList<Link> links;
    if (event.url)
        links.append({"Exam Link", *event.url, 1});
    // A skipped entry still uses up its number. With withURL set, if entries 0 and 2 are valid and
    // entry 1 is not, they get the numbers 2 and 4.
    for (qsizetype p = 0; p < event.publicWebList.size(); ++p) {
        const QString text = event.publicWebList[p].toString();
        // The asterisks are removed only for the address; the shown name keeps them.
        const QUrl cleaned(QString(text).remove('*'), QUrl::StrictMode);
        if (!cleaned.isValid() || cleaned.isEmpty())
            continue;
        links.append({text, cleaned, static_cast<int>(p) + (event.withURL ? 2 : 1)});
    }
    return links;
}

AllowedWebsitesVC::AllowedWebsitesVC(QWidget* parent) : ui::ExamWindow(QString("Allowed websites"), parent) {
    setObjectName("AllowedWebsitesVC");
    identifier = "AllowedWebsitesVC";
    setAccessibleName("Allowed websites");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAccessibleName("Allowed websites list");
    auto* content = new QWidget(scroll);
    list_ = new QVBoxLayout(content);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(2);
    list_->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll);
    links = linksFor(BrowserEvent::current());
    reload();
    loadView();
}

void AllowedWebsitesVC::reload() {
    // Old rows are deleted first, so a repeated reload does not stack duplicates.
    for (QPushButton* row : rows_)
        delete row;
    rows_.clear();
    for (int i = 0; i < links.size(); ++i) {
        const Link& link = links[i];
        auto* row = new QPushButton("link " + QString::number(link.index) + ": " + link.name);
        row->setObjectName("allowedWebsiteRow");
        row->setAccessibleName(row->text());
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        // Black text; blue and underlined under the pointer or with the keyboard focus.
        row->setStyleSheet(
            "QPushButton { text-align: left; font-size: 13px; color: black; border: none;"
            " padding: 4px; }"
            "QPushButton:hover, QPushButton:focus { color: blue; text-decoration: underline; }");
        // The lambda keeps the index, not the link, so a click reads links as they are at that
        // moment; didTappedLink checks the range.
        connect(row, &QPushButton::clicked, this, [this, i] { didTappedLink(i); });
        // Inserting at count() - 1 keeps the stretch from the constructor last, so the rows stay
        // packed at the top.
        list_->insertWidget(list_->count() - 1, row);
        rows_.append(row);
    }
}

void AllowedWebsitesVC::didTappedLink(int row) {
    if (row < 0 || row >= links.size())
        return;
    BrowserService::shared().open(links[row].link);
    // window() is the top-level widget. It is closed only when the panel sits inside another
    // window, such as the controller's.
    if (QWidget* w = window(); w && w != this)
        w->close();
}

AllowedWebsitesVC* AllowedWebsitesVC::shared() {
    return g_panel;
}

AllowedWebsitesVC* AllowedWebsitesVC::show(QWidget* over) {
    if (!g_panel) {
        g_panel = new AllowedWebsitesVC();
        g_panelController = new ui::WindowController(g_panel, 298, 349, ui::WindowController::Show::byCaller);
    }
    presentAbove(g_panelController->window(), over);
    return g_panel;
}

} // namespace zelvan
