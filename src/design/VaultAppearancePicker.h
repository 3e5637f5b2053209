#pragma once

#include "model/VaultColor.h"

#include <QStringList>
#include <QWidget>

class ChoiceGroup;
class QAbstractButton;

// Picks a vault's colour (a row of nine swatches) and symbol (a grid of
// eighteen tiles in two rows of nine).
class VaultAppearancePicker : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY symbolChanged)

public:
    VaultAppearancePicker(const QString &symbol, VaultColor color, QWidget *parent = nullptr);

    static const QStringList &symbols();
    // A symbol's name in words, as it is read out (none for one not offered).
    static QString symbolName(const QString &symbol);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    VaultColor color() const { return m_color; }
    void setColor(VaultColor color);

    QList<QAbstractButton *> colorButtons() const { return m_colorButtons; }
    QList<QAbstractButton *> symbolButtons() const { return m_symbolButtons; }

signals:
    void symbolChanged(const QString &symbol);
    void colorChanged(VaultColor color);

private:
    void refresh();

    QString m_symbol;
    VaultColor m_color;
    QList<QAbstractButton *> m_colorButtons;
    QList<QAbstractButton *> m_symbolButtons;
    ChoiceGroup *m_colorGroup = nullptr;
    ChoiceGroup *m_symbolGroup = nullptr;
};
