#pragma once
// Strict proctoring keeps the primary selection empty. Selected text (in a page or in any of the
// application's fields) becomes the X primary selection, which every program on the display can
// read with a middle click; while the guard is on, the application owns that selection and empties
// it whenever it changes, whoever changed it, so nothing leaves or enters the exam that way.

#include <QMetaObject>
#include <QObject>

namespace zelvan {

class PrimarySelectionGuard : public QObject {
    Q_OBJECT
public:
    static PrimarySelectionGuard& shared();

    // On: empties the selection now and after every change. Off: the selection works as usual.
    void setActive(bool active);
    bool isActive() const { return active_; }

private:
    PrimarySelectionGuard() = default;
    void empty();
    bool active_ = false;
    bool emptying_ = false;
    QMetaObject::Connection watch_;
};

} // namespace zelvan
