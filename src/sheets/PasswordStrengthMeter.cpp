/*
 * Rates a password with passwordStrength and shows the level as a bar and a one-word rating, both
 * tinted in the level's colour. The rating also serves as the accessible description.
 */
#include "PasswordStrengthMeter.h"

#include "design/Meter.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "model/Localized.h"
#include "model/PasswordRules.h"

#include <QHBoxLayout>

PasswordStrengthMeter::PasswordStrengthMeter(QWidget *parent)
    : QWidget(parent)
    , m_meter(new Meter(0, Palette::alert))
    , m_rating(new StyledLabel(QString(), TextStyles::font(TextStyle::caption, QFont::Medium), Palette::alertText))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_meter->setMaximumWidth(160);
    m_meter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_rating->setFixedWidth(64);
    layout->addWidget(m_meter, 1);
    layout->addWidget(m_rating);
    // The width cap is the bar's 160, plus the spacing, plus the 64-point rating column: 160 + 10
    // + 64 = 234. sizeHint reports this width.
    setMaximumWidth(160 + layout->spacing() + 64);
    setAccessibleName(localized("Password strength"));
    // Starts in the empty state: no bar and no word.
    setPassword(QString());
}

QSize PasswordStrengthMeter::sizeHint() const
{
    return QSize(maximumWidth(), QWidget::sizeHint().height());
}

QString PasswordStrengthMeter::ratingText(int level)
{
    switch (level) {
    case 1: return localized("Weak");
    case 2: return localized("Fair");
    case 3: return localized("Good");
    case 4: return localized("Strong");
    default: return localized("Too short");
    }
}

double PasswordStrengthMeter::fraction(const QString &password, int level)
{
    if (password.isEmpty())
        return 0;
    // Each level fills a quarter, so level 2 gives 0.5 and level 4 gives 1.0. A non-empty password
    // at level 0 would give 0, so the 0.08 floor keeps a sliver visible.
    return std::max(level * 0.25, 0.08);
}

void PasswordStrengthMeter::setPassword(const QString &password)
{
    const int level = passwordStrength(password);
    const AppearanceColor color = Palette::strengthColor(level);
    // An empty password shows no word at all, not "Too short".
    const QString rating = password.isEmpty() ? QString() : ratingText(level);
    m_meter->setFraction(fraction(password, level));
    m_meter->setTint(color);
    m_rating->setText(rating);
    m_rating->setColor(Palette::textColor(color));
    setAccessibleDescription(rating);
}
