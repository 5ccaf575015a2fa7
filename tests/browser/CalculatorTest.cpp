#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "browser/Calculator.h"
#include "ui/Window.h"

using zelvan::CalculatorModel;
using zelvan::CalculatorVC;

namespace {

// One key of the sequences below: digits, "." and the operators press their buttons; q square,
// r root, i reciprocal, n sign, b backspace, c clear, C clear all, = equals, Z/S/R/A memory
// clear/store/read/add.
void press(CalculatorModel& m, QChar key) {
    switch (key.unicode()) {
    case '.':
        m.decimal();
        break;
    case '+':
    case '-':
    case 'x':
    case '/':
        m.operand(QString(key));
        break;
    case 'q':
        m.square();
        break;
    case 'r':
        m.squareRoot();
        break;
    case 'i':
        m.divideByX();
        break;
    case 'n':
        m.plusOrMinus();
        break;
    case 'b':
        m.backSpace();
        break;
    case 'c':
        m.clear();
        break;
    case 'C':
        m.clearAll();
        break;
    case '=':
        m.answer();
        break;
    case 'Z':
        m.memoryClear();
        break;
    case 'S':
        m.memoryStore();
        break;
    case 'R':
        m.memoryRead();
        break;
    case 'A':
        m.memoryAdd();
        break;
    default:
        ASSERT_TRUE(key.isDigit()) << "unknown key " << QString(key).toStdString();
        m.number(QString(key));
    }
}

struct Case {
    QString keys;
    QString display;
    QString history;
    double lastResult;
    double memory;
};

const QString sq = QString(QChar(0x00B2));
const QString rt = QString(QChar(0x221A));

} // namespace

