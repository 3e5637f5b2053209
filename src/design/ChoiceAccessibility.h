#pragma once

class QAbstractButton;
class QWidget;

// One choice of several, told apart from a switch (which reads as a check
// box, ToggleSwitch): a button of a radio group reads as a radio button,
// checked or not; a tab as a page tab, selected or not. Both press as
// buttons do. Installed once, on first use.
namespace ChoiceAccessibility {

enum class Role { radioButton, pageTab };

// Call before the button is first shown.
void mark(QAbstractButton *button, Role role);
// The row that holds a window's page tabs.
void markTabList(QWidget *bar);

} // namespace ChoiceAccessibility
