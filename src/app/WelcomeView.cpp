/*
 * Builds the welcome screen: an ambient backdrop and a scroll area stacked in one grid cell, with
 * a width-capped column centred in the scroll area. The column holds the hero title, the create
 * and open buttons, three fact cards, a four-step strip and, only in a sandboxed build, a warning
 * line. The buttons only re-emit `createRequested` and `openRequested`; Return or Enter in the
 * window clicks create. The hero title is rich text with its colours baked into the markup, so
 * `updateTitle` rebuilds it on each appearance change.
 */
#include "WelcomeView.h"

#include "design/AmbientBackdrop.h"
#include "design/Appearance.h"
#include "design/Card.h"
#include "design/Eyebrow.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {
// A symbol on a filled shape: the fact cards' rounded squares and the steps'
// discs (with an optional ring).
class Badge : public QWidget
{
public:
    // Fixed square of `side`; callers set the public fields after construction, before the first
    // paint.
    Badge(QString symbol, int side, qreal symbolSize, QWidget *parent)
        : QWidget(parent)
        , m_symbol(std::move(symbol))
        , m_symbolSize(symbolSize)
    {
        setFixedSize(side, side);
    }
    AppearanceColor fill = Palette::surface;
    qreal fillOpacity = 1.0;
    std::optional<AppearanceColor> ring;
    AppearanceColor symbolColor = Palette::accent;
    // None: a disc.
    std::optional<qreal> cornerRadius;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = rect();
        // With a corner radius the shape is a rounded square; without one a capsule, which on
        // square bounds is a disc.
        const QPainterPath shape = cornerRadius ? Painting::roundedRect(bounds, *cornerRadius) : Painting::capsule(bounds);
        // The fill's opacity is separate from the symbol's, so at 0.12 a fact card gets a faint
        // tint under a full-strength symbol of the same colour.
        Painting::fill(painter, shape, resolved(fill, fillOpacity));
        if (ring)
            Painting::strokeCapsuleInside(painter, bounds, resolved(*ring));
        // The symbol's side is derived from the font size given at construction.
        Symbols::paint(painter, bounds, m_symbol, resolved(symbolColor), Symbols::sideForFontSize(m_symbolSize));
    }

private:
    QString m_symbol;
    qreal m_symbolSize;
};

class Line : public QWidget
{
public:
    // One pixel high and expanding sideways; the step strip uses it to join one badge to the next.
    explicit Line(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), resolved(Palette::hairline)); }
};

QWidget *factCard(const QString &symbol, const AppearanceColor &tint, const QString &title, const QString &detail,
                  QWidget *parent)
{
    auto *card = new Card(16, 16, parent);
    card->setObjectName(QStringLiteral("factCard"));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QVBoxLayout *layout = card->contentLayout();
    layout->setSpacing(10);
    // A 32 px rounded square (corner 8) with a 15-point symbol, tinted at 12% behind a symbol in
    // the same tint.
    auto *badge = new Badge(symbol, 32, 15, card);
    badge->fill = tint;
    badge->fillOpacity = 0.12;
    badge->symbolColor = tint;
    badge->cornerRadius = 8;
    layout->addWidget(badge, 0, Qt::AlignLeft);
    // In a narrow column the title wraps rather than widening the row.
    auto *heading = new StyledLabel(title, TextStyles::font(TextStyle::headline), Palette::ink, card);
    heading->setWraps(true);
    layout->addWidget(heading);
    auto *text = new StyledLabel(detail, TextStyles::font(TextStyle::callout), Palette::inkSecondary, card);
    text->setWraps(true);
    layout->addWidget(text);
    // Extra height goes below the text, so cards of unequal text keep their badges and titles
    // level.
    layout->addStretch(1);
    // A screen reader reads the card as one element: title, a full stop, then the detail.
    card->setAccessibleName(title + QStringLiteral(". ") + detail);
    return card;
}

struct Step {
    QString symbol;
    QString title;
    QString detail;
};

