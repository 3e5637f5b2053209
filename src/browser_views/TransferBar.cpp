/*
 * Shows one row per running operation that has a title, rebuilt from scratch each time the
 * browser's operations change. Each row's meter follows its operation's progress, and its button
 * cancels both the progress and any task. rowsChanged follows every rebuild, after m_rows is
 * recounted.
 */
#include "browser_views/TransferBar.h"

#include "browser/FileBrowserManager.h"
#include "browser/FileOperation.h"
#include "design/Appearance.h"
#include "design/IconButton.h"
#include "design/Meter.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

TransferBar::TransferBar(FileBrowserManager *browser, QWidget *parent)
    : QWidget(parent)
    , m_browser(browser)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(14, 10, 14, 10);
    m_layout->setSpacing(8);
    connect(browser, &FileBrowserManager::operationsChanged, this, &TransferBar::rebuild);
    rebuild();
}

void TransferBar::cancel(FileOperation *operation)
{
    operation->progress()->cancel();
    if (operation->task())
        operation->task()->cancel();
}

void TransferBar::rebuild()
{
    // Empties the layout from the front; widgets go through deleteLater, so they are freed once
    // control returns to the event loop, while the layout items are deleted now.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    m_rows = 0;
    if (m_browser) {
        for (FileOperation *operation : m_browser->operations()) {
            if (operation->title().isEmpty())
                continue;
            auto *row = new QWidget(this);
            row->setObjectName(QStringLiteral("transferRow"));
            auto *layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(12);
            layout->addWidget(new SymbolView(QStringLiteral("arrow.down.circle.fill"), 13, Palette::info, row));
            layout->addWidget(new StyledLabel(operation->title(), TextStyles::font(TextStyle::callout), Palette::ink, row));
            auto *meter = new Meter(operation->progress()->fractionCompleted(), Palette::info, row);
            layout->addWidget(meter, 1);
            // The meter is the connection's context, so the connection ends with the row; the weak
            // pointer neither keeps the progress alive nor reads it after it is gone.
            connect(operation->progress().get(), &OperationProgress::changed, meter,
                    [meter, progress = std::weak_ptr(operation->progress())] {
                        if (auto alive = progress.lock())
                            meter->setFraction(alive->fractionCompleted());
                    });
            auto *cancelButton = new IconButton(QStringLiteral("xmark"), tr("Cancel"), row);
            cancelButton->setToolTip(tr("Cancel"));
            // Tied to the operation, so the click does nothing once the operation is destroyed.
            connect(cancelButton, &QAbstractButton::clicked, operation, [operation] { cancel(operation); });
            layout->addWidget(cancelButton);
            m_layout->addWidget(row);
            ++m_rows;
        }
    }
    emit rowsChanged();
}

void TransferBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The card's lower corners round the bar off.
    const QRectF area = QRectF(rect()).adjusted(0, -20, 0, 0);
    // The area starts 20 above the widget, beyond the radius of 15, so the upper corners fall
    // outside and only the lower two show round.
    Painting::fill(painter, Painting::roundedRect(area, 15), resolved(Palette::fieldFill));
}
