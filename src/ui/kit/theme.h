#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QWidget;

// Five colours by role that screens read beside the toolkit's palette.
struct BXColors {
    QColor sidebar;    // background of the sidebar
    QColor hover;      // fill of hovered and selected rows and chips
    QColor border;     // borders and dividers
    QColor muted;      // muted text and icons
    QColor userBubble; // background of the user's message bubbles

    static BXColors light();
    static BXColors dark();

    // Each colour interpolated linearly, channel by channel, between this one's (t = 0) and the
    // other's (t = 1).
    BXColors lerp(const BXColors &other, double t) const;

    bool operator==(const BXColors &other) const = default;
};

enum class Brightness { Light, Dark };

// The colour roles of a theme, generated from a seed colour as tonal palettes and then given the
// theme's own overrides.
struct ColorScheme {
    Brightness brightness = Brightness::Light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceContainerHighest; // the fill of text fields
    QColor outline, outlineVariant, shadow, scrim;
    QColor inverseSurface, onInverseSurface, inversePrimary;

    // Tonal palettes of the seed's hue: primary, secondary (low chroma), tertiary (hue + 60°),
    // neutral and neutral variant, with the usual tones for a light or a dark scheme.
    static ColorScheme fromSeed(const QColor &seed, Brightness brightness);

    ColorScheme lerp(const ColorScheme &other, double t) const;
    bool operator==(const ColorScheme &other) const = default;
};

// The type scale of the theme (the 2021 design system's names and sizes in logical pixels).
enum class TextRole {
    DisplayLarge,
    DisplayMedium,
    DisplaySmall,
    HeadlineLarge,
    HeadlineMedium,
    HeadlineSmall,
    TitleLarge,
    TitleMedium,
    TitleSmall,
    BodyLarge,
    BodyMedium,
    BodySmall,
    LabelLarge,
    LabelMedium,
    LabelSmall,
};

// One whole theme: colours, fonts and the metrics of buttons and fields.
struct ThemeData {
    ColorScheme scheme;
    QColor pageBackground;
    QColor text; // body and display text
    BXColors bx;

    QStringList fontFamilies; // "Inter", then "Noto Sans Arabic" and "Noto Color Emoji" for what Inter lacks
    QString codeFamily;       // "JetBrains Mono"

    // Compact density: controls are this many logical pixels less tall than standard, twice over.
    int densityStep = -2;
    int buttonRadius = 8;
    int buttonPaddingH = 18;
    int buttonPaddingV = 14;
    int buttonLabelSize = 14;
    int buttonLabelWeight = 600;
    int fieldRadius = 8;
    int fieldPadding = 14;

    bool isDark() const { return scheme.brightness == Brightness::Dark; }

    // A font of the type scale, in the theme's families.
    QFont font(TextRole role) const;
    // The monospaced font for code, at a size in logical pixels.
    QFont codeFont(qreal pixelSize = 13.0) const;

    // The colours of this theme interpolated towards the other's at t; metrics and fonts are this
    // theme's below t = 0.5 and the other's from there on.
    ThemeData lerp(const ThemeData &other, double t) const;
    bool operator==(const ThemeData &other) const = default;
};

// Button looks chosen per button (see theme::setVariant); a plain button is a text button.
enum class ButtonVariant { Text, Filled, Outlined, Danger };

// How a label's text is coloured (see theme::setTone).
enum class TextTone { Normal, Muted, Error, Primary };

namespace theme {

// The brand colour: the seed of both themes and the mark of a selection.
QColor seedColor();

ThemeData buildLightTheme();
ThemeData buildDarkTheme();
ThemeData build(Brightness brightness);

// The palette and the application style sheet of a theme.
QPalette paletteFor(const ThemeData &theme);
QString styleSheetFor(const ThemeData &theme);

// Installs the theme on the whole application: style, palette and font, and the style sheet on
// every window without a parent, now and made later (the others take it from their parents).
// Needs a QApplication. The first call remembers the platform's own palette (see platformPalette).
void apply(const ThemeData &theme);

// The theme in effect (the light theme until one is applied) and its palette extension.
const ThemeData &current();
const BXColors &bx();

// The application's palette as the platform gave it, before any theme was applied.
QPalette platformPalette();

// Marks a button's look and a label's colour; the style sheet does the rest.
void setVariant(QWidget *button, ButtonVariant variant);
void setTone(QWidget *label, TextTone tone);

// "#RRGGBB", or "rgba(r, g, b, a)" for a translucent colour, as style sheets take it.
QString cssColor(const QColor &color);

// ---- readable colours ----
// The least contrast of body text with its surface, and of large text (18 px, or 14 px bold) and
// icons, by the accessibility guidelines.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kLargeContrast = 3.0;

// The opaque colour that a translucent colour shows on an opaque surface.
QColor laidOn(const QColor &color, const QColor &surface);

// The contrast ratio of a colour on a surface as the accessibility guidelines define it (1 for the
// same colour, 21 for black on white); a translucent colour is first laid on the surface.
double contrastRatio(const QColor &color, const QColor &surface);

// The colour itself when it reaches the ratio on the (opaque) surface; otherwise the nearest colour
// of the same hue and saturation that does: darker on a light surface, lighter on a dark one. A
// colour chosen for one theme keeps its look there and is derived for the other.
QColor readableOn(const QColor &color, const QColor &surface, double ratio = kTextContrast);

// The text of a badge or chip tinted in its own colour: the colour on a fill of itself at the
// opacity over the surface, derived until it reaches the ratio on that fill (which follows it).
QColor tintedText(const QColor &color, const QColor &surface, double fillOpacity, double ratio = kTextContrast);

// The accent as text and links (text buttons, accent labels, links): the primary colour where it
// is readable on the page, else derived from it (the dark page needs a lighter blue).
QColor accentText(const ThemeData &theme);
// The error colour as text on the page.
QColor errorText(const ThemeData &theme);

} // namespace theme
