#pragma once

#include "AboutSettings.h"
#include "SettingsPage.h"

#include <QList>

class AboutCard;
class StyledLabel;

// The About page: the application's icon, name and version, and what it
// promises about privacy, encryption and help.
class AboutSettingsPage : public SettingsPage
{
    Q_OBJECT

public:
    explicit AboutSettingsPage(const AboutSettings::BundleVersion &version, QWidget *parent = nullptr);

    StyledLabel *versionLabel() const { return m_version; }
    QList<AboutCard *> cards() const { return m_cards; }

private:
    StyledLabel *m_version;
    QList<AboutCard *> m_cards;
};
