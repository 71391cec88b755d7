#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

// The app's one set of small line icons, drawn in the colour asked for rather than shipped as
// files, so that they follow the theme and stay sharp at any pixel ratio.
enum class Glyph {
    Plus,
    Search,
    Clock,
    Calendar,
    Gear,
    People,
    LogOut,
    ArrowUp,
    Stop,
    Document,
    Image,
    Folder,
    Home,
    Chip,
    Bolt,
    Map,
    Close,
    Refresh,
    Eye,
    Terminal,
    ArrowDown,
    Sidebar,
    ChevronRight,
    CheckCircle,
    Shield,
    File,
    Globe,
    Wrench,
    ChevronDown,
    ChevronUp,
    Thinking,
    Sparkle,
    Rule,
    Tree,
    Info,
    EyeOff,
    Storage,
    Hub,
    Check,
    Warning,
    Pencil,
    Trash,
    More,
    MoreVertical,
    Copy,
    ThemeAuto,
    Sun,
    Moon,
};

// How many glyphs there are: every value below this one is a glyph.
inline constexpr int kGlyphCount = int(Glyph::Moon) + 1;

namespace glyphs {

// The glyph on a square of `size` logical pixels (drawn on an 18-unit grid) at the screen's pixel
// ratio; `mirrored` flips a directional glyph for right-to-left layouts. Icons are kept by what
// they are drawn from, so asking again on every refresh draws nothing new.
QIcon icon(Glyph glyph, const QColor &color, int size = 18, bool mirrored = false);

// Paints the glyph centred in `box` (the largest square that fits), for views that draw their
// rows themselves.
void paint(QPainter &painter, Glyph glyph, const QRectF &box, const QColor &color, bool mirrored = false);

} // namespace glyphs
