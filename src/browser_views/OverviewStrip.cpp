/*
 * Builds a row of four stat cards and keeps them in step with the vault and the browser. The
 * constructor makes the cards and their footers in a fixed order. It then connects the vault's
 * storage and record signals and the browser's directory signal to refresh. refresh recomputes
 * OverviewFigures and writes every card in one pass, addressing cards by index.
 */
#include "browser_views/OverviewStrip.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/OverviewFigures.h"
#include "browser_views/StatCard.h"
#include "design/ByteCountFormat.h"
#include "design/Meter.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "vaults/VaultController.h"

#include <QHBoxLayout>

OverviewStrip::OverviewStrip(VaultController *vault, FileBrowserManager *browser, QWidget *parent)
    : QWidget(parent)
    , m_vault(vault)
    , m_browser(browser)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    // Cards are created in this order and refresh writes to them by index: 0 is the folder
    // contents, 1 used, 2 available and 3 the image size.
    for (const QString &label : {tr("In this folder"), tr("Used"), tr("Available"), tr("Image on disk")}) {
        auto *card = new StatCard(label, this);
        m_cards.append(card);
        layout->addWidget(card, 1);
    }
    const QFont caption = TextStyles::font(TextStyle::caption);
    m_countFooter = new StyledLabel(QString(), caption, Palette::inkSecondary, this);
    m_cards[0]->setFooter(m_countFooter);
    // The meter starts empty and in the info tint. refresh sets its fraction and switches the tint
    // to alert above nine tenths.
    m_meter = new Meter(0, Palette::info, this);
    m_cards[1]->setFooter(m_meter, 4);
    m_capacityFooter = new StyledLabel(QString(), caption, Palette::inkSecondary, this);
    m_cards[2]->setFooter(m_capacityFooter);
    m_cards[3]->setFooter(new StyledLabel(tr("Grows as you add files"), caption, Palette::inkSecondary, this));
    // The volume is made without discards, so the image never gives space back.
    m_cards[3]->setToolTip(tr("The space the encrypted disk image file actually occupies. It doesn’t shrink when you "
                              "delete files."));

    connect(vault, &VaultController::storageChanged, this, &OverviewStrip::refresh);
    connect(vault, &VaultController::recordChanged, this, &OverviewStrip::refresh);
    connect(browser, &FileBrowserManager::directoryItemsChanged, this, &OverviewStrip::refresh);
    // The cards are filled once now, so they do not stay empty until the first signal arrives.
    refresh();
}

void OverviewStrip::refresh()
{
    // The vault and browser are held by QPointer, so once either is destroyed, refresh leaves the
    // cards as they were instead of dereferencing it.
    if (!m_vault || !m_browser)
        return;
    const OverviewFigures figures =
        OverviewFigures::from(m_vault->storage(), m_vault->record().capacityBytes, m_browser->directoryItems());
    m_cards[0]->setValue(QString::number(figures.total()), figures.itemUnit());
    m_countFooter->setText(figures.countFooter());

    // The formatted byte count is split so the card can show the number and its unit apart. The
    // capacity footer below uses the whole text.
    const auto [used, usedUnit] = OverviewFigures::split(formatByteCount(figures.used));
    m_cards[1]->setValue(used, usedUnit);
    // Above 0.9 the tag and the meter both switch to the alert colour, e.g. at 95 GB used of 100
    // GB.
    m_cards[1]->setTag(figures.usedTag(), figures.isNearlyFull() ? Palette::alert : Palette::accent);
    m_meter->setFraction(figures.fraction);
    m_meter->setTint(figures.isNearlyFull() ? Palette::alert : Palette::info);

    const auto [available, availableUnit] = OverviewFigures::split(formatByteCount(figures.available));
    m_cards[2]->setValue(available, availableUnit);
    m_capacityFooter->setText(tr("of %1 maximum").arg(formatByteCount(figures.capacity)));

    const auto [image, imageUnit] = OverviewFigures::split(formatByteCount(figures.image));
    m_cards[3]->setValue(image, imageUnit);
    // Accessible names are rebuilt last, after every value and footer of this pass has been set.
    for (StatCard *card : std::as_const(m_cards))
        card->updateAccessibleName();
}
