#include "AlertStyle.h"

#include "Appearance.h"
#include "Palette.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>

void styleAlert(QMessageBox *box)
{
    box->setTextFormat(Qt::PlainText);
    for (QLabel *label : box->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    // The box sizes itself to its layout's minimum width: a strut across
    // every column gives it a sheet's width.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        const QMargins margins = grid->contentsMargins();
        grid->addItem(new QSpacerItem(AlertStyle::width - margins.left() - margins.right(), 0, QSizePolicy::Fixed,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    for (QAbstractButton *button : box->buttons()) {
        if (box->buttonRole(button) != QMessageBox::DestructiveRole)
            continue;
        // A colour set by hand follows the appearance by hand.
        const auto colour = [button] {
            QPalette palette = button->palette();
            palette.setColor(QPalette::ButtonText, resolved(Palette::alertText));
            button->setPalette(palette);
        };
        colour();
        QObject::connect(&Appearance::shared(), &Appearance::changed, button, colour);
    }
}
