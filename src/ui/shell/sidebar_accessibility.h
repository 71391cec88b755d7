#pragma once

class QAccessibleInterface;
class RecentChatsView;

// What screen readers see of the recent chats: a list with one item per row, a chat (opened by its
// press action, its pin toggle and its menu button as children) or a section title.
namespace sidebar_accessibility {

// Makes screen readers see every RecentChatsView as that list; once is enough.
void installFactory();

// A new accessible row of the view; the caller registers and keeps it.
QAccessibleInterface *chatRow(RecentChatsView *view, int row);

} // namespace sidebar_accessibility
