/*
 * Builds the companion phone's pairing text from the current event, draws it as a QR image, and
 * runs two windows: the companion window, which shows that image or offline texts, and the
 * connector window. Each window controller is kept in a file-level QPointer slot. Each screen's
 * windowCanClose empties its own slot with deleteLater, so the next request builds a fresh
 * controller. showCompanionWindow always replaces the companion window, while makeConnector reuses
 * a connector that is still open. closeAll closes whichever of the two is open.
 */
#include "Pairing.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <qrencode.h>

namespace zelvan {

// ------------------------------------------------------------------------ pairing code

namespace Pairing {

QString pairingCode(qint64 studentCode, const QString& eventCode, const QString& studentName,
                    Response::ClosetEvent::RecordingType recordingType, int eventType) {
    using RT = Response::ClosetEvent::RecordingType;
    // full gives "2", last5Minutes gives "1", and any other recording type gives "0".
    QString digit = recordingType == RT::full ? "2" : recordingType == RT::last5Minutes ? "1" : "0";
    // For example, (42, "E7", "A B", full, 3) gives "Zelvan@#@42@#@E7@#@A B@#@2@#@3".
    return QStringList{"Zelvan", QString::number(studentCode), eventCode, studentName, digit,
                       QString::number(eventType)}
        .join("@#@");
}

QString pairingCode() {
    const Response& response = Response::shared();
    if (!response.hasEvent()) return {};
    const Response::Event& e = response.event();
    return pairingCode(e.studentCode, e.eventCode, e.studentName, e.recordingType, response.eventType);
}

std::optional<QImage> qrImage(const QString& text) {
    // Latin-1 only, without lossy conversion: any other character means no picture.
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text) {
        // Each character up to U+00FF becomes one byte; é (U+00E9) becomes 0xE9. A character like
        // € ends the call with no picture.
        if (c.unicode() > 0xFF) return std::nullopt;
        bytes.append(static_cast<char>(c.unicode()));
    }
    // Version 0 lets libqrencode pick the smallest symbol that holds the data, at error-correction
    // level M.
    QRcode* code = QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                                     QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    // A version 1 code is 21 modules wide. With the quiet zone it becomes 29 modules, which is 290
    // × 290 pixels.
    const int modules = code->width + 2 * quietZoneModules;
    QImage image(modules * pixelsPerModule, modules * pixelsPerModule, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: dark module
            int px = (x + quietZoneModules) * pixelsPerModule;
            int py = (y + quietZoneModules) * pixelsPerModule;
            for (int dy = 0; dy < pixelsPerModule; ++dy) {
                // Dark pixels are written straight into the RGB32 scan line; the white fill
                // already covers light modules and the quiet zone.
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(py + dy));
                for (int dx = 0; dx < pixelsPerModule; ++dx) line[px + dx] = qRgb(0, 0, 0);
            }
        }
    }
    // Freed only after drawing, because the loop reads code->data. The image keeps its own copy of
    // the pixels.
    QRcode_free(code);
    return image;
}

}  // namespace Pairing

// ----------------------------------------------------------------------------- MobileView

MobileView::MobileView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    textField1 = new QLabel("Connect your phone", this);
    textField2 = new QLabel("Scan this QR code with the Zelvan Companion app.", this);
    textField3 = new QLabel("Keep the phone filming you for the whole exam.", this);
    for (QLabel* l : {textField1.data(), textField2.data(), textField3.data()}) {
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignHCenter);
    }
    QFont heading = textField1->font();
    heading.setBold(true);
    heading.setPixelSize(16);
    textField1->setFont(heading);
    imageViewQrCode = new QLabel(this);
    imageViewQrCode->setAlignment(Qt::AlignCenter);
    imageViewQrCode->setMinimumSize(80, 80);
    imageViewQrCode->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    buttonCloseWindow = new QPushButton("Close", this);
    buttonCloseWindow->setFlat(true);
    layout->addWidget(textField1);
    layout->addWidget(imageViewQrCode, 1);
    layout->addWidget(textField2);
    layout->addWidget(textField3);
    layout->addWidget(buttonCloseWindow, 0, Qt::AlignHCenter);
}

void MobileView::setQrPicture(const QImage& image) {
    // The unscaled picture is kept so every later resize can scale again from the original.
    picture_ = image;
    showPicture();
}

void MobileView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Rescales after the base class has laid out the new size, so the picture follows the label's
    // current box.
    showPicture();
}

void MobileView::showPicture() {
    // Does nothing before a picture is set or once the label is gone.
    if (picture_.isNull() || !imageViewQrCode) return;
    QSize box = imageViewQrCode->size();
    // Modules stay sharp: scale without smoothing.
    imageViewQrCode->setPixmap(QPixmap::fromImage(picture_.scaled(box, Qt::KeepAspectRatio, Qt::FastTransformation)));
}

// ------------------------------------------------------------------------------- MobileVC

namespace {
QPointer<ui::WindowController> g_companion;
QPointer<ui::WindowController> g_connector;

// The slot is set to null right away, so callers see it empty even before the deferred deletion
// runs.
void emptySlot(QPointer<ui::WindowController>& slot) {
    if (slot) slot->deleteLater();
    slot = nullptr;
}

ui::Window* requireWindow(ui::WindowController* controller) {
    auto* window = controller ? qobject_cast<ui::Window*>(controller->window()) : nullptr;
    // Ends the process when the controller does not yield a ui::Window.
    if (!window) qFatal("Fatal error");
    return window;
}
}  // namespace

