// The calculator: the bytes once as an expression for the evaluator, and once as a sequence of
// key presses on the panel's model (digits, operators, square, root, memory keys, equals).
#include "browser/Calculator.h"

#include <cstddef>
#include <cstdint>

using namespace zelvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString expression = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto value = CalculatorModel::evaluate(expression)) (void)CalculatorModel::format(*value);
    (void)CalculatorModel::isNumber(expression);

    CalculatorModel model;
    static const char* const operators[] = {"+", "-", "*", "/", "**"};
    for (size_t i = 0; i < size; ++i) {
        const uint8_t key = data[i] % 24;
        if (key < 10) {
            model.number(QString::number(key));
            continue;
        }
        switch (key) {
        case 10:
        case 11:
        case 12:
        case 13:
        case 14: model.operand(QString::fromLatin1(operators[key - 10])); break;
        case 15: model.decimal(); break;
        case 16: model.square(); break;
        case 17: model.squareRoot(); break;
        case 18: model.divideByX(); break;
        case 19: model.plusOrMinus(); break;
        case 20: model.backSpace(); break;
        case 21: model.answer(); break;
        case 22:
            model.memoryAdd();
            model.memoryRead();
            break;
        default: model.clear(); break;
        }
    }
    return 0;
}
