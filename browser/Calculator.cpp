/*
 * Builds an arithmetic expression as display text from button presses and evaluates it.
 * CalculatorModel edits `text` with the square and root marks and 'x' for multiplication. answer()
 * rewrites that text into parser syntax ("**", "sqrt(", "*") and runs the recursive-descent Parser
 * on it. It then puts the formatted result into `text` and "expression = result" into `history`.
 * CalculatorVC is a grid of buttons: each one runs a model action and then refresh() copies `text`
 * and `history` into the two labels. Keys are routed to the same buttons by accessible name, and
 * show() creates one shared panel on first use.
 */
#include "browser/Calculator.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <cmath>

#include "browser/Panels.h"

namespace zelvan {

namespace {

// The square and root marks as they appear in the display text; answer() turns them into "** 2"
// and "sqrt(" before parsing.
const QChar kSquare(0x00B2);
const QChar kRoot(0x221A);

bool isDigit(QChar c) {
    return c >= '0' && c <= '9';
}

// Recursive descent over the joined token text:
//   sum     := product (("+" | "-") product)*
//   product := unary (("*" | "/") unary)*
//   unary   := "-" unary | power
//   power   := primary ("**" unary)?
//   primary := number | "sqrt(" sum ")" | "(" sum ")"
class Parser {
public:
    explicit Parser(const QString& text) : s_(text) {}

    // Succeeds only when sum() used up the whole text apart from trailing spaces: for "2 3" the
    // sum stops after 2, so pos_ is not at the end and the result is nullopt.
    std::optional<double> parse() {
        auto v = sum();
        skip();
        if (!v || pos_ != s_.size())
            return std::nullopt;
        return v;
    }

private:
    void skip() {
        while (pos_ < s_.size() && s_[pos_].isSpace())
            ++pos_;
    }
    // Spaces before a token are skipped first, so "2 + 3" and "2+3" parse alike; on a mismatch
    // pos_ stays after the skipped spaces.
    bool take(const QString& token) {
        skip();
        if (QStringView(s_).mid(pos_).startsWith(token)) {
            pos_ += token.size();
            return true;
        }
        return false;
    }
    bool peek(QChar c) {
        skip();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    bool peekPower() {
        skip();
        return QStringView(s_).mid(pos_).startsWith(u"**");
    }

    std::optional<double> sum() {
        auto left = product();
        while (left) {
            if (take("+")) {
                auto r = product();
                if (!r)
                    return std::nullopt;
                *left += *r;
            } else if (take("-")) {
                auto r = product();
                if (!r)
                    return std::nullopt;
                *left -= *r;
            } else {
                break;
            }
        }
        return left;
    }
    std::optional<double> product() {
        auto left = unary();
        while (left) {
            // A "**" here is left for power() rather than read as a multiplication; if power()
            // could not take it, it remains unconsumed and parse() then fails.
            if (peek('*') && !peekPower()) {
                take("*");
                auto r = unary();
                if (!r)
                    return std::nullopt;
                *left *= *r;
            } else if (take("/")) {
                auto r = unary();
                if (!r)
                    return std::nullopt;
                *left /= *r;
            } else {
                break;
            }
        }
        return left;
    }
    std::optional<double> unary() {
        // Each call to unary() deepens the counter for its lifetime, and brackets and exponents
        // both recurse through unary(). The count therefore bounds the whole recursion depth.
        const Nesting nesting(depth_);
        if (depth_ > kMostNesting)
            return std::nullopt;
        if (take("-")) {
            auto v = unary();
            return v ? std::optional<double>(-*v) : std::nullopt;
        }
        return power();
    }
    std::optional<double> power() {
        auto base = primary();
        // The exponent is read with unary(), so powers group to the right and may be negative:
        // "2**3**2" is 2**9 = 512 and "2**-1" is 0.5.
        if (base && take("**")) {
            auto exponent = unary();
            if (!exponent)
                return std::nullopt;
            return std::pow(*base, *exponent);
        }
        return base;
    }
    std::optional<double> primary() {
        if (take("sqrt(") || take("(")) {
            // Tells which opening was just taken by looking at the consumed text, so "sqrt(9)"
            // gives 3 while "(9)" gives 9.
            const bool root = s_.mid(0, pos_).endsWith("sqrt(");
            auto v = sum();
            if (!v || !take(")"))
                return std::nullopt;
            return root ? std::sqrt(*v) : *v;
        }
        skip();
        const qsizetype start = pos_;
        int digits = 0, points = 0;
        // A number needs at least one digit and at most one point: ".5" is accepted, while "." and
        // "1.2.3" are refused.
        while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '.')) {
            (s_[pos_] == '.' ? points : digits)++;
            ++pos_;
        }
        if (digits == 0 || points > 1)
            return std::nullopt;
        return s_.mid(start, pos_ - start).toDouble();
    }

