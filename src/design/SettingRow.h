#pragma once

#include <QWidget>

class StyledLabel;
class SymbolView;

// One row of a settings card: an optional symbol, a label with an optional
// detail below it, and the row's control at the trailing end, which the
// label labels for screen readers. With a divider an inset hairline lies
// above it.
class SettingRow : public QWidget
{
    Q_OBJECT

public:
    SettingRow(const QString &label, const QString &detail, const QString &symbol, bool divider,
               QWidget *trailing, QWidget *parent = nullptr);

    StyledLabel *label() const { return m_label; }
    StyledLabel *detail() const { return m_detail; }
    QWidget *trailing() const { return m_trailing; }
    bool hasDivider() const { return m_divider; }

    static constexpr int inset = 16;
    static constexpr int symbolWidth = 18;
    static constexpr int gap = 12;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StyledLabel *m_label;
    StyledLabel *m_detail = nullptr;
    QWidget *m_trailing;
    bool m_divider;
};
