#pragma once

#include <QWidget>

class QVBoxLayout;

// One page of the settings window: its blocks stacked from the top leading
// corner, 18 apart, 22 in from every edge, on the canvas colour. Its height
// follows its width (the settings window takes that height).
class SettingsPage : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsPage(QWidget *parent = nullptr);

    void addBlock(QWidget *block);
    QVBoxLayout *blocks() const { return m_layout; }

    static constexpr int spacing = 18;
    static constexpr int margin = 22;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout;
};