    // Every nested sign, power or bracket takes stack: far more than a display holds is refused.
    static constexpr int kMostNesting = 1000;
    struct Nesting {
        explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
        ~Nesting() { --depth_; }
        int& depth_;
    };

    const QString s_;
    qsizetype pos_ = 0;
    int depth_ = 0;
};

} // namespace

bool CalculatorModel::isNumber(const QString& text) {
    // Used to spot a display that is already a single plain number, such as "-3", "2." or ".5".
    static const QRegularExpression number(R"(^[+-]?(\d+\.?\d*|\.\d+)$)");
    return number.match(text).hasMatch();
}

QString CalculatorModel::format(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Whole values print without decimals and all others are rounded to two places: 4 gives "4"
    // and 1/3 gives "0.33".
    return QString::asprintf(value == std::floor(value) ? "%.0f" : "%.2f", value);
}

std::optional<double> CalculatorModel::evaluate(const QString& expression) {
    return Parser(expression).parse();
}

void CalculatorModel::number(const QString& title) {
    // After a square mark, a digit starts a new factor, so a multiplication is put in between:
    // "3²" then "4" gives "3²x4".
    if (text.endsWith(kSquare))
        text += 'x';
    text += title;
}

void CalculatorModel::decimal() {
    if (text.isEmpty()) {
        text = ".";
        return;
    }
    int digits = 0;
    // Walks back over the trailing digits: "12" becomes "12.", while "1.5", "3²" and "3+" (no
    // digits at the end) stay unchanged.
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        const QChar c = text[i];
        if (isDigit(c)) {
            ++digits;
            continue;
        }
        if (c == '.' || c == kSquare || digits == 0)
            return;
        break;
    }
    text += '.';
}

bool CalculatorModel::operand(const QString& title) {
    if (title.isEmpty())
        return false;
    const QChar op = title[0];
    const QString trimmed = text.trimmed();
    // On an empty display only '-' is kept, as a leading sign; other operators are dropped. The
    // result is still true, since false means only an empty title.
    if (trimmed.isEmpty()) {
        if (op == '-')
            text += op;
        return true;
    }
    const QChar last = trimmed.back();
    // An operator follows only a digit or a square mark, so a second operator in a row is dropped:
    // "3+" and then "x" stays "3+".
    if (isDigit(last) || last == kSquare)
        text += op;
    return true;
}

void CalculatorModel::square() {
    if (!text.isEmpty() && isDigit(text.back()))
        text += kSquare;
}

void CalculatorModel::squareRoot() {
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        text = kRoot;
        return;
    }
    // A plain number gets the root in front: "9" becomes "√9".
    if (isNumber(t)) {
        text = kRoot + t;
        return;
    }
    // Walks back over the trailing number to put the root before it: "2+9" becomes "2+√9". A
    // number that is already rooted is left alone. If no operator comes before the number, such as
    // "3²", nothing changes.
    for (qsizetype i = t.size() - 1; i >= 0; --i) {
        const QChar c = t[i];
        if (isDigit(c) || c == '.' || c == kSquare)
            continue;
        if (c == kRoot)
            return;
        text = t.left(i + 1) + kRoot + t.mid(i + 1);
        return;
    }
}

void CalculatorModel::divideByX() {
    // The prefix applies to the whole text, so "2+3" becomes "1/2+3", which evaluates to 3.5.
    text.prepend("1/");
}

void CalculatorModel::plusOrMinus() {
    if (text.isEmpty())
        return;
    if (text.startsWith('-'))
        text.remove(0, 1);
    else
        text.prepend('-');
}

void CalculatorModel::backSpace() {
    if (!text.isEmpty())
        text.chop(1);
}

void CalculatorModel::clear() {
    text.clear();
}

void CalculatorModel::clearAll() {
    text.clear();
    history.clear();
}

