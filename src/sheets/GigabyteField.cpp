/*
 * A borderless, transparent spin box for gigabytes. It reports each keystroke through typed and
 * formats values without a trailing ".0".
 */
#include "GigabyteField.h"

#include "Gigabytes.h"

#include "design/FieldBox.h"
#include "design/TextStyle.h"

#include <QLineEdit>

#include <cmath>

GigabyteField::GigabyteField(const QString &title, QWidget *parent)
    : QDoubleSpinBox(parent)
{
    setDecimals(1);
    // The top of the range is the largest size Gigabytes::toBytes accepts, so any value the field
    // allows has a byte count.
    setRange(0, Gigabytes::maximum);
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setAccessibleName(title);
    setFont(TextStyles::font(TextStyle::body));
    setFrame(false);
    QPalette transparent = palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    setPalette(transparent);
    // The trimmed text is checked with the spin box's own validator; an Intermediate or Invalid
    // result is sent as NaN.
    connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        QString trimmed = text.trimmed();
        int position = 0;
        if (validate(trimmed, position) != QValidator::Acceptable) {
            emit typed(std::nan(""));
            return;
        }
        emit typed(valueFromText(trimmed));
    });
}

FieldBox *GigabyteField::boxed(int width, int height)
{
    auto *box = new FieldBox(this, height);
    box->setFixedWidth(width);
    return box;
}

void GigabyteField::showValue(double gigabytes)
{
    // A NaN never replaces the text, and an equal value is not set again, so the text being typed
    // is not rewritten while the user is typing.
    if (!std::isnan(gigabytes) && value() != gigabytes)
        setValue(gigabytes);
}

QString GigabyteField::textFromValue(double value) const
{
    QLocale shown = locale();
    shown.setNumberOptions(shown.numberOptions() | QLocale::OmitGroupSeparator);
    // Example: 4.14 rounds to 41 tenths and shows "4.1", while 19.96 rounds to 200 tenths, a whole
    // number, and shows "20".
    const double tenths = std::round(value * 10.0);
    return std::fmod(tenths, 10.0) == 0 ? shown.toString(tenths / 10.0, 'f', 0) : shown.toString(tenths / 10.0, 'f', 1);
}
