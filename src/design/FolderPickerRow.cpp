/*
 * Builds a settings row whose trailing part holds a path label and a Choose… button, placed inside
 * a SettingRow. The button runs choose, which starts a coroutine that awaits the FolderChooser; if
 * the row still exists and a folder came back, it calls setUrl and emits folderChosen. setUrl and
 * every resize of the label go through showPath. showPath stores the home-abbreviated path for the
 * label's size hint and sets the label's middle-elided text, tooltip and accessible name.
 */
#include "FolderPickerRow.h"

#include "FolderChooser.h"
#include "HomePath.h"
#include "Palette.h"
#include "SecondaryButton.h"
#include "SettingRow.h"
#include "StyledLabel.h"

#include "model/Localized.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>

namespace {
// Asks for the room of the whole path and shows what fits, shortened in the
// middle.
class PathLabel : public StyledLabel
{
public:
    PathLabel()
        : StyledLabel({}, TextStyles::font(TextStyle::callout), Palette::inkSecondary)
    {
    }
    QString fullPath;
    // The width comes from the whole unelided path rather than the shown text, so a layout with
    // spare room can give the label enough to show all of it.
    QSize sizeHint() const override
    {
        return QSize(fontMetrics().horizontalAdvance(fullPath) + 2, StyledLabel::sizeHint().height());
    }
    // Only 40 wide at least, so the layout may squeeze the label far below the path's width;
    // showPath then elides the path to whatever width the label gets.
    QSize minimumSizeHint() const override { return QSize(40, StyledLabel::sizeHint().height()); }
};
} // namespace

FolderPickerRow::FolderPickerRow(const QString &title, const QUrl &url, bool divider, FolderChooser &chooser, QWidget *parent)
    : QWidget(parent)
    , m_url(url)
    , m_chooser(chooser)
    , m_path(new PathLabel)
    , m_button(new SecondaryButton(localized("Choose…")))
{
    m_button->setCompact(true);
    auto *trailing = new QWidget;
    auto *row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_path->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(m_path, 1);
    row->addWidget(m_button);
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingRow(title, {}, QStringLiteral("folder"), divider, trailing));
    // Each resize of the label is caught in eventFilter and re-elides the text to the new width.
    m_path->installEventFilter(this);
    connect(m_button, &QPushButton::clicked, this, &FolderPickerRow::choose);
    showPath();
}

void FolderPickerRow::setUrl(const QUrl &url)
{
    // An unchanged URL neither redraws nor emits urlChanged, while choose still emits folderChosen
    // for it.
    if (url == m_url)
        return;
    m_url = url;
    showPath();
    emit urlChanged(url);
}

QString FolderPickerRow::shownPath() const
{
    return abbreviatingHome(m_url.toLocalFile());
}

void FolderPickerRow::choose()
{
    // Started here, answered later: the row may be gone by then.
    [](QPointer<FolderPickerRow> self, FolderChooser &chooser, std::optional<QUrl> start) -> QCoro::Task<void> {
        const std::optional<QUrl> chosen = co_await chooser.chooseFolder(start, localized("Choose"));
        // self is a QPointer, so a row destroyed while the dialog was open reads as null and is
        // left alone; a cancelled dialog gives nullopt.
        if (self && chosen) {
            self->setUrl(*chosen);
            emit self->folderChosen(*chosen);
        }
    }(this, m_chooser, m_url.isEmpty() ? std::nullopt : std::optional<QUrl>(m_url));
}

bool FolderPickerRow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_path && event->type() == QEvent::Resize)
        showPath();
    return QWidget::eventFilter(watched, event);
}

void FolderPickerRow::showPath()
{
    // One line, shortened in the middle so both ends stay readable.
    const QString path = shownPath();
    // The cast holds because m_path is the PathLabel made in the constructor; fullPath feeds its
    // sizeHint, and updateGeometry makes the layout ask for that hint again.
    static_cast<PathLabel *>(m_path)->fullPath = path;
    m_path->updateGeometry();
    // Elides to the label's current width; each later resize runs this again with the new width.
    m_path->setText(m_path->fontMetrics().elidedText(path, Qt::ElideMiddle, std::max(0, m_path->width())));
    m_path->setToolTip(path);
    m_path->setAccessibleName(path);
}
