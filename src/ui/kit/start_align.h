#pragma once

#include <Qt>

class QLabel;
class QWidget;

namespace start_align {

// Aligns the label's text to the start side of its layout direction (the right edge on an Arabic
// screen), whatever direction the text itself runs in, and keeps it there when the layout
// direction changes. Qt's own leading alignment follows the text instead, so that an English name
// or a time in an Arabic row would stand at the left. The vertical part of the label's alignment
// is kept.
void alignLabel(QLabel *label);

// The same for every label below the root whose text stands at the start side (a plain left or
// leading alignment); centred and end-aligned labels are left as they are.
void alignLabels(QWidget *root);

} // namespace start_align
