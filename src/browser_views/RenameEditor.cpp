#include "browser_views/RenameEditor.h"

#include "browser/FileBrowserManager.h"
#include "design/Appearance.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/TextStyle.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

namespace {
constexpr int ringWidth = 2;

// A field of its own over the row or tile, ringed in the accent: through
// a plain one, the selected row's colour would hide the field's selection
// and leave the text faint on it. The window's palette gives the field, its
// text and its selection, in the appearance shown.
class RenameField : public QLineEdit
{
public:
    explicit RenameField(QWidget *parent)
        : QLineEdit(parent)
    {
        setFrame(false);
        setTextMargins(ringWidth + 2, 0, ringWidth + 2, 0);
    }

    QSize sizeHint() const override { return QLineEdit::sizeHint() + QSize(0, 2 * ringWidth); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QLineEdit::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Painting::strokeInside(painter, rect(), 4, resolved(Palette::accent), ringWidth);
    }
};
} // namespace

RenameEditor::RenameEditor(QAbstractItemView *view, FileBrowserManager *browser,
                           std::function<QRect(const QModelIndex &)> nameRect, Qt::Alignment alignment)
    : QObject(view)
    , m_view(view)
    , m_browser(browser)
    , m_nameRect(std::move(nameRect))
    , m_alignment(alignment)
{
    connect(browser, &FileBrowserManager::renamingIDChanged, this, &RenameEditor::follow);
    connect(browser, &FileBrowserManager::visibleItemsChanged, this, [this] {
        dropStaleEdit();
        // Rows move under the editor; the view lays them out before painting.
        QTimer::singleShot(0, this, &RenameEditor::place);
    });
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, &RenameEditor::place);
    connect(view->horizontalScrollBar(), &QScrollBar::valueChanged, this, &RenameEditor::place);
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
}

bool RenameEditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_editor) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Escape) {
                cancel();
                return true;
            }
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                commit();
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // Another window or a popup taking the keyboard for a while is
            // not the user clicking away.
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                commit();
        }
        return false;
    }
    if (watched == m_view && event->type() == QEvent::Show)
        QTimer::singleShot(0, this, &RenameEditor::follow);
    if (watched == m_view->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        QTimer::singleShot(0, this, &RenameEditor::place);
    return false;
}

// A renamingID that names no visible row (hidden items switched off, the
// search ended, the item deleted elsewhere) would stop Return from starting
// any other rename: it is dropped.
void RenameEditor::dropStaleEdit()
{
    if (!m_browser)
        return;
    const std::optional<QUrl> id = m_browser->renamingID();
    if (id && m_browser->visibleRow(*id) < 0)
        m_browser->setRenamingID(std::nullopt);
}

void RenameEditor::follow()
{
    if (!m_browser)
        return;
    const std::optional<QUrl> id = m_browser->renamingID();
    if (m_editor && (!id || *id != m_item.url))
        close();
    if (!id || m_editor || !m_view->isVisible())
        return;
    const qsizetype row = m_browser->visibleRow(*id);
    if (row < 0) {
        m_browser->setRenamingID(std::nullopt);
        return;
    }
    m_item = m_browser->visibleItems().at(row);
    m_view->scrollTo(m_view->model()->index(int(row), 0));
    auto *editor = new RenameField(m_view->viewport());
    editor->setObjectName(QStringLiteral("renameField"));
    editor->setPlaceholderText(tr("Name"));
    editor->setText(m_item.name);
    editor->setAlignment(m_alignment);
    editor->setFont(TextStyles::font(TextStyle::callout));
    editor->setAccessibleName(tr("Name"));
    editor->installEventFilter(this);
    m_editor = editor;
    place();
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    editor->selectAll();
}

void RenameEditor::close()
{
    QLineEdit *editor = m_editor;
    m_editor = nullptr;
    if (!editor)
        return;
    editor->removeEventFilter(this);
    const bool hadFocus = editor->hasFocus();
    editor->hide();
    editor->deleteLater();
    if (hadFocus)
        m_view->setFocus(Qt::OtherFocusReason);
}

void RenameEditor::place()
{
    if (!m_editor || !m_browser)
        return;
    const qsizetype row = m_browser->visibleRow(m_item.url);
    if (row < 0)
        return;
    QRect rect = m_nameRect(m_view->model()->index(int(row), 0));
    const int height = m_editor->sizeHint().height();
    if (rect.height() < height)
        rect.setHeight(height);
    if (m_editor->geometry() != rect)
        m_editor->setGeometry(rect);
}

void RenameEditor::commit()
{
    if (!m_editor || !m_browser)
        return;
    const QString text = m_editor->text();
    m_browser->commitRename(m_item, text);
}

void RenameEditor::cancel()
{
    if (m_browser)
        m_browser->setRenamingID(std::nullopt);
}
