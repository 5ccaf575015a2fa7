#pragma once
// The allowed-websites panel: the exam link and the event's public websites, numbered; a row
// opens its website in the browser and closes the panel.

#include <QList>
#include <QString>
#include <QUrl>

#include "ui/Window.h"

class QPushButton;
class QVBoxLayout;

namespace zelvan {

struct BrowserEvent;

class AllowedWebsitesVC : public ui::ExamWindow {
    Q_OBJECT
public:
    struct Link {
        QString name;
        QUrl link;
        int index = 0; // the number shown
        bool operator==(const Link&) const = default;
    };

    explicit AllowedWebsitesVC(QWidget* parent = nullptr);

    // The exam link (number 1) when the event has an address, then each public website that
    // reads as an address once its "*" are removed, numbered from 2 when the event's first tab
    // shows its address and from 1 otherwise.
    static QList<Link> linksFor(const BrowserEvent& event);

    // Makes the panel on first use (links of the current event), then shows it above over.
    static AllowedWebsitesVC* show(QWidget* over);
    static AllowedWebsitesVC* shared();

    QList<Link> links;
    // One row per link, in order; the text reads "link <number>: <name>".
    QList<QPushButton*> rows() const { return rows_; }

    // Opens the link of the row through the browser service and closes the panel.
    void didTappedLink(int row);

private:
    void reload();
    QVBoxLayout* list_ = nullptr;
    QList<QPushButton*> rows_;
};

} // namespace zelvan
