#pragma once

class QAccessibleInterface;
class QWidget;
class ThreadView;

// What screen readers see of the thread: its viewport is the list of the conversation, one item
// per message (its author and plain text, the assurance chips as its description), the widgets of
// the trace, stopped and approval rows in their places, and the live row's widgets after them.
namespace thread_accessibility {

// Makes screen readers see a thread view's viewport as that list.
void markViewport(QWidget *viewport);

// A new accessible item for a message row of the view; the caller registers and keeps it.
QAccessibleInterface *messageItem(ThreadView *view, int row);

} // namespace thread_accessibility
