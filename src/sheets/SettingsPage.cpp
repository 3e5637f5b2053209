#include "SettingsPage.h"

#include "design/Appearance.h"
#include "design/Palette.h"

#include <QPainter>
#include <QVBoxLayout>

SettingsPage::SettingsPage(QWidget *parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(margin, margin, margin, margin);
    m_layout->setSpacing(spacing);
    // Extra height goes below the blocks. (Aligning the layout to the top
    // instead would hold it to its width-blind size hint, cutting wrapped text.)
    m_layout->addStretch(1);
}

void SettingsPage::addBlock(QWidget *block)
{
    m_layout->insertWidget(m_layout->count() - 1, block);
}

void SettingsPage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), resolved(Palette::canvas));
}
