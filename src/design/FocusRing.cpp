/*
 * An application-wide event filter records on each widget, as a property, whether its latest focus
 * came from a mouse click; isShown combines that mark with hasFocus. When the window is
 * reactivated or a popup closes, the property is left as it was, so a ring that showed before
 * shows again.
 */
#include "FocusRing.h"

#include <QApplication>
#include <QFocusEvent>
#include <QWidget>

namespace {
const char byClickProperty[] = "focusByClick";

class FocusWatch : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter only observes: it returns false in every case, so the event still reaches the
        // widget.
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType())
            return false;
        switch (static_cast<QFocusEvent *>(event)->reason()) {
        // The window or a popup gives the focus back where it was: as it was.
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason: break;
        case Qt::MouseFocusReason: watched->setProperty(byClickProperty, true); break;
        // Any other reason, such as Tab, Backtab, a shortcut or focus set by the program, clears
        // the mark so the ring shows.
        default: watched->setProperty(byClickProperty, false); break;
        }
        return false;
    }
};
} // namespace

namespace FocusRing {

void install()
{
    static QObject *watch = nullptr;
    // Installed once, and only when an application exists to filter; the filter is a child of the
    // application.
    if (watch || !QCoreApplication::instance())
        return;
    watch = new FocusWatch(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watch);
}

bool isShown(const QWidget &widget)
{
    return widget.hasFocus() && !widget.property(byClickProperty).toBool();
}

} // namespace FocusRing
