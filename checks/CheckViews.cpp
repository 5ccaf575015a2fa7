/*
 * Builds the step views of the check window from a few shared helpers. symbolPixmap paints one of
 * three symbols onto a transparent pixmap at a given device pixel ratio, and symbolLabel wraps
 * that pixmap in a fixed 52×52 label. centredColumn gives each view a vertical layout whose
 * contents stay packed in the middle, and CheckUI makes the buttons and plain-text labels the
 * views share. The two scanning views read Response::shared() in refresh to decide whether
 * Continue is enabled, so they change only when refresh is called after a picture, the face count
 * or the event changes. requestState builds an ordinary request view, then hides its button and
 * inserts a symbol above the title.
 */
#include "CheckViews.h"

#include "server/Response.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace zelvan {

namespace {
// The "Theme" colour of the interface (an orange).
const char* themeColour = "#FF9500";

// The three drawn symbols; each has its own case in symbolPixmap's switch.
enum class Symbol { waiting, denied, noMobile };

// The symbols are drawn, not typed: the hourglass and the crossed-out phone are in no font a
// plain desktop is sure to have, and a missing glyph shows as an empty box.
QPixmap symbolPixmap(Symbol kind, const QColor& colour, qreal scale) {
    // Drawing is in 52-unit logical coordinates while the pixmap gets side × scale real pixels.
    // For example, scale 2 gives a 104×104 pixmap, and setDevicePixelRatio(2) lets the painter
    // still address it as 52×52, so the symbol stays sharp on dense screens.
    constexpr int side = 52;
    QPixmap pixmap(QSize(side, side) * scale);
    pixmap.setDevicePixelRatio(scale);
    // A new QPixmap holds undefined contents, so it is cleared first; otherwise stray pixels would
    // show around the strokes.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Round caps and joins soften the line ends; the 3.5-unit width is shared by the hourglass and
    // the phone.
    QPen pen(colour, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (kind) {
    case Symbol::waiting: {
        // Hourglass: top and bottom bars, the glass, sand in the lower bulb.
        p.drawLine(QPointF(14, 8), QPointF(38, 8));
        p.drawLine(QPointF(14, 44), QPointF(38, 44));
        QPainterPath glass;
        // The glass is two mirrored outlines, each made of two cubic curves meeting at the waist
        // (y 26). The left one ends at x 24 and the right at x 28, leaving a 4-unit neck. The
        // second moveTo starts the right outline without joining it to the left.
        glass.moveTo(17, 8);
        glass.cubicTo(17, 20, 24, 22, 24, 26);
        glass.cubicTo(24, 30, 17, 32, 17, 44);
        glass.moveTo(35, 8);
        glass.cubicTo(35, 20, 28, 22, 28, 26);
        glass.cubicTo(28, 30, 35, 32, 35, 44);
        p.drawPath(glass);
        QPainterPath sand;
        // The sand is a curved mound from (20,43) over control point (26,33) to (32,43), closed
        // along its base just above the bottom bar at y 44, and filled without an outline.
        sand.moveTo(20, 43);
        sand.quadTo(26, 33, 32, 43);
        sand.closeSubpath();
        p.fillPath(sand, colour);
        break;
    }
    case Symbol::denied:
        // The painter keeps its own copy of the pen, so the thicker 6-unit width only takes effect
        // once setPen is called again.
        pen.setWidthF(6);
        p.setPen(pen);
        p.drawLine(QPointF(13, 13), QPointF(39, 39));
        p.drawLine(QPointF(39, 13), QPointF(13, 39));
        break;
    case Symbol::noMobile:
        // A phone with its screen and button, struck through.
        p.drawRoundedRect(QRectF(16, 5, 20, 42), 4, 4);
        p.drawLine(QPointF(21, 10), QPointF(31, 10));
        p.drawPoint(QPointF(26, 41));
        p.drawLine(QPointF(8, 8), QPointF(44, 44));
        break;
    }
    return pixmap;
}

QLabel* symbolLabel(Symbol kind, const QString& colour, const QString& name, QWidget* parent) {
    auto* symbol = new QLabel(parent);
    // The label size matches the 52-unit symbol. The pixel ratio is read once, when the label is
    // made; the pixmap is not redrawn afterwards.
    symbol->setFixedSize(52, 52);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(symbolPixmap(kind, QColor(colour), symbol->devicePixelRatioF()));
    symbol->setAccessibleName(name);
    return symbol;
}

QVBoxLayout* centredColumn(QWidget* view) {
    auto* column = new QVBoxLayout(view);
    // Aligning the layout itself keeps the widgets grouped in the centre instead of spread over
    // the view's height.
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(12);
    return column;
}
}  // namespace

namespace CheckUI {
QPushButton* button(const QString& title, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    // The accessible name is the visible title; the minimum size keeps short titles from making
    // small buttons.
    b->setAccessibleName(title);
    b->setMinimumSize(160, 36);
    return b;
}

QLabel* label(const QString& text, QWidget* parent, int points, bool bold) {
    auto* l = new QLabel(text, parent);
    // Plain text means a '<' in any shown text is displayed as is, never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    QFont font = l->font();
    font.setPointSize(points);
    font.setBold(bold);
    l->setFont(font);
    return l;
}

void showPicture(QLabel* view, const QImage& image) {
    // A null image clears the label, so an unreadable ID card file removes the previous picture
    // instead of leaving it on screen.
    if (image.isNull()) {
        view->clear();
        return;
    }
    // The image is scaled to the label's current size with its proportions kept. In the 200×150
    // picture labels, a 1600×1200 image becomes 200×150 and a 1200×1600 one becomes 112×150,
    // centred by the label's alignment.
    view->setPixmap(
        QPixmap::fromImage(image.scaled(view->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}
}  // namespace CheckUI

// ------------------------------------------------------------------------ SendRequestView

SendRequestView::SendRequestView(const QString& title, const QString& text, QWidget* parent)
    : QWidget(parent) {
    // The title is 18 pt bold, the text uses the default 13 pt, and the button is centred below
    // both.
    auto* column = centredColumn(this);
    labelTitle = CheckUI::label(title, this, 18, true);
    labelError = CheckUI::label(text, this);
    buttonSendRequest = CheckUI::button(QStringLiteral("Send Request"), this);
    column->addWidget(labelTitle);
    column->addWidget(labelError);
    column->addWidget(buttonSendRequest, 0, Qt::AlignHCenter);
}

// Both request factories show the same instructions; only the title differs.
SendRequestView* SendRequestView::cameraRequest(QWidget* parent) {
    return new SendRequestView(
        QStringLiteral("Camera Permission Required!"),
        QStringLiteral("Click 'Send Request' to notify your instructor and wait for their approval."),
        parent);
}

SendRequestView* SendRequestView::virtualMachineRequest(QWidget* parent) {
    return new SendRequestView(
        QStringLiteral("Virtual Environment Detected"),
        QStringLiteral("Click 'Send Request' to notify your instructor and wait for their approval."),
        parent);
}

// waiting selects both the message and the symbol; any other state is shown as a denial.
SendRequestView* SendRequestView::requestState(const QString& title, State state, QWidget* parent) {
    const bool waiting = state == State::waiting;
    auto* view = new SendRequestView(
        title,
        waiting
            ? QStringLiteral("Your request has been sent.\nWaiting for instructor approval...")
            : QStringLiteral("Your request was denied by the instructor.\nYou may close this application."),
        parent);
    // state is set only here; views from the constructor and the two request factories leave it
    // empty.
    view->state = state;
    // The request has already been sent, so the button is hidden rather than deleted;
    // buttonSendRequest stays valid.
    view->buttonSendRequest->hide();
    // A waiting request gets the orange hourglass, and a denied one a red cross.
    view->symbol =
        waiting ? symbolLabel(Symbol::waiting, themeColour, QStringLiteral("Waiting"), view)
                : symbolLabel(Symbol::denied, QStringLiteral("red"), QStringLiteral("Denied"), view);
    // layout() is the QVBoxLayout that centredColumn installed on the view, which makes the cast
    // hold; index 0 puts the symbol above the title.
    static_cast<QVBoxLayout*>(view->layout())->insertWidget(0, view->symbol, 0, Qt::AlignHCenter);
    return view;
}

// ------------------------------------------------------------------------ identity views

ScaningView::ScaningView(const QString& title, QWidget* parent) : QWidget(parent) {
    // column_ and pictures_ stay reachable so each subclass can add its own picture column and
    // widgets.
    column_ = centredColumn(this);
    labelTitle_ = CheckUI::label(title, this, 18, true);
    column_->addWidget(labelTitle_);
    // The row has no parent yet; addLayout at the end of the constructor makes the column its
    // owner.
    pictures_ = new QHBoxLayout();
    pictures_->setSpacing(24);
    imageViewFace = new QLabel(this);
    // The face label has the same fixed size as the ID card label, so showPicture scales both
    // pictures alike.
    imageViewFace->setFixedSize(200, 150);
    imageViewFace->setAlignment(Qt::AlignCenter);
    imageViewFace->setFrameShape(QFrame::Box);
    imageViewFace->setAccessibleName(QStringLiteral("Face picture"));
    auto* face = new QVBoxLayout();
    buttonFaceScan = CheckUI::button(QStringLiteral("Take Face Picture"), this);
    face->addWidget(imageViewFace, 0, Qt::AlignHCenter);
    face->addWidget(buttonFaceScan, 0, Qt::AlignHCenter);
    pictures_->addLayout(face);
    column_->addLayout(pictures_);
    // Continue starts disabled and is not put into any layout here; each subclass adds it after
    // its own widgets, so it always ends up last.
    buttonContinue = CheckUI::button(QStringLiteral("Continue"), this);
    buttonContinue->setEnabled(false);
}

FaceAndIDScaningView::FaceAndIDScaningView(QWidget* parent)
    : ScaningView(QStringLiteral("Take a picture of your face and select a picture of your ID card"),
                  parent) {
    imageViewIdCard = new QLabel(this);
    imageViewIdCard->setFixedSize(200, 150);
    imageViewIdCard->setAlignment(Qt::AlignCenter);
    imageViewIdCard->setFrameShape(QFrame::Box);
    imageViewIdCard->setAccessibleName(QStringLiteral("ID card picture"));
    buttonBrowseFiles = CheckUI::button(QStringLiteral("Select ID Card"), this);
    auto* card = new QVBoxLayout();
    card->addWidget(imageViewIdCard, 0, Qt::AlignHCenter);
    card->addWidget(buttonBrowseFiles, 0, Qt::AlignHCenter);
    // The card column goes into the row after the face column, so the ID card shows to the right
    // of the face, 24 pixels apart.
    pictures_->addLayout(card);
    labelIdNumber = CheckUI::label(QStringLiteral("Student ID number"), this);
    idNumber = new QLineEdit(this);
    idNumber->setAccessibleName(QStringLiteral("Student ID number"));
    idNumber->setMaximumWidth(260);
    column_->addWidget(labelIdNumber);
    column_->addWidget(idNumber, 0, Qt::AlignHCenter);
    column_->addWidget(buttonContinue, 0, Qt::AlignHCenter);
    // Called once at construction so Continue and the ID number field match the shared response
    // from the start.
    refresh();
}

void FaceAndIDScaningView::refresh() {
    const Response& r = Response::shared();
    // Continue needs a loaded ID card and exactly one detected face; a count of 0 or 2 keeps it
    // off, as does a card that failed to load.
    buttonContinue->setEnabled(r.faceIDImage.has_value() && r.faceCount == 1);
    // hasEvent is checked first, so without an event the ID number stays hidden and event() is not
    // read.
    const bool manual = r.hasEvent() && r.event().manual_approve;
    idNumber->setVisible(manual);
    labelIdNumber->setVisible(manual);
}

FaceScanningView::FaceScanningView(QWidget* parent)
    : ScaningView(QStringLiteral("Take a picture of your face"), parent) {
    column_->addWidget(buttonContinue, 0, Qt::AlignHCenter);
    refresh();
}

// Only the face count matters here, since this view has no ID card.
void FaceScanningView::refresh() { buttonContinue->setEnabled(Response::shared().faceCount == 1); }

FaceIDScanningErrorView::FaceIDScanningErrorView(QWidget* parent) : QWidget(parent) {
    auto* column = centredColumn(this);
    labelTitle = CheckUI::label(QStringLiteral("The face on your ID card does not match"), this, 18, true);
    labelError = CheckUI::label(
        QStringLiteral(
            "Your picture and ID card were sent to your instructor for review. You can go back and "
            "take them again."),
        this);
    backButton = CheckUI::button(QStringLiteral("Back"), this);
    column->addWidget(labelTitle);
    column->addWidget(labelError);
    column->addWidget(backButton, 0, Qt::AlignHCenter);
}

// ------------------------------------------------------------------------ microphone, companion

AudioTestingView::AudioTestingView(QWidget* parent) : QWidget(parent) {
    auto* column = centredColumn(this);
    labelTitle = CheckUI::label(QStringLiteral("Microphone Test"), this, 18, true);
    auto* text = CheckUI::label(
        QStringLiteral("Press Start Test and say a few words so that your microphone can be checked."), this);
    buttonNext = CheckUI::button(QStringLiteral("Start Test"), this);
    column->addWidget(labelTitle);
    column->addWidget(text);
    column->addWidget(buttonNext, 0, Qt::AlignHCenter);
}

AudioTestingErrorView::AudioTestingErrorView(QWidget* parent) : QWidget(parent) {
    auto* column = centredColumn(this);
    labelTitle = CheckUI::label(QStringLiteral("Microphone Test Failed"), this, 18, true);
    // The error text starts empty; until it is set, the view shows only the title and the buttons.
    labelError = CheckUI::label(QString(), this);
    buttonRepeatTest = CheckUI::button(QStringLiteral("Repeat Test"), this);
    buttonSendRequest = CheckUI::button(QStringLiteral("Send Request"), this);
    // The two choices sit side by side under the message.
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(buttonRepeatTest);
    buttons->addWidget(buttonSendRequest);
    column->addWidget(labelTitle);
    column->addWidget(labelError);
    column->addLayout(buttons);
}

MobileTestingErrorView::MobileTestingErrorView(QWidget* parent) : QWidget(parent) {
    auto* column = centredColumn(this);
    // The phone symbol sits above a 14 pt title, smaller than the other views' 18 pt titles.
    symbol = symbolLabel(Symbol::noMobile, themeColour, QStringLiteral("No mobile"), this);
    labelTitle = CheckUI::label(QStringLiteral("Zelvan Companion App Not Connected"), this, 14, true);
    labelError = CheckUI::label(
        QStringLiteral("Open the Zelvan Companion App on your phone and connect it, then repeat the test."),
        this);
    buttonRepeatTest = CheckUI::button(QStringLiteral("Repeat Test"), this);
    buttonSendRequest = CheckUI::button(QStringLiteral("Send Request"), this);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(buttonRepeatTest);
    buttons->addWidget(buttonSendRequest);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(labelTitle);
    column->addWidget(labelError);
    column->addLayout(buttons);
}

}  // namespace zelvan
