#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;

// A segmented control: a row of segments of which exactly one is chosen,
// each a short text with an optional symbol. Its label is not drawn; it is
// the control's accessible name.
class SegmentedPicker : public QWidget
{
    Q_OBJECT

public:
    struct Segment {
        QString text;
        QString symbol;
    };

    SegmentedPicker(const QString &label, const QList<Segment> &segments, QWidget *parent = nullptr);

    int selected() const;
    // Shows a choice made elsewhere; says nothing.
    void setSelected(int index);
    QAbstractButton *segment(int index) const;
    int count() const;

    static constexpr int height = 28;

signals:
    // The user chose another segment.
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QButtonGroup *m_group;
};