void CalculatorModel::answer() {
    QString shown = text.trimmed();
    // An empty display, or one that already holds a plain number, has nothing to evaluate.
    if (shown.isEmpty() || isNumber(shown))
        return;

    QStringList tokens;
    QString current;
    bool root = false;
    auto finishNumber = [&] {
        if (current.isEmpty())
            return;
        tokens << (root ? "sqrt(" + current + ")" : current);
        root = false;
    };
    // Example: "2+√9" gives the tokens "2", "+", "sqrt(9)", which join to "2+sqrt(9)". That
    // evaluates to 5, so `text` becomes "5" and `history` becomes "2+√9 = 5".
    for (const QChar c : shown) {
        if (isDigit(c) || c == '.') {
            current += c;
        } else if (c == kRoot) {
            root = true;
        } else if (c == kSquare) {
            if (root)
                tokens << "sqrt(" + current + " ** 2)";
            else
                tokens << current << "**"
                       << "2";
            current.clear();
            root = false;
        } else {
            finishNumber();
            tokens << (c == 'x' ? QString("*") : QString(c));
            current.clear();
        }
    }
    finishNumber();

    // A root key alone leaves no token at all: nothing to evaluate.
    if (tokens.isEmpty())
        return;
    // A trailing operator is dropped from both the tokens and the shown history: "3+4-" evaluates
    // "3+4" to 7, while "3+" leaves one token and stops.
    if (!tokens.back().contains("sqrt")) {
        bool numeric = false;
        tokens.back().toDouble(&numeric);
        if (!numeric) {
            tokens.removeLast();
            shown.chop(1);
        }
        if (tokens.size() < 2)
            return;
    }
    QString joined = tokens.join(QString());
    // `root` is still set only when a root mark ended the text with no digits after it; it then
    // covers the whole expression: "4²√" gives sqrt(4**2) = 4.
    if (root)
        joined = "sqrt(" + joined + ")";

    const auto value = evaluate(joined);
    if (!value)
        return;
    const QString formatted = format(*value);
    // An infinite or nan result leaves the typed text in place and resets lastResult, while the
    // history still shows it, for example "1/0 = inf".
    if (std::isfinite(*value)) {
        lastResult = *value;
        text = formatted;
    } else {
        lastResult = 0;
    }
    history = shown + " = " + formatted;
}

void CalculatorModel::memoryClear() {
    memory = 0;
}

void CalculatorModel::memoryStore() {
    // Stores the last finite answer at full precision, not the rounded display text.
    memory = lastResult;
}

void CalculatorModel::memoryRead() {
    // Goes through number(), so the value arrives rounded by format() and gets a multiplication
    // after a square mark.
    number(format(memory));
}

void CalculatorModel::memoryAdd() {
    // A sum beyond the range of a double would leave the memory unusable: keep the old value.
    const double sum = memory + lastResult;
    if (std::isfinite(sum))
        memory = sum;
}

// ------------------------------------------------------------------ panel

namespace {
// The QPointer becomes null when the panel is destroyed, which makes show() build a new panel and
// controller.
QPointer<CalculatorVC> g_calculator;
ui::WindowController* g_calculatorController = nullptr;
} // namespace

CalculatorVC::CalculatorVC(QWidget* parent) : ui::ExamWindow(QString("Calculator"), parent) {
    setObjectName("CalculatorVC");
    identifier = "CalculatorVC";
    setAccessibleName("Calculator");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);

    labelHistory = new QLabel(this);
    labelHistory->setObjectName("labelHistory");
    labelHistory->setAccessibleName("History");
    labelHistory->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labelHistory->setStyleSheet("color: gray; font-size: 14px;");
    labelText = new QLabel(this);
    labelText->setObjectName("labelText");
    labelText->setAccessibleName("Display");
    labelText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labelText->setStyleSheet("font-size: 28px;");
    labelText->setMinimumHeight(40);
    column->addWidget(labelHistory);
    column->addWidget(labelText);

    auto* grid = new QGridLayout();
    grid->setSpacing(4);
    column->addLayout(grid, 1);
    // Places a button at one grid row with the given column span; the grid rows run from memory
    // keys at the top to the zero row at the bottom.
    auto place = [&](QPushButton* b, int row, int col, int colSpan = 1) {
        grid->addWidget(b, row, col, 1, colSpan);
    };

    place(addButton("MC", "Memory clear", [this] { model.memoryClear(); }), 0, 0);
    place(addButton("MR", "Memory read", [this] { model.memoryRead(); }), 0, 1);
    place(addButton("MS", "Memory store", [this] { model.memoryStore(); }), 0, 2);
    place(addButton("M+", "Memory add", [this] { model.memoryAdd(); }), 0, 3);
    place(addButton("AC", "Clear all", [this] { model.clearAll(); }), 1, 0);
    place(addButton("C", "Clear", [this] { model.clear(); }), 1, 1);
    place(addButton(QString::fromUtf8("⌫"), "Backspace", [this] { model.backSpace(); }), 1, 2);
    place(addButton("/", "Divide", [this] { operandButton("/"); }), 1, 3);
    place(addButton(QString::fromUtf8("x²"), "Square", [this] { model.square(); }), 2, 0);
    place(addButton(QString::fromUtf8("√"), "Square root", [this] { model.squareRoot(); }), 2, 1);
    place(addButton("1/x", "Reciprocal", [this] { model.divideByX(); }), 2, 2);
    place(addButton("x", "Multiply", [this] { operandButton("x"); }), 2, 3);
    const char* digitRows[3][3] = {{"7", "8", "9"}, {"4", "5", "6"}, {"1", "2", "3"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const QString d = digitRows[r][c];
            // The digit is captured by value, so each button appends its own digit.
            place(addButton(d, d, [this, d] { model.number(d); }), 3 + r, c);
        }
    place(addButton("-", "Minus", [this] { operandButton("-"); }), 3, 3);
    place(addButton("+", "Plus", [this] { operandButton("+"); }), 4, 3);
    place(addButton("=", "Equals", [this] { model.answer(); }), 5, 3);
    place(addButton(QString::fromUtf8("±"), "Change sign", [this] { model.plusOrMinus(); }), 6, 0);
    place(addButton("0", "0", [this] { model.number("0"); }), 6, 1);
    place(addButton(".", "Decimal point", [this] { model.decimal(); }), 6, 2);
    refresh();
    loadView();
}

