#include "gui/views/number_field.h"

#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>

#include <cfloat>
#include <climits>
#include <cmath>

namespace {

// Written out in full, so that a point is the only decimal separator:
// QLocale's own reader also takes "1,000" as a thousand, which a person who
// writes a decimal comma means as 1.
const QRegularExpression& numberSyntax()
{
    static const QRegularExpression syntax(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
    return syntax;
}

QString numberText(double v)
{
    return QString::number(v, 'g', 15);
}

} // namespace

NumberRange NumberRange::between(double low, double high)
{
    NumberRange r;
    r.low = low;
    r.hasHigh = true;
    r.high = high;
    return r;
}

NumberRange NumberRange::above(double low)
{
    NumberRange r;
    r.low = low;
    r.lowOpen = true;
    return r;
}

NumberRange NumberRange::above(double low, double high)
{
    NumberRange r = between(low, high);
    r.lowOpen = true;
    return r;
}

NumberRange NumberRange::atLeast(double low)
{
    NumberRange r;
    r.low = low;
    return r;
}

NumberRange NumberRange::whole(int low, int high)
{
    NumberRange r = between(low, high);
    r.kind = Kind::Whole;
    return r;
}

NumberRange NumberRange::wholeAtLeast(int low)
{
    NumberRange r = atLeast(low);
    r.kind = Kind::Whole;
    return r;
}

NumberRange NumberRange::single() const
{
    NumberRange r = *this;
    r.kind = Kind::Single;
    return r;
}

QString NumberRange::text() const
{
    const QString what = kind == Kind::Whole ? QObject::tr("a whole number") : QObject::tr("a number");
    if (lowOpen)
        return hasHigh
                   ? QObject::tr("%1 above %2 and at most %3").arg(what, numberText(low), numberText(high))
                   : QObject::tr("%1 above %2").arg(what, numberText(low));
    return hasHigh ? QObject::tr("%1 from %2 to %3").arg(what, numberText(low), numberText(high))
                   : QObject::tr("%1 of at least %2").arg(what, numberText(low));
}

NumberFieldValidator::NumberFieldValidator(const QString& name, const NumberRange& range, QObject* parent)
    : QValidator(parent), name(name), range(range)
{
    while (this->name.endsWith(':') || this->name.endsWith(' '))
        this->name.chop(1);
}

bool NumberFieldValidator::parse(const QString& text, double& value) const
{
    const QString trimmed = text.trimmed();
    if (!numberSyntax().match(trimmed).hasMatch())
        return false;
    bool ok = false;
    const double v = QLocale::c().toDouble(trimmed, &ok);
    // A number too large or too small for a double is not read as infinity
    // or 0; nor is one that only a denormal holds, with digits lost.
    if (!ok || !std::isfinite(v) || (v != 0 && std::fabs(v) < DBL_MIN))
        return false;
    if (v < range.low || (range.lowOpen && v == range.low) || (range.hasHigh && v > range.high))
        return false;
    switch (range.kind) {
    case NumberRange::Kind::Real:
        break;
    case NumberRange::Kind::Single:
        if (std::fabs(v) > FLT_MAX || (v != 0 && std::fabs(v) < FLT_MIN))
            return false;
        break;
    case NumberRange::Kind::Whole:
        if (v != std::floor(v) || v < INT_MIN || v > INT_MAX)
            return false;
        break;
    }
    value = v;
    return true;
}

QValidator::State NumberFieldValidator::validate(QString& input, int&) const
{
    // Never Invalid: QLineEdit drops a keystroke its validator calls Invalid
    // and keeps the rest, which can read as another number.
    double value = 0;
    return parse(input, value) ? Acceptable : Intermediate;
}

void setNumberField(QLineEdit* edit, const QString& name, const NumberRange& range)
{
    edit->setValidator(new NumberFieldValidator(name, range, edit));
}

namespace {

const NumberFieldValidator* numberFieldOf(const QLineEdit* edit)
{
    return edit ? qobject_cast<const NumberFieldValidator*>(edit->validator()) : nullptr;
}

QString refusal(const QLineEdit* edit)
{
    const NumberFieldValidator* field = numberFieldOf(edit);
    if (!field)
        return QObject::tr("The field '%1' is not a number field").arg(edit ? edit->objectName() : QString());
    return QObject::tr("The field '%1' holds '%2', which is not %3")
        .arg(field->fieldName(), edit->text(), field->numberRange().text());
}

} // namespace

bool readNumberField(const QLineEdit* edit, double& value, QString& error)
{
    const NumberFieldValidator* field = numberFieldOf(edit);
    if (field && field->parse(edit->text(), value))
        return true;
    error = refusal(edit);
    return false;
}

// The float and int forms refuse what their type cannot hold, also when a
// field of another kind is read through them.
bool readNumberField(const QLineEdit* edit, float& value, QString& error)
{
    double v = 0;
    if (!readNumberField(edit, v, error))
        return false;
    if (std::fabs(v) > FLT_MAX || (v != 0 && std::fabs(v) < FLT_MIN)) {
        error = refusal(edit);
        return false;
    }
    value = static_cast<float>(v);
    return true;
}

bool readNumberField(const QLineEdit* edit, int& value, QString& error)
{
    double v = 0;
    if (!readNumberField(edit, v, error))
        return false;
    if (v != std::floor(v) || v < INT_MIN || v > INT_MAX) {
        error = refusal(edit);
        return false;
    }
    value = static_cast<int>(v);
    return true;
}
