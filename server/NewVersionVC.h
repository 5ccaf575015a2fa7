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
    // What opens an address; true when it was opened.
    using OpenURL = std::function<bool(const QUrl&)>;
    // openURL: nullptr for the desktop's handler.
    explicit NewVersionVC(std::optional<Version> version = std::nullopt, OpenURL openURL = nullptr,
                          QWidget* parent = nullptr);

    std::optional<Version> version;
    QLabel* message = nullptr;
    QPushButton* downloadButton = nullptr;

    // The address the download button opens: the announced link when it is an http or https
    // address, otherwise the product's download page.
    QUrl downloadAddress() const;
    // Opens the address with the desktop's web browser, then closes the window.
    void actionDownload();

protected:
    void viewDidAppear() override;

private:
    void allowClosing();

    OpenURL openURL_;
};

}  // namespace zelvan