QWidget *howItWorks(const QList<Step> &steps, QWidget *parent)
{
    auto *block = new QWidget(parent);
    block->setObjectName(QStringLiteral("howItWorks"));
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(14);
    auto *heading = new StyledLabel(localized("How it works"), TextStyles::systemFont(11, QFont::DemiBold, 0.8),
                                    Palette::inkSecondary, block);
    heading->setUppercase(true);
    layout->addWidget(heading);
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    // Each step is a column with stretch 1, so all columns share the width equally.
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        auto *column = new QWidget(block);
        column->setObjectName(QStringLiteral("step"));
        auto *stack = new QVBoxLayout(column);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        auto *marker = new QHBoxLayout;
        marker->setSpacing(0);
        auto *badge = new Badge(step.symbol, 26, 11, column);
        // The first step is filled with accent and a white symbol; the rest are surface discs with
        // a hairline ring and an accent symbol.
        const bool first = i == 0;
        badge->fill = first ? Palette::accent : Palette::surface;
        if (!first)
            badge->ring = Palette::hairline;
        badge->symbolColor = first ? Palette::white : Palette::accent;
        marker->addWidget(badge);
        // Every step but the last gets a connector that stretches between 8 px gaps toward the
        // next badge; four steps give three connectors, and the last badge is held left by a
        // stretch.
        if (i < steps.size() - 1) {
            marker->addSpacing(8);
            auto *connector = new Line(column);
            connector->setObjectName(QStringLiteral("connector"));
            marker->addWidget(connector, 1);
            marker->addSpacing(8);
        } else {
            marker->addStretch(1);
        }
        stack->addLayout(marker);
        stack->addWidget(new StyledLabel(step.title, TextStyles::font(TextStyle::callout, QFont::DemiBold), Palette::ink,
                                         column));
        auto *detail = new StyledLabel(step.detail, TextStyles::font(TextStyle::caption), Palette::inkSecondary, column);
        detail->setWraps(true);
        // The right margin keeps a step's wrapped detail 14 px away from the next column.
        detail->setContentsMargins(0, 0, 14, 0);
        stack->addWidget(detail);
        stack->addStretch(1);
        // Numbered from one, so the second step reads "Step 2: ", its title, a full stop and its
        // detail.
        column->setAccessibleName(localized("Step %1: %2. %3").arg(i + 1).arg(step.title, step.detail));
        row->addWidget(column, 1);
    }
    layout->addLayout(row);
    return block;
}
} // namespace