MobileVC::MobileVC() : ExamWindow(QStringLiteral("Zelvan")) { loadView(); }

void MobileVC::setUp() { mobileView(); }

MobileView* MobileVC::mobileView() {
    if (!mobileView_) {
        mobileView_ = new MobileView(this);
        QObject::connect(mobileView_->buttonCloseWindow, &QPushButton::clicked, this, [this] { isCloseButtonTapped(); });
        // The layout is built once, guarded by mobileView_, whether the view is first reached from
        // setUp or from a later caller.
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(mobileView_);
    }
    return mobileView_;
}

void MobileVC::setPairingQRCode(const QString& text) {
    // When the text cannot be encoded, the picture shown before stays in place.
    if (auto image = Pairing::qrImage(text)) mobileView()->setQrPicture(*image);
}

void MobileVC::isCloseButtonTapped() {
    // Closing goes through the window, so windowCanClose runs and empties the slot.
    if (g_companion && g_companion->window()) g_companion->window()->close();
}

bool MobileVC::windowCanClose(ui::Window*) {
    emptySlot(g_companion);
    return true;
}

// ----------------------------------------------------------------------- MobileConnectorVC

MobileConnectorVC::MobileConnectorVC() : ExamWindow(QStringLiteral("Zelvan")) { loadView(); }

void MobileConnectorVC::setUp() {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgbF(1, 1, 1, 1));
    setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    imageView = new QLabel(this);
    imageView->setAlignment(Qt::AlignCenter);
    imageView->setScaledContents(false);
    // A missing image leaves the label blank rather than failing.
    QPixmap picture = ui::appImage("companion-connector");
    if (!picture.isNull()) imageView->setPixmap(picture);
    labelStatus = new QLabel("Open the Zelvan Companion app on your phone and keep it next to you, filming you.", this);
    labelStatus->setTextFormat(Qt::PlainText);
    labelStatus->setWordWrap(true);
    labelStatus->setAlignment(Qt::AlignHCenter);
    buttonClose = new QPushButton("Close", this);
    buttonClose->setAccessibleName("Close");
    buttonClose->setDefault(true);
    connect(buttonClose, &QPushButton::clicked, this, [this] { closeWindow(false); });
    layout->addWidget(imageView, 1);
    layout->addWidget(labelStatus);
    layout->addWidget(buttonClose, 0, Qt::AlignCenter);
    // Keyboard focus goes to the close button, which is also the default button, so Enter closes
    // the window.
    setFocusProxy(buttonClose);
}

bool MobileConnectorVC::windowCanClose(ui::Window*) {
    emptySlot(g_connector);
    return true;
}

// ------------------------------------------------------------------------------ Companion

namespace Companion {

ui::WindowController* companionWindowController() { return g_companion; }
ui::WindowController* connectorWindowController() { return g_connector; }

MobileVC* showCompanionWindow(bool offline) {
    // Closing first lets the old screen's windowCanClose run. The emptySlot below then handles a
    // controller with no window, or with other content.
    if (g_companion && g_companion->window() && qobject_cast<MobileVC*>(g_companion->contentViewController()))
        g_companion->window()->close();  // its windowCanClose empties the slot
    emptySlot(g_companion);

    auto* screen = new MobileVC();
    g_companion = new ui::WindowController(screen, 335, 428);
    // The window comes from the new controller; the process ends here if it has none.
    ui::Window* window = requireWindow(g_companion);
    window->warningAlert = false;
    window->setWindowTitle("Zelvan");
    g_companion->showWindow();
    // The offline texts are set after the window is shown and replace the pairing texts; the third
    // line is hidden.
    if (offline) {
        MobileView* view = screen->mobileView();
        view->textField1->setText("Zelvan Companion App Offline");
        view->textField2->setText("Please connect to the internet to continue.");
        view->textField3->hide();
    }
    return screen;
}

MobileVC* showPairing(bool offline) {
    MobileVC* screen = showCompanionWindow(offline);
    screen->setPairingQRCode(Pairing::pairingCode());
    return screen;
}

MobileConnectorVC* makeConnector() {
    // An open connector is reused as it is. It is not shown here because the controller is made
    // with Show::byCaller.
    if (!g_connector) {
        auto* screen = new MobileConnectorVC();
        g_connector = new ui::WindowController(screen, 531, 563, ui::WindowController::Show::byCaller);
        ui::Window* window = requireWindow(g_connector);
        window->setWindowDelegate(screen);
        window->warningAlert = false;
    }
    // Yields null if the slot's content is not a MobileConnectorVC.
    return qobject_cast<MobileConnectorVC*>(g_connector->contentViewController());
}

void closeAll() {
    // Each close runs that screen's windowCanClose, which also empties its slot.
    for (QPointer<ui::WindowController>* slot : {&g_companion, &g_connector})
        if (*slot && (*slot)->window()) (*slot)->window()->close();
}

}  // namespace Companion

}  // namespace zelvan
