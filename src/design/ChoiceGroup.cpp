/*
 * Gives a set of choice buttons their keyboard behaviour: only one button at a time is in the Tab
 * chain, and an event filter on each button turns arrow keys into moving the focus to a neighbour
 * and clicking it. Buttons keep the order in which they were added, and columns sets how far Up
 * and Down jump.
 */
#include "ChoiceGroup.h"

#include "FocusRing.h"

#include <QAbstractButton>
#include <QKeyEvent>

ChoiceGroup::ChoiceGroup(int columns, QObject *parent)
    : QObject(parent)
    , m_columns(columns)
{
}

void ChoiceGroup::add(QAbstractButton *button)
{
    m_buttons.append(button);
    button->installEventFilter(this);
    FocusRing::install();
    update();
}

void ChoiceGroup::update()
{
    // The checked button is the Tab stop, or the first button if none is checked; if several are
    // checked, the last one wins, and the rest take focus only by click.
    QAbstractButton *tabStop = m_buttons.isEmpty() ? nullptr : m_buttons.first();
    for (QAbstractButton *button : std::as_const(m_buttons))
        if (button->isChecked())
            tabStop = button;
    for (QAbstractButton *button : std::as_const(m_buttons))
        button->setFocusPolicy(button == tabStop ? Qt::StrongFocus : Qt::ClickFocus);
}

bool ChoiceGroup::eventFilter(QObject *watched, QEvent *event)
{
    auto *button = qobject_cast<QAbstractButton *>(watched);
    if (!button)
        return false;
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    // With any modifier other than keypad, the key is left to the button.
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    // When every button fits in one row, Up and Down act like Left and Right; with 6 buttons in 3
    // columns, Down from index 1 goes to index 4.
    const bool oneRow = m_buttons.size() <= m_columns;
    int step = 0;
    switch (key->key()) {
    case Qt::Key_Left: step = -1; break;
    case Qt::Key_Right: step = 1; break;
    case Qt::Key_Up: step = oneRow ? -1 : -m_columns; break;
    case Qt::Key_Down: step = oneRow ? 1 : m_columns; break;
    default: return false;
    }
    // At an edge the key does nothing: the focus stays in the group.
    const qsizetype to = m_buttons.indexOf(button) + step;
    if (to < 0 || to >= m_buttons.size())
        return true;
    QAbstractButton *next = m_buttons.at(to);
    next->setFocus(Qt::OtherFocusReason);
    // The click selects the button that the focus moved to, so moving with the arrows also changes
    // the choice.
    next->click();
    return true;
}
