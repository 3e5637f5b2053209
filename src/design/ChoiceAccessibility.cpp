/*
 * Gives marked buttons and tab bars their accessible roles through a Qt accessibility factory.
 * mark and markTabList set a dynamic property on the widget, make sure the factory is installed,
 * and discard any interface Qt already made for the widget, so the next query goes through the
 * factory. The factory then builds a ChoiceAccessible, which reports a radio button's checked
 * state or a page tab's selected state and has a press action that clicks, or a plain
 * page-tab-list interface for the bar.
 */
#include "ChoiceAccessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>

namespace {
// Property names shared by the markers and the factory; the role is stored as its enum's int.
const char roleProperty[] = "choiceRole";
const char tabListProperty[] = "pageTabList";

class ChoiceAccessible : public QAccessibleWidget
{
public:
    ChoiceAccessible(QAbstractButton *button, ChoiceAccessibility::Role role)
        : QAccessibleWidget(button, role == ChoiceAccessibility::Role::pageTab ? QAccessible::PageTab
                                                                               : QAccessible::RadioButton)
        , m_role(role)
    {
    }

    QAccessible::State state() const override
    {
        // Starts from the widget's usual state and adds only the choice's own flags.
        QAccessible::State result = QAccessibleWidget::state();
        const bool chosen = button()->isChecked();
        if (m_role == ChoiceAccessibility::Role::pageTab) {
            result.selectable = true;
            result.selected = chosen;
        } else {
            result.checkable = true;
            result.checked = chosen;
        }
        return result;
    }

    // Its accessible name, else its text (a toolbar's button takes its action's).
    QString text(QAccessible::Text kind) const override
    {
        const QString said = QAccessibleWidget::text(kind);
        // Only an empty name falls back to the button's text; other kinds of text and non-empty
        // names pass through.
        if (kind != QAccessible::Name || !said.isEmpty())
            return said;
        return button()->text();
    }

    // Press is listed first, ahead of whatever actions the base interface lists.
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

    void doAction(const QString &name) override
    {
        if (name != pressAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        // A disabled button is not clicked.
        if (widget()->isEnabled())
            button()->click();
    }

private:
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }

    ChoiceAccessibility::Role m_role;
};

class TabListAccessible : public QAccessibleWidget
{
public:
    explicit TabListAccessible(QWidget *bar)
        : QAccessibleWidget(bar, QAccessible::PageTabList)
    {
    }
};

QAccessibleInterface *choiceFactory(const QString &, QObject *object)
{
    // Null is returned for anything unmarked, so Qt goes on to its other factories.
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(roleProperty);
    if (role.isValid()) {
        // A role property on a widget that is not a button gets no special interface.
        if (auto *button = qobject_cast<QAbstractButton *>(object))
            return new ChoiceAccessible(button, ChoiceAccessibility::Role(role.toInt()));
    }
    if (object->property(tabListProperty).toBool())
        return new TabListAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

void install()
{
    // The static's initialiser runs once, so repeated marks install the factory a single time.
    static const bool installed = (QAccessible::installFactory(choiceFactory), true);
    Q_UNUSED(installed);
}

// An interface made before the mark (a widget announced as it was made)
// gives way to the marked one.
void renew(QObject *object)
{
    // An interface that is already one of these two types stays; any other is deleted, so Qt asks
    // the factory again.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(object);
        made && !dynamic_cast<ChoiceAccessible *>(made) && !dynamic_cast<TabListAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
} // namespace

namespace ChoiceAccessibility {

void mark(QAbstractButton *button, Role role)
{
    install();
    // The property is set before renew, so the factory sees it when the interface is asked for
    // again.
    button->setProperty(roleProperty, int(role));
    renew(button);
}

void markTabList(QWidget *bar)
{
    install();
    bar->setProperty(tabListProperty, true);
    renew(bar);
}

} // namespace ChoiceAccessibility
