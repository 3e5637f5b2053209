/*
 * Lays out the About page as blocks of its SettingsPage. First comes a header with the window
 * icon, the application name and the version, then three AboutCards for privacy, encryption and
 * support, in that order. The version comes from the BundleVersion passed in, not from the build,
 * so the page shows whatever the caller gives it. The labels and cards are kept as members so that
 * versionLabel() and cards() can return them.
 */
#include "AboutSettingsPage.h"

#include "AboutCard.h"

#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "model/Localized.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

AboutSettingsPage::AboutSettingsPage(const AboutSettings::BundleVersion &version, QWidget *parent)
    : SettingsPage(parent)
{
    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    // A small bottom margin separates the header from the first card.
    row->setContentsMargins(0, 0, 0, 4);
    row->setSpacing(16);
    // The running application's icon; an unnamed picture, which screen
    // readers pass over (the name follows as text).
    auto *icon = new QLabel;
    icon->setFixedSize(64, 64);
    // The pixmap is requested at the widget's device pixel ratio, so the 64-pixel icon stays sharp
    // on high-density screens.
    icon->setPixmap(QGuiApplication::windowIcon().pixmap(QSize(64, 64), devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto *names = new QVBoxLayout;
    names->setSpacing(4);
    // The name is the same in every language.
    names->addWidget(new StyledLabel(QStringLiteral("Ostrim Vault"), TextStyles::systemFont(26, QFont::Bold, -0.5), Palette::ink));
    // For example "Version 1.0 (1)". It is selectable with the mouse so that it can be copied.
    m_version = new StyledLabel(localized("Version %1").arg(AboutSettings::versionText(version)),
                                TextStyles::font(TextStyle::callout), Palette::inkSecondary);
    m_version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(m_version);
    row->addLayout(names, 1);
    addBlock(header);

    // Kept in the order shown, which is also the order cards() returns them.
    m_cards = {
        new AboutCard(QStringLiteral("hand.raised.fill"), Palette::accent, localized("Privacy"),
                      localized("Ostrim Vault works entirely on this computer. It has no accounts, no cloud service, no "
                                "analytics, and makes no network connections.") +
                          QLatin1Char(' ') +
                          localized("It stores only the list of your vaults and their settings, never your files, their "
                                    "names or your passwords; a password you save for fingerprint unlock is kept by "
                                    "your keyring.")),
        new AboutCard(QStringLiteral("lock.shield.fill"), Palette::info, localized("Encryption"),
                      localized("Each vault is a standard Linux encrypted disk image (LUKS1, ext4, AES-256). You can "
                                "open it without Ostrim Vault: attach the .asif file in GNOME Disks and unlock it with "
                                "the password, or open it with cryptsetup and mount its ext4 volume. While a vault is "
                                "unlocked, other apps running as you can read its files.")),
        new AboutCard(QStringLiteral("questionmark.circle.fill"), Palette::alert, localized("Support"),
                      localized("See the README that came with Ostrim Vault for help, known limitations, and the "
                                "security model.")),
    };
    // Added after the header, so the blocks appear as header, Privacy, Encryption, Support.
    for (AboutCard *card : std::as_const(m_cards))
        addBlock(card);
}
