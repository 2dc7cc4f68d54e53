#pragma once

// The numeric line edits of the forms: one validator that lets a person type
// any number, in plain or scientific notation (1e-12), and one reader that
// the runs use, which refuses a text that is not a number in the field's
// range with a message naming the field, the text and the range.
//
// The validator never turns what is typed into another number, and never
// drops a keystroke: a keystroke that no number holds ("/", a letter) would
// leave another number behind ("1/2" would become 12, "1e-3/2" 1e-32).
// A text is Acceptable when the reader takes it; every other text is
// Intermediate and stays in the field exactly as typed, letters and symbols
// included, so that "1e-" on the way to "1e-12", a value outside the range
// or "1/2" is refused, with a word naming the field and its text, when a run
// reads it.

#include <QString>
#include <QValidator>

class QLineEdit;

// The numbers a field takes.
struct NumberRange {
    enum class Kind {
        Real,   // a double
        Single, // a 32-bit float: also refused where a float cannot hold it
        Whole   // an int; "1e3" is the whole number 1000, "2.5" is refused
    };
    Kind kind = Kind::Real;
    double low = 0;
    bool lowOpen = false; // low itself is not taken
    bool hasHigh = false;
    double high = 0;

    // Real numbers from low to high, both taken.
    static NumberRange between(double low, double high);
    // Real numbers above low (not low itself), up to high when given.
    static NumberRange above(double low);
    static NumberRange above(double low, double high);
    // Real numbers of at least low.
    static NumberRange atLeast(double low);
    // Whole numbers from low to high, or of at least low.
    static NumberRange whole(int low, int high);
    static NumberRange wholeAtLeast(int low);
    // The same range, for a value kept as a 32-bit float.
    NumberRange single() const;

    // "a number from 0 to 1000", "a whole number of at least 1", "a number
    // above 0 and at most 1000", ...
    QString text() const;
};

class NumberFieldValidator : public QValidator {
    Q_OBJECT

public:
    // `name` is how the field is named in a refusal: its label's text, with
    // a trailing ":" left out.
    NumberFieldValidator(const QString& name, const NumberRange& range, QObject* parent);

    State validate(QString& input, int& pos) const override;

    const QString& fieldName() const { return name; }
    const NumberRange& numberRange() const { return range; }

    // The value of a text the field takes: trimmed, plain or scientific
    // notation with "." as the decimal point, within the range, and held by
    // the field's kind without turning into another number (no overflow, no
    // underflow to 0 or to a denormal). False for anything else.
    bool parse(const QString& text, double& value) const;

private:
    QString name;
    NumberRange range;
};

// Makes `edit` a number field named `name` (its label's text) that takes the
// numbers of `range`; the validator is a child of the edit.
void setNumberField(QLineEdit* edit, const QString& name, const NumberRange& range);

// The number in a field made by setNumberField. False, with `error` saying
// "The field '<name>' holds '<text>', which is not <range text>", when the
// text is not such a number (or the edit is not a number field). The int and
// float forms are for Whole and Single fields.
bool readNumberField(const QLineEdit* edit, double& value, QString& error);
bool readNumberField(const QLineEdit* edit, float& value, QString& error);
bool readNumberField(const QLineEdit* edit, int& value, QString& error);
