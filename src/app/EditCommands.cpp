/*
 * Makes one QAction per edit command, each with its platform's standard shortcut and starting
 * disabled, and re-enables them at every focus change. An action is enabled when target() finds a
 * widget that can act, from the focus upward, or when the fallback offers work. Triggering an
 * action first runs perform() on the focus and runs the fallback's work only when that fails. A
 * text field is recognised by its type; any other widget qualifies by having a method named like
 * the command, which perform() calls by name through Qt's meta-object system.
 */
#include "EditCommands.h"

#include "model/Localized.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace {
// Gives the full signature with "()", the form indexOfMethod() looks up; perform() chops the two
// characters to call the method by name.
const char *slotName(EditCommands::Command command)
{
    switch (command) {
    case EditCommands::Command::cut: return "cut()";
    case EditCommands::Command::copy: return "copy()";
    case EditCommands::Command::paste: return "paste()";
    case EditCommands::Command::deleteSelection: return "deleteSelection()";
    case EditCommands::Command::selectAll: return "selectAll()";
    }
    return "";
}

bool isTextField(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
        || qobject_cast<const QPlainTextEdit *>(widget);
}

// QLineEdit::del() removes the character after the cursor when nothing is selected, so it runs
// only with a selection; the text edits' removeSelectedText() does nothing without one.
void deleteSelectedText(QWidget *field)
{
    if (auto *line = qobject_cast<QLineEdit *>(field)) {
        if (line->hasSelectedText())
            line->del();
    } else if (auto *text = qobject_cast<QTextEdit *>(field)) {
        text->textCursor().removeSelectedText();
    } else if (auto *plain = qobject_cast<QPlainTextEdit *>(field)) {
        plain->textCursor().removeSelectedText();
    }
}
} // namespace

EditCommands::EditCommands(QObject *parent)
    : QObject(parent)
{
    const struct {
        Command command;
        const char *label;
        QKeySequence::StandardKey key;
    } items[] = {
        {Command::cut, "Cut", QKeySequence::Cut},
        {Command::copy, "Copy", QKeySequence::Copy},
        {Command::paste, "Paste", QKeySequence::Paste},
        {Command::deleteSelection, "Delete", QKeySequence::Delete},
        {Command::selectAll, "Select All", QKeySequence::SelectAll},
    };
    for (const auto &item : items) {
        auto *action = new QAction(localized(item.label), this);
        action->setShortcut(QKeySequence(item.key));
        // Stays off until update() finds a target, so the shortcut does not reach a widget that
        // cannot act on it.
        action->setEnabled(false);
        const Command command = item.command;
        connect(action, &QAction::triggered, this, [this, command] { trigger(command); });
        m_actions[int(command)] = action;
    }
    // Only a widget application has focusChanged; otherwise the states change only when update()
    // is called.
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        connect(application, &QApplication::focusChanged, this, &EditCommands::update);
}

QAction *EditCommands::action(Command command) const
{
    return m_actions[int(command)];
}

QList<QAction *> EditCommands::actions() const
{
    return {std::begin(m_actions), std::end(m_actions)};
}

QWidget *EditCommands::target(Command command, QWidget *focus)
{
    // Walks from the focus up through its parents and stops after checking the window itself, so
    // another window never answers. Example: a label inside a view that has copy() finds no copy()
    // on itself and returns the view.
    for (QWidget *widget = focus; widget; widget = widget->parentWidget()) {
        if (isTextField(widget))
            return widget;
        if (widget->metaObject()->indexOfMethod(slotName(command)) >= 0)
            return widget;
        if (widget->isWindow())
            break;
    }
    return nullptr;
}

bool EditCommands::perform(Command command, QWidget *focus)
{
    QWidget *widget = target(command, focus);
    if (!widget)
        return false;
    // Line and text edits are not searched for deleteSelection(), so Delete on them is handled
    // here directly.
    if (isTextField(widget) && command == Command::deleteSelection) {
        deleteSelectedText(widget);
        return true;
    }
    QByteArray name(slotName(command));
    name.chop(2);
    // Calls with no arguments and returns false when the call cannot be made.
    return QMetaObject::invokeMethod(widget, name.constData());
}

void EditCommands::setFallback(Fallback fallback)
{
    m_fallback = std::move(fallback);
    // The menu's states follow the new fallback at once, without waiting for a focus change.
    update();
}

void EditCommands::trigger(Command command)
{
    QWidget *focus = QApplication::focusWidget();
    if (perform(command, focus))
        return;
    if (m_fallback) {
        // The fallback is asked again at the time of the trigger; an empty function means it has
        // no work to do.
        if (const std::function<void()> work = m_fallback(command, focus))
            work();
    }
}

void EditCommands::update()
{
    QWidget *focus = QApplication::focusWidget();
    for (int i = 0; i < 5; ++i) {
        const Command command = Command(i);
        // The fallback is called here only to see whether it returns work; that work is not run.
        m_actions[i]->setEnabled(target(command, focus) != nullptr || (m_fallback && m_fallback(command, focus)));
    }
}
