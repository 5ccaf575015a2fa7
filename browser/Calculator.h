#pragma once
// The calculator panel of the toolbar: the student builds an arithmetic expression as text with
// the panel's buttons and evaluates it with the equals key. The text rules and the evaluator live
// in CalculatorModel, a plain class the panel drives.

#include <QString>
#include <functional>
#include <optional>

#include "ui/Window.h"

class QLabel;
class QPushButton;

namespace zelvan {

// Display, history, memory and last result, with the edits of the panel's buttons.
class CalculatorModel {
public:
    QString text;    // the display
    QString history; // the last evaluation: evaluated text, " = " and the result
    double memory = 0;
    double lastResult = 0;

    void number(const QString& title);
    void decimal();
    // The operator is the title's first character; false (nothing changes) when the title is empty.
    bool operand(const QString& title);
    void square();
    void squareRoot();
    void divideByX();
    void plusOrMinus();
    void backSpace();
    void clear();
    void clearAll();
    void answer();
    void memoryClear();
    void memoryStore();
    void memoryRead();
    void memoryAdd();

    // "%.0f" for a whole value, "%.2f" otherwise; not-a-number is "nan".
    static QString format(double value);
    // The value of the joined token text ("+", "-", "*", "/", "**", "sqrt(...)", decimal numbers),
    // or nothing when it does not parse.
    static std::optional<double> evaluate(const QString& expression);
    // Whether the whole text reads as one decimal number (12, -3.5, .5, 5.).
    static bool isNumber(const QString& text);
};

// The panel. Made once for the process; closing hides it and keeps display, history and memory.
class CalculatorVC : public ui::ExamWindow, public ui::WindowDelegate {
    Q_OBJECT
public:
    explicit CalculatorVC(QWidget* parent = nullptr);

    QLabel* labelHistory = nullptr;
    QLabel* labelText = nullptr;
    CalculatorModel model;

    // Makes the panel on first use, then shows it, key and in front, above the given window.
    static CalculatorVC* show(QWidget* over);
    // The panel, when it has been made.
    static CalculatorVC* shared();
    // The button with the given accessible name (tests and keyboard use).
    QPushButton* button(const QString& accessibleName) const;

    bool windowCanClose(ui::Window*) override { return true; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    QPushButton* addButton(const QString& title, const QString& accessibleName, std::function<void()> action);
    void operandButton(const QString& title);
};

} // namespace zelvan
