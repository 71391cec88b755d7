#pragma once

#include <QAccessible>

#include <functional>

class QWidget;

// What assistive technologies are told beyond what a widget's class says by itself.
namespace accessibility {

// Gives a widget the role it plays rather than the one its class implies: a checkable tile that
// picks a page is a page tab, not a check box, and the row holding such tabs is their page tab
// list. A checked tab or item reads as selected, a checked button as a pressed toggle; a button
// keeps its press action whatever its role. Set it before the widget is first shown.
void setRole(QWidget *widget, QAccessible::Role role);

// Sends an event to assistive technologies. Qt drops events while none is listening; a watcher
// set here sees every event sent through this, listened to or not (tests check what a screen
// reader would have been told). Returns the watcher it replaces.
void notify(QAccessibleEvent *event);
using Watcher = std::function<void(QAccessibleEvent *event)>;
Watcher setWatcher(Watcher watcher);

} // namespace accessibility