void CalculatorVC::operandButton(const QString& title) {
    // operand() refuses only an empty title, so this alert appears only for an empty operator.
    if (!model.operand(title))
        ui::showStandardAlert(this, std::nullopt, "Unknown operator!");
}

QPushButton* CalculatorVC::addButton(const QString& title, const QString& accessibleName,
                                     std::function<void()> action) {
    auto* b = new QPushButton(title, this);
    b->setAccessibleName(accessibleName);
    b->setObjectName("calc " + accessibleName);
    // Buttons can take keyboard focus, but autoDefault is off, so a focused button does not become
    // the default.
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(false);
    b->setMinimumSize(48, 36);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Each press runs the model action and then refreshes both labels, so the display never lags
    // behind the model.
    connect(b, &QPushButton::clicked, this, [this, action = std::move(action)] {
        action();
        refresh();
    });
    return b;
}

QPushButton* CalculatorVC::button(const QString& accessibleName) const {
    // Returns the first button whose accessible name matches, or nullptr if none does;
    // keyPressEvent relies on these names, including the digit names.
    for (auto* b : findChildren<QPushButton*>())
        if (b->accessibleName() == accessibleName)
            return b;
    return nullptr;
}

void CalculatorVC::refresh() {
    labelText->setText(model.text);
    labelHistory->setText(model.history);
}

void CalculatorVC::keyPressEvent(QKeyEvent* event) {
    // Typing on the keyboard presses the matching button.
    QString name;
    const QString t = event->text();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Equal:
        name = "Equals";
        break;
    case Qt::Key_Backspace:
        name = "Backspace";
        break;
    case Qt::Key_Delete:
        name = "Clear";
        break;
    case Qt::Key_Plus:
        name = "Plus";
        break;
    case Qt::Key_Minus:
        name = "Minus";
        break;
    case Qt::Key_Asterisk:
    case Qt::Key_X:
        name = "Multiply";
        break;
    case Qt::Key_Slash:
        name = "Divide";
        break;
    case Qt::Key_Period:
    case Qt::Key_Comma:
        name = "Decimal point";
        break;
    default:
        // Digits are matched by the typed text rather than the key code, so both the main row and
        // the keypad reach the digit buttons.
        if (t.size() == 1 && isDigit(t[0]))
            name = t;
    }
    if (QPushButton* b = name.isEmpty() ? nullptr : button(name)) {
        // Clicking the button sends the key through the same path as a press: the model action,
        // then refresh().
        b->click();
        event->accept();
        return;
    }
    ui::ExamWindow::keyPressEvent(event);
}

CalculatorVC* CalculatorVC::shared() {
    // This is null until show() first runs, and null again after the panel is destroyed.
    return g_calculator;
}

CalculatorVC* CalculatorVC::show(QWidget* over) {
    if (!g_calculator) {
        g_calculator = new CalculatorVC();
        g_calculatorController = new ui::WindowController(g_calculator, 703, 521, ui::WindowController::Show::byCaller);
    }
    // Each call presents the one shared panel above `over`, whether or not it was just created.
    presentAbove(g_calculatorController->window(), over);
    return g_calculator;
}

} // namespace zelvan
