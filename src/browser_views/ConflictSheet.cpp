/*
 * Builds the conflict sheet: a header with the name, an "Apply to all" box, and four buttons
 * mapped to their answers in m_buttons. Every way out goes through answer(), which reports at most
 * once, and only while the browser's pending prompt still has this sheet's id. withdraw() marks
 * the sheet as answered first, so closing it then sends nothing.
 */
#include "browser_views/ConflictSheet.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/ShownFileName.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"
#include "design/TextStyle.h"
#include "design/Appearance.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

ConflictSheet::ConflictSheet(FileBrowserManager *browser, QUuid promptId, const QString &name, QWidget *parent)
    : QDialog(parent)
    , m_browser(browser)
    , m_promptId(promptId)
{
    // Window-modal, so only the window under the sheet is blocked, not the rest of the
    // application.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr("Name Conflict"));
    setFixedWidth(sheetWidth);
    connect(&Appearance::shared(), &Appearance::changed, this, qOverload<>(&QWidget::update));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    header->setAlignment(Qt::AlignTop);
    auto *badge = new SymbolTile(QStringLiteral("doc.on.doc"), Palette::alert, Palette::alertSoft, 40, this);
    header->addWidget(badge, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    const QFont titleFont = TextStyles::font(TextStyle::headline);
    constexpr int badgeSide = 40;
    // The title's room is the sheet's width less both margins, the badge and the header spacing:
    // 480 − 44 − 40 − 14 = 382 points.
    auto *title = new StyledLabel(this->title(name, titleFont, sheetWidth - 2 * 22 - badgeSide - 14), titleFont,
                                  Palette::ink, this);
    title->setObjectName(QStringLiteral("title"));
    const QString fullTitle = tr("“%1” already exists").arg(isolatedFileName(name));
    title->setAccessibleName(fullTitle);
    // The tooltip carries the full name only when title() had to cut it.
    if (title->text() != fullTitle)
        title->setToolTip(fullTitle);
    auto *message = new StyledLabel(tr("An item with this name is already in this location. What would you like to do?"),
                                    TextStyles::font(TextStyle::callout), Palette::inkSecondary, this);
    message->setWraps(true);
    texts->addWidget(title);
    texts->addWidget(message);
    header->addLayout(texts, 1);
    layout->addLayout(header);

    m_applyToAll = new QCheckBox(tr("Apply to all"), this);
    layout->addWidget(m_applyToAll);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto *cancelButton = new SecondaryButton(tr("Cancel"), this);
    auto *skip = new SecondaryButton(tr("Skip"), this);
    auto *replace = new SecondaryButton(tr("Replace"), this);
    auto *keepBoth = new PrimaryButton(tr("Keep Both"), this);
    keepBoth->setTint(Palette::accent);
    // Keep Both is the default button. The others are not auto-default, so Return answers Keep
    // Both even while another button has focus.
    keepBoth->setDefault(true);
    keepBoth->setAutoDefault(true);
    for (QPushButton *other : {static_cast<QPushButton *>(cancelButton), static_cast<QPushButton *>(skip),
                               static_cast<QPushButton *>(replace)})
        other->setAutoDefault(false);
    buttons->addWidget(cancelButton);
    buttons->addStretch(1);
    buttons->addWidget(skip);
    buttons->addWidget(replace);
    buttons->addWidget(keepBoth);
    layout->addLayout(buttons);
    // Lets button() find the widget for each answer.
    m_buttons = {{ConflictResolution::cancel, cancelButton},
                 {ConflictResolution::skip, skip},
                 {ConflictResolution::replace, replace},
                 {ConflictResolution::keepBoth, keepBoth}};

    connect(cancelButton, &QPushButton::clicked, this, &ConflictSheet::cancel);
    connect(skip, &QPushButton::clicked, this, [this] { resolve(ConflictResolution::skip); });
    connect(replace, &QPushButton::clicked, this, [this] { resolve(ConflictResolution::replace); });
    connect(keepBoth, &QPushButton::clicked, this, [this] { resolve(ConflictResolution::keepBoth); });
    // Escape, the close button or anything else that ends the sheet without
    // an answer stops the transfer rather than leaving it waiting.
    connect(this, &QDialog::finished, this, [this] {
        // finished also follows resolve() and cancel(), which have already answered. So only a
        // close without an answer sends Cancel for the whole transfer.
        if (!m_answered)
            answer(ConflictResolution::cancel, true);
    });
}

QString ConflictSheet::title(const QString &name, const QFont &font, int width)
{
    const QFontMetrics metrics(font);
    const QString pattern = tr("“%1” already exists");
    // The room is the width left after the pattern with an empty name, which is the quotes and the
    // words. If that is negative it is clamped to 0, which leaves only an ellipsis.
    const int room = width - metrics.horizontalAdvance(pattern.arg(QString()));
    return pattern.arg(isolatedFileName(metrics.elidedText(shownFileName(name), Qt::ElideRight, std::max(room, 0))));
}

void ConflictSheet::paintEvent(QPaintEvent *)
{
    // resolved() gives the palette colour for the current appearance. The repaint on an appearance
    // change comes from the connection in the constructor.
    QPainter(this).fillRect(rect(), resolved(Palette::surface));
}

QAbstractButton *ConflictSheet::button(ConflictResolution resolution) const
{
    return m_buttons.value(resolution);
}

void ConflictSheet::resolve(ConflictResolution resolution)
{
    // The answer is sent before accept(), because accept() emits finished. Its handler would
    // otherwise send Cancel.
    answer(resolution, m_applyToAll->isChecked());
    accept();
}

void ConflictSheet::cancel()
{
    // Cancel always applies to all, which stops the whole transfer.
    answer(ConflictResolution::cancel, true);
    reject();
}

void ConflictSheet::withdraw()
{
    // Set before reject(), so the finished handler sends no Cancel for a question the browser
    // already dropped.
    m_answered = true;
    reject();
}

void ConflictSheet::answer(ConflictResolution resolution, bool applyToAll)
{
    if (m_answered)
        return;
    m_answered = true;
    // A sheet whose prompt was replaced or withdrawn in the meantime answers nothing, so it can
    // never answer the next prompt.
    if (m_browser && m_browser->conflict() && m_browser->conflict()->id == m_promptId)
        m_browser->resolveConflict({resolution, applyToAll});
}
