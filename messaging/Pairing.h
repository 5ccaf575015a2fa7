#pragma once
// Pairing of the companion phone: the pairing code, its QR picture, the companion window
// (pairing and offline states) and the companion connector window.

#include "server/Response.h"
#include "ui/Window.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QString>
#include <optional>


namespace zelvan {

namespace Pairing {
// "Zelvan@#@<studentCode>@#@<eventCode>@#@<studentName>@#@<recordingType digit>@#@<eventType>",
// nothing escaped.
QString pairingCode(qint64 studentCode, const QString& eventCode, const QString& studentName,
                    Response::ClosetEvent::RecordingType recordingType, int eventType);
// The same from the shared event configuration (empty when there is no current event).
QString pairingCode();

// The QR picture of the text as ISO Latin-1 bytes: dark modules black on white, 10 x 10 pixels
// per module, with the standard quiet zone of 4 modules. Absent when the text holds a character
// outside ISO Latin-1 or the code cannot be made.
std::optional<QImage> qrImage(const QString& text);
constexpr int pixelsPerModule = 10;
constexpr int quietZoneModules = 4;
}  // namespace Pairing

// The view of the companion window: the QR picture, three texts and the close button.
class MobileView : public QWidget {
    Q_OBJECT
public:
    explicit MobileView(QWidget* parent = nullptr);
    QPointer<QLabel> imageViewQrCode;
    QPointer<QPushButton> buttonCloseWindow;
    QPointer<QLabel> textField1;
    QPointer<QLabel> textField2;
    QPointer<QLabel> textField3;

    // The picture the image view shows (null when none was set).
    QImage qrPicture() const { return picture_; }
    void setQrPicture(const QImage& image);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showPicture();
    QImage picture_;
};

// The companion window's screen.
class MobileVC : public ui::ExamWindow, public ui::WindowDelegate {
    Q_OBJECT
public:
    MobileVC();
    MobileView* mobileView();
    void setPairingQRCode(const QString& text);
    void isCloseButtonTapped();
    bool windowCanClose(ui::Window* window) override;

protected:
    void setUp() override;

private:
    QPointer<MobileView> mobileView_;
};

// The companion connector screen.
class MobileConnectorVC : public ui::ExamWindow, public ui::WindowDelegate {
    Q_OBJECT
public:
    MobileConnectorVC();
    QPointer<QLabel> imageView;
    QPointer<QLabel> labelStatus;
    std::optional<int> constrainImageHeight;
    bool isImageViewContrainSet = false;
    // Closes the window (as Escape does): the window opens above the exam browser and must go
    // away by keyboard as well.
    QPointer<QPushButton> buttonClose;
    bool windowCanClose(ui::Window* window) override;
    void cancelOperation() override { closeWindow(false); }

protected:
    void setUp() override;
};

namespace Companion {
// Replaces any open companion window with a new one and shows it; offline shows the offline texts.
// Callers set a fresh pairing code right after (see showPairing).
MobileVC* showCompanionWindow(bool offline);
// showCompanionWindow, then the pairing QR code of the current event.
MobileVC* showPairing(bool offline);
// The connector window, made when there is none, not shown: the caller places and shows it
// above the window it belongs to.
MobileConnectorVC* makeConnector();

// The window-controller slots (empty until a window is made, emptied when it closes).
ui::WindowController* companionWindowController();
ui::WindowController* connectorWindowController();
// Closes both windows (the exam's end procedure).
void closeAll();
}  // namespace Companion

}  // namespace zelvan
