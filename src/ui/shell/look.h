#pragma once

#include <QColor>
#include <QString>

class QWidget;

// What the frame and the pages read of the current theme: whether it is dark and the palette
// roles they paint with. One place, so every control of the shell agrees.
namespace look {

struct Roles {
    QColor background; // the page background
    QColor text;       // body text
    QColor border;     // borders and dividers
    QColor hover;      // hovered and selected fills
    QColor muted;      // muted text and icons
    QColor accent;     // the seed colour
};

bool isDark();
Roles roles();

// The text of a translation key in the current language.
QString tr(const char *key);

} // namespace look