WelcomeView::WelcomeView(bool sandboxed, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("welcome"));
    auto *stack = new QGridLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    // Shares cell 0,0 with the scroll area, which is added after it and so lies above.
    auto *backdrop = new AmbientBackdrop(Palette::accent, QPointF(0.85, 0.1), QPointF(1, 0), 420, this);
    stack->addWidget(backdrop, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    // Neither the scroll area nor its viewport paints a background, so the backdrop shows through.
    scroll->viewport()->setAutoFillBackground(false);
    // Tab goes from button to button and the view scrolls to the one with
    // the focus; the view itself is no stop (a screen reader would find an
    // unnamed pane there).
    scroll->setFocusPolicy(Qt::NoFocus);
    stack->addWidget(scroll, 0, 0);

    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    // The column takes the width up to its limit, centred in what is left,
    // and is centred vertically while it is shorter than the view.
    auto *vertical = new QVBoxLayout(content);
    vertical->setContentsMargins(0, 0, 0, 0);
    auto *centring = new QHBoxLayout;
    m_column = new QWidget(content);
    m_column->setObjectName(QStringLiteral("welcomeColumn"));
    // 700 plus the two 48 px side margins set below: 796 px in all, so the content itself is at
    // most 700 wide.
    m_column->setMaximumWidth(700 + 2 * 48);
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centring->addStretch(1);
    // Stretch 1000 against 1 on each side makes the column take nearly all the width until it
    // reaches its maximum, after which the two side stretches share the rest equally.
    centring->addWidget(m_column, 1000);
    centring->addStretch(1);
    // With a resizable widget the content fills the viewport, and these stretches centre the
    // column vertically until it is taller, when the area scrolls.
    vertical->addStretch(1);
    vertical->addLayout(centring);
    vertical->addStretch(1);
    scroll->setWidget(content);

    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(48, 40, 48, 40);
    column->setSpacing(28);

    // The hero.
    auto *hero = new QVBoxLayout;
    hero->setSpacing(14);
    hero->addWidget(new Eyebrow(localized("Welcome to Ostrim Vault"), m_column));
    m_title = new QLabel(m_column);
    m_title->setObjectName(QStringLiteral("heroTitle"));
    m_title->setTextFormat(Qt::RichText);
    m_title->setWordWrap(true);
    // A 46-point bold face with tightened letter spacing.
    m_title->setFont(TextStyles::systemFont(46, QFont::Bold, -1.2));
    hero->addWidget(m_title);
    auto *lede = new QVBoxLayout;
    lede->setSpacing(4);
    auto *native = new StyledLabel(localized("A simple, native encrypted file vault for Linux."),
                                   TextStyles::font(TextStyle::title3, QFont::Medium), Palette::ink, m_column);
    auto *privacy = new StyledLabel(
        localized("Private by design. Your files stay on your computer, and only you have the password."),
        TextStyles::font(TextStyle::title3, QFont::Normal), Palette::inkSecondary, m_column);
    // Both lede lines wrap instead of widening the column.
    for (StyledLabel *label : {native, privacy}) {
        label->setWraps(true);
        lede->addWidget(label);
    }
    hero->addLayout(lede);
    column->addLayout(hero);

    // The two ways to a first vault.
    auto *actions = new QHBoxLayout;
    actions->setSpacing(12);
    m_create = new PrimaryButton(localized("Create New Vault"), m_column);
    m_create->setSymbol(QStringLiteral("plus"));
    m_create->setTint(Palette::accent);
    m_create->setDefault(true);
    m_open = new SecondaryButton(localized("Open Existing Vault"), m_column);
    m_open->setSymbol(QStringLiteral("folder"));
    actions->addWidget(m_create);
    actions->addWidget(m_open);
    actions->addStretch(1);
    column->addLayout(actions);

    // The facts.
    auto *facts = new QHBoxLayout;
    facts->setSpacing(14);
    // Three cards with stretch 1 each share the row's width equally.
    facts->addWidget(factCard(QStringLiteral("lock.shield"), Palette::accent, localized("AES-256 encryption"),
                              localized("Each vault is a standard LUKS-encrypted disk image."), m_column), 1);
    facts->addWidget(factCard(QStringLiteral("externaldrive"), Palette::info, localized("Opens without Ostrim Vault"),
                              localized("Attach the image in GNOME Disks and unlock it with the password."), m_column),
                     1);
    facts->addWidget(factCard(QStringLiteral("wifi.slash"), Palette::alert, localized("Nothing leaves your computer"),
                              localized("No accounts, no cloud, no analytics."), m_column), 1);
    column->addLayout(facts);

    column->addWidget(howItWorks(
        {
            {QStringLiteral("plus"), localized("Create"), localized("Pick a name, password and size.")},
            {QStringLiteral("lock.open"), localized("Unlock"), localized("Enter the password or use your fingerprint.")},
            {QStringLiteral("arrow.down.doc"), localized("Add files"), localized("Drag them in. Originals stay put.")},
            {QStringLiteral("lock"), localized("Lock"), localized("The vault closes and can’t be read until you unlock it.")},
        },
        m_column));

    // The warning is built only when `sandboxed` is true.
    if (sandboxed) {
        m_sandboxWarning = new QWidget(m_column);
        m_sandboxWarning->setObjectName(QStringLiteral("sandboxWarning"));
        auto *line = new QHBoxLayout(m_sandboxWarning);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        // Aligned to the top so the icon stays beside the first line when the text wraps.
        line->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle"),
                                       TextStyles::pixelSize(TextStyle::callout), Palette::alert, m_sandboxWarning),
                        0, Qt::AlignTop);
        auto *text = new StyledLabel(
            localized("This build runs in a Flatpak sandbox, which doesn’t allow the FUSE mounts that vaults need."),
            TextStyles::font(TextStyle::callout), Palette::alertText, m_sandboxWarning);
        text->setWraps(true);
        line->addWidget(text, 1);
        column->addWidget(m_sandboxWarning);
    }

    // The view acts on neither button itself; it only passes the clicks on as signals.
    connect(m_create, &QAbstractButton::clicked, this, &WelcomeView::createRequested);
    connect(m_open, &QAbstractButton::clicked, this, &WelcomeView::openRequested);
    // The create button is the window's default: Return anywhere in the
    // window presses it while this screen is shown.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // One shortcut each for Return and the keypad's Enter, both in window context.
        auto *shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, m_create, &QAbstractButton::click);
    }
    // Rebuilds the title so its baked-in colours match the new appearance.
    connect(&Appearance::shared(), &Appearance::changed, this, &WelcomeView::updateTitle);
    updateTitle();
}

void WelcomeView::updateTitle()
{
    // The inner phrase is escaped before it is wrapped in its span, so only the translated text is
    // escaped, never the markup.
    const QString vault = QStringLiteral("<span style=\"color:%1\">%2</span>")
                              .arg(resolved(Palette::accentText).name(), localized("Your vault.").toHtmlEscaped());
    // The outer sentence is escaped first and `arg` inserts the inner span afterwards; in the
    // other order the inner span's markup would show as text.
    m_title->setText(QStringLiteral("<span style=\"color:%1\">%2</span>")
                         .arg(resolved(Palette::ink).name(), localized("Your files. %1").toHtmlEscaped().arg(vault)));
}
