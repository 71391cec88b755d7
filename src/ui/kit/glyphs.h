#pragma once

#include <QColor>
#include <QIcon>

// The app's small line icons, drawn in the colour asked for rather than shipped as files, so that
// they follow the theme and stay sharp at any pixel ratio.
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
    Question,
    Bolt,
    Map,
    Layers,
    Logs,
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
};

namespace glyphs {

// The glyph on a square of `size` logical pixels (drawn on an 18-unit grid); `mirrored` flips a
// directional glyph for right-to-left layouts.
QIcon icon(Glyph glyph, const QColor &color, int size = 18, bool mirrored = false);

} // namespace glyphs