TEST(Calculator, KeySequences) {
    const QString big = QString(308, '9') + "x1=";
    const Case cases[] = {
        // Evaluation, with the results formatted as whole numbers or two decimals.
        {"12+3=", "15", "12+3 = 15", 15, 0},
        {"7/2=", "3.50", "7/2 = 3.50", 3.5, 0},
        {"5qx3=", "75", "5" + sq + "x3 = 75", 75, 0},
        {"3q/2q=", "2.25", "3" + sq + "/2" + sq + " = 2.25", 2.25, 0},
        {"r9=", "3", rt + "9 = 3", 3, 0},
        {"2+r2.5=", "3.58", "2+" + rt + "2.5 = 3.58", 2 + std::sqrt(2.5), 0},
        {"1/3=", "0.33", "1/3 = 0.33", 1.0 / 3, 0},
        {"2+3x4-6/3=", "12", "2+3x4-6/3 = 12", 12, 0},
        {"5qn=", "-25", "-5" + sq + " = -25", -25, 0},
        {"r9q=", "9", rt + "9" + sq + " = 9", 9, 0},
        {"5+3i=", "3.20", "1/5+3 = 3.20", 3.2, 0},
        // A dangling operator is dropped from the evaluation and from the history.
        {"5+3+=", "8", "5+3 = 8", 8, 0},
        {"5+=", "5+", "", 0, 0},
        {"5+r=", "5+" + rt, "", 0, 0},
        {"r=", rt, "", 0, 0},
        {"-=", "-", "", 0, 0},
        // A single number, or nothing, is not evaluated.
        {"42=", "42", "", 0, 0},
        {"3.5n=", "-3.5", "", 0, 0},
        {"=", "", "", 0, 0},
        {"2+2=c5.=", "5.", "2+2 = 4", 4, 0},
        // Infinite and undefined results keep the display and reset the last result.
        {"2+2=c1/0=", "1/0", "1/0 = inf", 0, 0},
        {"0/0=", "0/0", "0/0 = nan", 0, 0},
        // Building the text.
        {"+", "", "", 0, 0},
        {"-5", "-5", "", 0, 0},
        {"5+x-/", "5+", "", 0, 0},
        {"2x-3", "2x3", "", 0, 0},
        {"5..", "5.", "", 0, 0},
        {"5.3.", "5.3", "", 0, 0},
        {".", ".", "", 0, 0},
        {"5+.", "5+", "", 0, 0},
        {"5q.", "5" + sq, "", 0, 0},
        {"5q3", "5" + sq + "x3", "", 0, 0},
        {"5qq", "5" + sq, "", 0, 0},
        {"+q", "", "", 0, 0},
        {"12r", rt + "12", "", 0, 0},
        {"3.5nr", rt + "-3.5", "", 0, 0},
        {"5+9r", "5+" + rt + "9", "", 0, 0},
        {"5+r", "5+" + rt, "", 0, 0},
        {"5+9rr", "5+" + rt + "9", "", 0, 0},
        {"5qr", "5" + sq, "", 0, 0},
        {"5+3n", "-5+3", "", 0, 0},
        {"5nn", "5", "", 0, 0},
        {"n", "", "", 0, 0},
        {"12b", "1", "", 0, 0},
        {"b", "", "", 0, 0},
        {"1+1=c", "", "1+1 = 2", 2, 0},
        {"1+1=C", "", "", 2, 0},
        // Memory holds the last result, never the typed number.
        {"9+1=5S", "105", "9+1 = 10", 10, 10},
        {"1/4=ScR", "0.25", "1/4 = 0.25", 0.25, 0.25},
        {"1+1=SAcR", "4", "1+1 = 2", 2, 4},
        {"1+1=SZcR", "0", "1+1 = 2", 2, 0},
        {"1+2=Sc4qR", "4" + sq + "x3", "1+2 = 3", 3, 3},
        // A sum beyond the range of a double leaves the memory as it was.
        {big + "SA", QString::asprintf("%.0f", std::stod(std::string(308, '9'))),
         QString(308, '9') + "x1 = " + QString::asprintf("%.0f", std::stod(std::string(308, '9'))),
         std::stod(std::string(308, '9')), std::stod(std::string(308, '9'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.left(40).toStdString());
        CalculatorModel m;
        for (QChar k : c.keys)
            press(m, k);
        EXPECT_EQ(m.text, c.display);
        EXPECT_EQ(m.history, c.history);
        EXPECT_DOUBLE_EQ(m.lastResult, c.lastResult);
        EXPECT_DOUBLE_EQ(m.memory, c.memory);
    }
}

TEST(Calculator, EvaluatorRejectsWhatDoesNotParse) {
    for (const char* text : {"", "1+", "*2", "sqrt(4", "1.2.3", ".", "2**", "(1))"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CalculatorModel::evaluate(text).has_value());
    }
    // Nesting deeper than any display holds: refused, without running out of stack.
    for (const QString& deep : {QString(100000, '(') + "1" + QString(100000, ')'), QString(100000, '-') + "1",
                                QString("sqrt(").repeated(50000) + "4" + QString(50000, ')')}) {
        EXPECT_FALSE(CalculatorModel::evaluate(deep).has_value());
    }
    EXPECT_DOUBLE_EQ(*CalculatorModel::evaluate(QString(50, '(') + "1" + QString(50, ')')), 1);
    EXPECT_DOUBLE_EQ(*CalculatorModel::evaluate("2**3**2"), 512);
    EXPECT_DOUBLE_EQ(*CalculatorModel::evaluate("-2**2"), -4);
    EXPECT_DOUBLE_EQ(*CalculatorModel::evaluate(".5+5."), 5.5);
    EXPECT_DOUBLE_EQ(*CalculatorModel::evaluate("sqrt(3 ** 2)*-2"), -6);
}

// The panel itself: real clicks and keys, the same state after closing and reopening, and its
// window transient for the browser window it was opened over.
TEST(Calculator, PanelClicksKeysAndReopening) {
    QWidget browser;
    browser.setWindowTitle("browser");
    browser.resize(800, 600);
    browser.show();
    CalculatorVC* vc = CalculatorVC::show(&browser);
    ASSERT_NE(vc, nullptr);
    QWidget* panel = vc->window();
    ASSERT_TRUE(panel->isVisible());
    ASSERT_NE(panel->windowHandle(), nullptr);
    EXPECT_EQ(panel->windowHandle()->transientParent(), browser.windowHandle());

    for (const char* name : {"1", "2", "Plus", "3", "Equals"}) {
        QPushButton* b = vc->button(name);
        ASSERT_NE(b, nullptr) << name;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    EXPECT_EQ(vc->labelText->text(), "15");
    EXPECT_EQ(vc->labelHistory->text(), "12+3 = 15");

    QTest::keyClicks(vc, "x2");
    QTest::keyClick(vc, Qt::Key_Return);
    EXPECT_EQ(vc->labelText->text(), "30");
    EXPECT_EQ(vc->labelHistory->text(), "15x2 = 30");

    // Every control has a name a screen reader can say.
    for (auto* b : vc->findChildren<QPushButton*>())
        EXPECT_FALSE(b->accessibleName().isEmpty()) << b->text().toStdString();

    panel->close();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(CalculatorVC::show(&browser), vc);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(vc->labelText->text(), "30");
    EXPECT_EQ(vc->labelHistory->text(), "15x2 = 30");
    panel->close();
}
