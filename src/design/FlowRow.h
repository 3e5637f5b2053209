#pragma once

#include <QLayout>
#include <QList>
#include <QSize>

#include <limits>

// A layout that places its items left to right at their ideal sizes and
// starts a new row when the next one would not fit; rows are `spacing`
// apart, as are the items of a row. Its height follows its width.
class FlowRow : public QLayout
{
    Q_OBJECT

public:
    struct Row {
        QList<int> indices;
        int width = 0;
        int height = 0;
        bool operator==(const Row &) const = default;
    };

    // The row breaking: an item goes to a new row when adding it to a row
    // that already holds one would make the row wider than `maxWidth`. An
    // item wider than `maxWidth` gets a row of its own and sticks out.
    // Always at least one row; with no items a single empty one.
    static QList<Row> rows(const QList<QSize> &sizes, int spacing, int maxWidth = std::numeric_limits<int>::max());
    // The size needed at `width` (none: everything in one row).
    static QSize sizeFor(const QList<QSize> &sizes, int spacing, std::optional<int> width);

    explicit FlowRow(int spacing, QWidget *parent = nullptr);
    ~FlowRow() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    QList<QSize> itemSizes() const;

    QList<QLayoutItem *> m_items;
    int m_flowSpacing;
};
