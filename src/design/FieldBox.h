#pragma once

#include <QWidget>

class QHBoxLayout;
class Transition;

// The box around a text field: a field fill with a border that turns into
// the accent while the field has focus (eased over 0.15 s). The box is
// exactly `height` high whatever the font; a leading widget (a symbol) may
// sit before the field.
class FieldBox : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool focused READ isFocused NOTIFY focusedChanged)

public:
    FieldBox(QWidget *field, int height, QWidget *parent = nullptr);

    QWidget *field() const { return m_field; }
    void setLeading(QWidget *leading, int spacing);
    bool isFocused() const;
    // 0 unfocused ... 1 focused, moving while the border animates.
    qreal focusProgress() const;
    static constexpr int animationMilliseconds = 150;

signals:
    void focusedChanged(bool focused);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void setFocused(bool focused);

    QWidget *m_field;
    QHBoxLayout *m_layout;
    Transition *m_transition;
};
