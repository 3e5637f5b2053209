#pragma once

#include <QObject>

#include <functional>

class QAction;
class QWidget;

// The Edit menu's Cut, Copy, Paste, Delete and Select All act on the widget
// that has the keyboard focus. A text field does what it always does; any
// other widget takes part by having slots of these names: cut(), copy(),
// paste(), deleteSelection() and selectAll() (the first of the focused
// widget and its parents that has one answers). An item is enabled while
// such a target has the focus, so its shortcut reaches only a widget that
// can act on it.
class EditCommands : public QObject
{
    Q_OBJECT
public:
    enum class Command { cut, copy, paste, deleteSelection, selectAll };

    explicit EditCommands(QObject *parent = nullptr);

    QAction *action(Command command) const;
    QList<QAction *> actions() const;

    // The widget the command would act on, from `focus` up; none when no
    // widget on the way can.
    static QWidget *target(Command command, QWidget *focus);
    static bool perform(Command command, QWidget *focus);

    // What a command does when the focus offers no target: a screen that
    // takes the command without the focus (the empty vault takes a paste)
    // answers with the work to do; nothing when it cannot.
    using Fallback = std::function<std::function<void()>(Command command, QWidget *focus)>;
    void setFallback(Fallback fallback);

    // Looks at the focus again (also done at every change of focus).
    void update();

private:
    void trigger(Command command);

    QAction *m_actions[5];
    Fallback m_fallback;
};
