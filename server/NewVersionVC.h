#pragma once
// Tells the student that a newer release exists and opens its download page.

#include "server/VersionCheck.h"
#include "ui/Window.h"

#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <functional>
#include <optional>

namespace zelvan {

class NewVersionVC : public ui::ExamWindow {
    Q_OBJECT
public:
    using Version = NewVersion;
    explicit NewVersionVC(std::optional<Version> version = std::nullopt, QWidget* parent = nullptr);

    std::optional<Version> version;
    QLabel* message = nullptr;
    QPushButton* downloadButton = nullptr;

    // The address the download button opens: the announced link when it is an http or https
    // address, otherwise the product's download page.
    QUrl downloadAddress() const;
    // Opens the address with the desktop's web browser, then closes the window.
    void actionDownload();

    // Tests: what opens an address (default: the desktop's handler).
    static std::function<bool(const QUrl&)>& openURL();

protected:
    void viewDidAppear() override;

private:
    void allowClosing();
};

}  // namespace zelvan
