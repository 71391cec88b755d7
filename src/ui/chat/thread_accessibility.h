#pragma once

class QAccessibleInterface;
class QWidget;
class ThreadView;

// What screen readers see of the thread: its viewport is the list of the conversation, one item
// per message (its author and plain text; as its description, the assurance chips, or the note of
// what the turn's cap left out of a user's message), the widgets of
// the trace, stopped and approval rows in their places, and the live row's widgets after them.
namespace thread_accessibility {

// Makes screen readers see a thread view's viewport as that list.
void markViewport(QWidget *viewport);

// A new accessible item for a message row of the view; the caller registers and keeps it.
QAccessibleInterface *messageItem(ThreadView *view, int row);

} // namespace thread_accessibility
