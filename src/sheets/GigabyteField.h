#pragma once

#include <QDoubleSpinBox>

class FieldBox;

// A size in gigabytes: zero to one fraction digit in the user's locale,
// shown without trailing zeros ("20", "4.1"), over the whole range that has
// a byte count. No arrows: it is typed.
class GigabyteField : public QDoubleSpinBox
{
    Q_OBJECT

public:
    explicit GigabyteField(const QString &title, QWidget *parent = nullptr);

    // The field in its box, `width` by `height`.
    FieldBox *boxed(int width, int height);
    // Shows a form's value; nothing when it is shown already.
    void showValue(double gigabytes);

    QString textFromValue(double value) const override;
};
