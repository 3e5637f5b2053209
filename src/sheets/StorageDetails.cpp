/*
 * Stacks four setting rows, each with a right-aligned figure label at its trailing end, and fills
 * all four from one StorageFigures value in setFigures.
 */
#include "StorageDetails.h"

#include "design/Palette.h"
#include "design/SettingRow.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QVBoxLayout>

namespace {
StyledLabel *figureLabel()
{
    // Each call makes a new label, empty until setFigures fills it.
    auto *label = new StyledLabel(QString(), TextStyles::font(TextStyle::callout), Palette::inkSecondary);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}
} // namespace

StorageDetails::StorageDetails(QWidget *parent)
    : QWidget(parent)
    , m_maximum(figureLabel())
    , m_used(figureLabel())
    , m_available(figureLabel())
    , m_imageSize(figureLabel())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Only the first row passes false for its divider; the other three pass true.
    layout->addWidget(new SettingRow(localized("Maximum size"), QString(), QStringLiteral("externaldrive"), false, m_maximum));
    layout->addWidget(new SettingRow(localized("Used"), QString(), QStringLiteral("chart.bar"), true, m_used));
    layout->addWidget(new SettingRow(localized("Available"), QString(), QStringLiteral("circle.dashed"), true, m_available));
    layout->addWidget(new SettingRow(localized("Image size on disk"), QString(), QStringLiteral("doc"), true, m_imageSize));
}

void StorageDetails::setFigures(const StorageFigures &figures)
{
    // Texts are set exactly as given; formatting and fallbacks are done by StorageFigures::of.
    m_maximum->setText(figures.maximumSize);
    m_used->setText(figures.used);
    m_available->setText(figures.available);
    m_imageSize->setText(figures.imageSize);
}
