/*
 * Fills the overlay with a single card that holds a spinner, a "Locking…" title and a line saying
 * what is happening, stacked and centred. The card and the spinner are exposed so callers can
 * place and style them.
 */
#include "LockingOverlay.h"

#include "design/BusyIndicator.h"
#include "design/Card.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QVBoxLayout>

LockingOverlay::LockingOverlay(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("lockingOverlay"));
    auto *layout = new QVBoxLayout(this);
    // No margins, so the card is all there is of the overlay.
    layout->setContentsMargins(0, 0, 0, 0);
    m_card = new Card(0, 18, this);
    QVBoxLayout *content = m_card->contentLayout();
    content->setContentsMargins(28, 22, 28, 22);
    content->setSpacing(10);
    m_spinner = new BusyIndicator(16, m_card);
    m_spinner->setColor(Palette::inkSecondary);
    // Each item is centred at its own width instead of being stretched across the card.
    content->addWidget(m_spinner, 0, Qt::AlignHCenter);
    auto *title = new StyledLabel(localized("Locking…"), TextStyles::font(TextStyle::headline), Palette::ink, m_card);
    title->setAlignment(Qt::AlignHCenter);
    content->addWidget(title, 0, Qt::AlignHCenter);
    auto *detail = new StyledLabel(localized("Closing files and detaching the disk image"),
                                   TextStyles::font(TextStyle::caption), Palette::inkSecondary, m_card);
    detail->setAlignment(Qt::AlignHCenter);
    content->addWidget(detail, 0, Qt::AlignHCenter);
    layout->addWidget(m_card);
}
