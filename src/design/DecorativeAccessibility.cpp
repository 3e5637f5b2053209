/*
 * Hides decorative widgets from assistive technology through an accessibility factory that Qt asks
 * when it makes a widget's interface. Widgets of the listed class names, or ones carrying the
 * "decorative" property, get an interface with the Graphic role, marked invisible and unfocusable,
 * with no text and no children. markDecorative sets the property and drops any interface already
 * made, so the factory builds the hiding one on the next query.
 */
#include "DecorativeAccessibility.h"

#include <QAccessibleWidget>
#include <QSet>
#include <QWidget>

namespace {
const char decorativeProperty[] = "decorative";

class DecorativeAccessible : public QAccessibleWidget
{
public:
    explicit DecorativeAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Graphic)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State result = QAccessibleWidget::state();
        result.invisible = true;
        result.focusable = false;
        return result;
    }
    QString text(QAccessible::Text) const override { return {}; }
    int childCount() const override { return 0; }
};

QAccessibleInterface *decorativeFactory(const QString &className, QObject *object)
{
    static const QSet<QString> decorative = {
        QStringLiteral("SymbolView"), QStringLiteral("SymbolTile"), QStringLiteral("VaultIcon"),
        QStringLiteral("FileIcon"), QStringLiteral("CardShadow"), QStringLiteral("AmbientBackdrop"),
    };
    // The class name is the one Qt passes to the factory; the property lets any other widget opt
    // in.
    if (object && object->isWidgetType()
        && (decorative.contains(className) || object->property(decorativeProperty).toBool()))
        return new DecorativeAccessible(static_cast<QWidget *>(object));
    return nullptr;
}
} // namespace

void installDecorativeAccessibility()
{
    // The static's initializer runs once, so the factory is installed a single time however often
    // this is called.
    static const bool installed = (QAccessible::installFactory(decorativeFactory), true);
    Q_UNUSED(installed);
}

void markDecorative(QWidget *widget)
{
    installDecorativeAccessibility();
    widget->setProperty(decorativeProperty, true);
    // A label announces its text as it is made, which already made it an
    // interface of its own: that one gives way.
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget);
    // An interface already of this kind is kept; any other is deleted so the next query goes
    // through the factory again.
    if (made && !dynamic_cast<DecorativeAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
