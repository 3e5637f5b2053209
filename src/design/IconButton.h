#pragma once

#include <QAbstractButton>

// A 28-point square button showing one symbol; its text is its accessible
// name and tooltip, never drawn.
class IconButton : public QAbstractButton
{
    Q_OBJECT

public:
    IconButton(const QString &symbol, const QString &label, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};
