#pragma once

class QScrollArea;

// A scroll area that holds a form or a page is no Tab stop of its own (it would take the focus
// with nothing to show for it and no name); instead it follows the focus: whenever a control
// inside it gets the focus, or the current row of a list inside it moves, it scrolls the least
// that shows it, in either layout direction.
namespace scroll_focus {

void follow(QScrollArea *area);

} // namespace scroll_focus
