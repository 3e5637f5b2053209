#pragma once

#include <QList>
#include <QVariant>
#include <QWidget>

#include <functional>

class ChoiceGroup;
class QAbstractButton;

// A single choice shown as capsule chips that wrap onto further rows. Each
// value is also its chip's identity, so the values are distinct.
class ChipPicker : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QVariant selection READ selection WRITE setSelection NOTIFY selectionChanged)

public:
    ChipPicker(const QList<QVariant> &values, std::function<QString(const QVariant &)> label, QWidget *parent = nullptr);

    QVariant selection() const { return m_selection; }
    void setSelection(const QVariant &value);
    QList<QAbstractButton *> chips() const { return m_chips; }

    bool hasHeightForWidth() const override { return true; }

signals:
    void selectionChanged(const QVariant &value);
    // Every click, also on the chip already selected.
    void activated(const QVariant &value);

private:
    QList<QVariant> m_values;
    QList<QAbstractButton *> m_chips;
    QVariant m_selection;
    ChoiceGroup *m_group = nullptr;
};
