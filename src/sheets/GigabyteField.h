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
    // Shows a form's value; nothing when it is shown already, or when it is
    // not a number (the field keeps what is being typed).
    void showValue(double gigabytes);

    QString textFromValue(double value) const override;

signals:
    // Every keystroke: the size as typed, not a number while the text is
    // none (empty, or only a sign). The spin box's own value would keep the
    // last good one and send it while the field shows nothing.
    void typed(double gigabytes);
};
