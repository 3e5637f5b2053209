#pragma once

#include <QWidget>

class Meter;
class StyledLabel;

// The gauge beside a new password: a bar of at most 160 points and a
// one-word rating in a 64-point column, both in the level's colour.
class PasswordStrengthMeter : public QWidget
{
    Q_OBJECT

public:
    explicit PasswordStrengthMeter(QWidget *parent = nullptr);

    void setPassword(const QString &password);
    // Bar and word at their full widths; narrower rows shrink the bar.
    QSize sizeHint() const override;
    Meter *meter() const { return m_meter; }
    StyledLabel *rating() const { return m_rating; }

    // "Too short", "Weak", "Fair", "Good", "Strong".
    static QString ratingText(int level);
    // 0 for an empty password; else the level's quarter, at least 0.08.
    static double fraction(const QString &password, int level);

private:
    Meter *m_meter;
    StyledLabel *m_rating;
};
