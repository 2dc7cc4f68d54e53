// The forms' number fields: what a person types key by key stays in the
// field exactly as typed (scientific notation, any number of decimals, a text
// on its way to a number, and also letters and symbols, so that no dropped
// keystroke turns a text into another number), and the reader takes a text
// only when it is a number of the field's range that its type holds, saying
// otherwise which field holds which text and what it takes.
#include "gui/views/number_field.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace {

struct Field {
    QLineEdit edit;
    Field(const QString& name, const NumberRange& range) { setNumberField(&edit, name, range); }
    QString typed(const QString& text)
    {
        edit.clear();
        QTest::keyClicks(&edit, text);
        return edit.text();
    }
};

// Every keystroke stays, however far the text is from a number of the range:
// a keystroke no number holds, dropped, would leave another number ("1/2"
// would read 12 and "1e-3/2" 1e-32). What is not a number of the range is
// refused by the reader, naming the field and the text as typed.
TEST(NumberField, KeystrokesOfANumberAreNeverDropped)
{
    Field epsilon("Epsilon [px]", NumberRange::between(0, 1000));
    Field iterations("Max iterations", NumberRange::whole(1, 1000000));
    const struct {
        Field* field;
        const char* keys;
        const char* stays;
    } cases[] = {
        {&epsilon, "1e-12", "1e-12"},
        {&epsilon, "0.0000000000001", "0.0000000000001"},
        {&epsilon, "2.5E+2", "2.5E+2"},
        {&epsilon, "10000", "10000"}, // beyond the range: refused by the reader, not cut here
        {&epsilon, "-5", "-5"},
        {&epsilon, "1.2.3", "1.2.3"}, // not a number: the run says so
        {&epsilon, "0,5", "0,5"},     // a decimal comma is not read as a thousand
        {&epsilon, " 7 ", " 7 "},
        {&epsilon, "1x2", "1x2"},       // not 12
        {&epsilon, "1/2", "1/2"},       // not 12
        {&epsilon, "1e-3/2", "1e-3/2"}, // not 1e-32
        {&epsilon, "inf", "inf"},
        {&epsilon, "0.5px", "0.5px"},
        {&iterations, "1e3", "1e3"},
        {&iterations, "2.5", "2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(c.field->typed(c.keys), c.stays);
        double value = -1;
        QString error;
        if (!readNumberField(&c.field->edit, value, error)) {
            const auto* validator = qobject_cast<const NumberFieldValidator*>(c.field->edit.validator());
            ASSERT_NE(validator, nullptr);
            EXPECT_EQ(error, QString("The field '%1' holds '%2', which is not %3")
                                 .arg(validator->fieldName(), c.stays, validator->numberRange().text()));
        }
    }

    // Letters typed over a field's whole text replace it, as in any text
    // field; the old number does not stay behind without a word.
    epsilon.typed("0.001");
    epsilon.edit.selectAll();
    QTest::keyClicks(&epsilon.edit, "abc");
    EXPECT_EQ(epsilon.edit.text(), "abc");
    double value = -1;
    QString error;
    EXPECT_FALSE(readNumberField(&epsilon.edit, value, error));
    EXPECT_EQ(value, -1);
    EXPECT_EQ(error, "The field 'Epsilon [px]' holds 'abc', which is not a number from 0 to 1000");
}

// The reader and the validator agree: Acceptable is exactly what the reader
// takes, and it takes the number written, not another one.
TEST(NumberField, TheReaderTakesOnlyNumbersOfTheRangeThatItsTypeHolds)
{
    const struct {
        const char* what;
        NumberRange range;
        const char* text;
        bool taken;
        double value;
    } cases[] = {
        {"scientific", NumberRange::between(0, 1000), "1e-12", true, 1e-12},
        {"a 13th decimal", NumberRange::between(0, 1000), "0.0000000000001", true, 1e-13},
        {"blanks around", NumberRange::between(0, 1000), "  0.5 ", true, 0.5},
        {"the top of the range", NumberRange::between(0, 1000), "1e3", true, 1000},
        {"above the range", NumberRange::between(0, 1000), "1000.0001", false, 0},
        {"below the range", NumberRange::between(0, 1000), "-1e-300", false, 0},
        {"a decimal comma", NumberRange::between(0, 1000), "0,5", false, 0},
        {"a thousand with a comma", NumberRange::between(0, 2000), "1,000", false, 0},
        {"blank inside", NumberRange::between(0, 2000), "1 000", false, 0},
        {"two points", NumberRange::between(0, 1000), "1.2.3", false, 0},
        {"half an exponent", NumberRange::between(0, 1000), "1e-", false, 0},
        {"empty", NumberRange::between(0, 1000), "", false, 0},
        {"too large for a double", NumberRange::atLeast(0), "1e400", false, 0},
        {"too small for a double", NumberRange::atLeast(0), "1e-400", false, 0},
        {"only a denormal holds it", NumberRange::atLeast(0), "1e-310", false, 0},
        {"0 is not above 0", NumberRange::above(0), "0", false, 0},
        {"just above 0", NumberRange::above(0), "1e-300", true, 1e-300},
        {"too small for a float", NumberRange::above(0, 1e6).single(), "1e-50", false, 0},
        {"a float", NumberRange::above(0, 1e6).single(), "22.5", true, 22.5},
        {"whole in scientific notation", NumberRange::whole(1, 1000000), "1e3", true, 1000},
        {"whole with a point", NumberRange::whole(1, 1000000), "250.0", true, 250},
        {"not whole", NumberRange::whole(1, 1000000), "2.5", false, 0},
        {"whole beyond an int", NumberRange::wholeAtLeast(1), "3e9", false, 0},
        {"whole below the range", NumberRange::whole(-1, 999), "-2", false, 0},
        {"hexadecimal", NumberRange::wholeAtLeast(0), "0x10", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QLineEdit edit;
        setNumberField(&edit, "Field:", c.range);
        edit.setText(c.text);
        QString text = c.text;
        int pos = 0;
        EXPECT_EQ(edit.validator()->validate(text, pos) == QValidator::Acceptable, c.taken);
        double value = -1;
        QString error;
        EXPECT_EQ(readNumberField(&edit, value, error), c.taken) << error.toStdString();
        if (c.taken) {
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_EQ(error,
                      QString("The field 'Field' holds '%1', which is not %2").arg(c.text, c.range.text()));
        }
    }
}

// The refusal names the range as a person reads it, and the int and float
// readers refuse what their type cannot hold.
TEST(NumberField, RefusalsNameTheRangeAndTheTypesReadersKeepToTheirTypes)
{
    EXPECT_EQ(NumberRange::between(0, 1000).text(), "a number from 0 to 1000");
    EXPECT_EQ(NumberRange::above(0).text(), "a number above 0");
    EXPECT_EQ(NumberRange::above(0, 1e6).text(), "a number above 0 and at most 1000000");
    EXPECT_EQ(NumberRange::atLeast(0.5).text(), "a number of at least 0.5");
    EXPECT_EQ(NumberRange::whole(1, 65535).text(), "a whole number from 1 to 65535");
    EXPECT_EQ(NumberRange::wholeAtLeast(1).text(), "a whole number of at least 1");

    QLineEdit edit;
    setNumberField(&edit, "Epsilon [px]", NumberRange::atLeast(0));
    edit.setText("2.5");
    int whole = 7;
    QString error;
    EXPECT_FALSE(readNumberField(&edit, whole, error));
    EXPECT_EQ(whole, 7);
    EXPECT_EQ(error, "The field 'Epsilon [px]' holds '2.5', which is not a number of at least 0");
    edit.setText("1e300");
    float single = 7;
    EXPECT_FALSE(readNumberField(&edit, single, error));
    EXPECT_EQ(single, 7.f);

    QLineEdit plain;
    plain.setObjectName("edit_plain");
    double value = 0;
    plain.setText("3");
    EXPECT_FALSE(readNumberField(&plain, value, error));
    EXPECT_EQ(error, "The field 'edit_plain' is not a number field");
}

} // namespace
