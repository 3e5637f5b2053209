#pragma once

#include <QList>
#include <QObject>

class QAbstractButton;

// Makes a row or grid of choice buttons one stop of the Tab chain, as a
// radio group is: Tab reaches only the chosen button, and the arrow keys
// move the choice to a neighbour (and show its focus ring, FocusRing).
class ChoiceGroup : public QObject
{
    Q_OBJECT

public:
    // `columns` buttons a row; Up and Down move by a row. In a single row
    // they move as Left and Right do.
    ChoiceGroup(int columns, QObject *parent);

    void add(QAbstractButton *button);
    // Call when the chosen button changed: it alone takes Tab (the first,
    // when none is chosen).
    void update();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QList<QAbstractButton *> m_buttons;
    int m_columns;
};
