#include "ui/kit/theme.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// ---- colour arithmetic --------------------------------------------------------------------

int lerpChannel(int a, int b, double t)
{
    // The interpolated value cut to a whole number (not rounded) and kept in range.
    return std::clamp(static_cast<int>(a + (b - a) * t), 0, 255);
}

QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    return QColor(lerpChannel(a.red(), b.red(), t), lerpChannel(a.green(), b.green(), t),
                  lerpChannel(a.blue(), b.blue(), t), lerpChannel(a.alpha(), b.alpha(), t));
}

QColor withAlpha(QColor c, double opacity)
{
    c.setAlphaF(std::clamp(opacity, 0.0, 1.0) * c.alphaF());
    return c;
}

// The colour seen when an overlay of the given opacity lies on an opaque base.
QColor over(const QColor &base, const QColor &overlay, double opacity)
{
    const auto mix = [opacity](int b, int o) { return static_cast<int>(std::lround(b + (o - b) * opacity)); };
    return QColor(mix(base.red(), overlay.red()), mix(base.green(), overlay.green()), mix(base.blue(), overlay.blue()),
                  base.alpha());
}

// Tonal palettes: a tone is CIE L* (0 black, 100 white), so that tones promise contrast; hue and
// chroma are taken in OKLCh, whose hues stay put from dark to light (CIE L*a*b* turns a light blue
// purple).
struct OkLch {
    double l, c, h; // h in degrees
};

double toLinear(int channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double fromLinear(double c)
{
    const double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return v * 255.0;
}

OkLch toOkLch(const QColor &color)
{
    const double r = toLinear(color.red()), g = toLinear(color.green()), b = toLinear(color.blue());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    const double L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
    const double A = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
    const double B = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
    double h = std::atan2(B, A) * 180.0 / M_PI;
    if (h < 0)
        h += 360.0;
    return {L, std::hypot(A, B), h};
}

// The sRGB colour of an OKLCh triple, or nothing when it lies outside sRGB.
std::optional<QColor> fromOkLch(double L, double c, double h)
{
    const double rad = h * M_PI / 180.0;
    const double A = c * std::cos(rad), B = c * std::sin(rad);
    const double l = std::pow(L + 0.3963377774 * A + 0.2158037573 * B, 3);
    const double m = std::pow(L - 0.1055613458 * A - 0.0638541728 * B, 3);
    const double s = std::pow(L - 0.0894841775 * A - 1.2914855480 * B, 3);
    const double lr = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
    const double lg = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
    const double lb = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
    constexpr double eps = 1e-4;
    for (double v : {lr, lg, lb}) {
        if (v < -eps || v > 1 + eps)
            return std::nullopt;
    }
    const auto channel = [](double v) {
        return std::clamp(static_cast<int>(std::lround(fromLinear(std::clamp(v, 0.0, 1.0)))), 0, 255);
    };
    return QColor(channel(lr), channel(lg), channel(lb));
}

// The OKLab lightness of the grey whose CIE L* is the tone.
double okLightnessOfTone(double tone)
{
    const double fy = (tone + 16.0) / 116.0;
    constexpr double d = 6.0 / 29.0;
    const double y = fy > d ? fy * fy * fy : 3 * d * d * (fy - 4.0 / 29.0);
    return std::cbrt(y);
}

// A palette of tones of one hue and chroma; chroma is reduced where sRGB cannot show it.
class TonalPalette {
public:
    TonalPalette(double hue, double chroma) : m_hue(hue), m_chroma(chroma) {}

    QColor tone(int t) const
    {
        if (t <= 0)
            return QColor(0, 0, 0);
        if (t >= 100)
            return QColor(255, 255, 255);
        const double L = okLightnessOfTone(t);
        if (auto c = fromOkLch(L, m_chroma, m_hue))
            return *c;
        double lo = 0, hi = m_chroma;
        QColor best = fromOkLch(L, 0, m_hue).value_or(QColor(0, 0, 0));
        for (int i = 0; i < 24; ++i) {
            const double mid = (lo + hi) / 2;
            if (auto c = fromOkLch(L, mid, m_hue)) {
                best = *c;
                lo = mid;
            } else {
                hi = mid;
            }
        }
        return best;
    }

private:
    double m_hue;
    double m_chroma;
};

QColor argb(quint32 value)
{
    return QColor::fromRgba(value);
}

// ---- the theme in effect ------------------------------------------------------------------

ThemeData &currentTheme()
{
    static ThemeData theme = theme::buildLightTheme();
    return theme;
}

std::optional<QPalette> &savedPlatformPalette()
{
    static std::optional<QPalette> palette;
    return palette;
}

// A chevron pointing down in the given colour, as a picture file that style sheets can name. Style
// sheets take images only from files or resources; the pictures live as long as the process.
QString chevronFile(const QColor &color)
{
    static QTemporaryDir dir;
    static QHash<QRgb, QString> made;
    const QRgb key = color.rgba();
    if (const auto it = made.constFind(key); it != made.constEnd())
        return *it;
    if (!dir.isValid())
        return {};
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, 5.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath path;
        path.moveTo(12, 18);
        path.lineTo(24, 30);
        path.lineTo(36, 18);
        p.drawPath(path);
    }
    const QString file = dir.filePath(QStringLiteral("chevron-%1.png").arg(key, 8, 16, QLatin1Char('0')));
    if (!image.save(file))
        return {};
    made.insert(key, file);
    return file;
}

struct Scale {
    int size;
    int weight;
    double spacing;
};

Scale scaleOf(TextRole role)
{
    switch (role) {
    case TextRole::DisplayLarge:
        return {57, 400, -0.25};
    case TextRole::DisplayMedium:
        return {45, 400, 0};
    case TextRole::DisplaySmall:
        return {36, 400, 0};
    case TextRole::HeadlineLarge:
        return {32, 400, 0};
    case TextRole::HeadlineMedium:
        return {28, 400, 0};
    case TextRole::HeadlineSmall:
        return {24, 400, 0};
    case TextRole::TitleLarge:
        return {22, 400, 0};
    case TextRole::TitleMedium:
        return {16, 500, 0.15};
    case TextRole::TitleSmall:
        return {14, 500, 0.1};
    case TextRole::BodyLarge:
        return {16, 400, 0.5};
    case TextRole::BodyMedium:
        return {14, 400, 0.25};
    case TextRole::BodySmall:
        return {12, 400, 0.4};
    case TextRole::LabelLarge:
        return {14, 500, 0.1};
    case TextRole::LabelMedium:
        return {12, 500, 0.5};
    case TextRole::LabelSmall:
        return {11, 500, 0.5};
    }
    return {14, 400, 0.25};
}

ThemeData baseTheme(const ColorScheme &scheme, const QColor &page, const QColor &text, const BXColors &bx)
{
    ThemeData t;
    t.scheme = scheme;
    t.pageBackground = page;
    t.text = text;
    t.bx = bx;
    // Emoji last: its font also maps digits and a few signs, which the text faces before it keep.
    t.fontFamilies = {QStringLiteral("Inter"), QStringLiteral("Noto Sans Arabic"), QStringLiteral("Noto Color Emoji")};
    t.codeFamily = QStringLiteral("JetBrains Mono");
    return t;
}

// ---- the sheet of every window ------------------------------------------------------------

// The theme's sheet lies on each window that has no parent rather than on the application: a new
// application sheet restyles every widget once for each of its ancestors, a window's sheet its own
// widgets about once each. Everything else (menus, dialogs and tooltips of a window) takes it
// through its parents, at the same low precedence the application's sheet had under any widget's
// own sheet.
constexpr char kThemeSheetMark[] = "_bx_themeSheet";

QString &windowSheet()
{
    static QString sheet;
    return sheet;
}

bool isRootWindow(const QWidget *w)
{
    return w->isWindow() && !w->parentWidget() && w->windowType() != Qt::Desktop;
}

// Whether the window's sheet is the one the theme put there (and no one replaced it since).
bool carriesThemeSheet(const QWidget *w, const QString &themeSheet)
{
    return w->property(kThemeSheetMark).toBool() && w->styleSheet() == themeSheet;
}

void putThemeSheet(QWidget *w, const QString &sheet)
{
    w->setProperty(kThemeSheetMark, true);
    w->setStyleSheet(sheet);
}

// Whether the application carries the theme's sheet as well (under windows with sheets of their own).
bool &themeOnApplication()
{
    static bool onApplication = false;
    return onApplication;
}

// A window with a sheet of its own keeps it, and the theme can only go under it at the
// application's level, as it always did. Then every change costs the full restyle again, but
// windows like that are rare (a part shown on its own).
void themeUnderOwnSheets()
{
    if (themeOnApplication())
        return;
    themeOnApplication() = true;
    qApp->setStyleSheet(windowSheet());
}

// Gives a window made later the sheet before it is first styled, and takes it back from one that
// becomes a child (it then has its new parents' sheet; a copy of its own would outrank their own
// sheets).
class WindowSheets : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *object, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Polish && type != QEvent::ParentChange) || !object->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(object);
        if (type == QEvent::Polish) {
            if (isRootWindow(w) && !windowSheet().isEmpty()) {
                if (w->styleSheet().isEmpty())
                    putThemeSheet(w, windowSheet());
                else if (!carriesThemeSheet(w, windowSheet()))
                    themeUnderOwnSheets();
            }
        } else if (w->parentWidget() && w->property(kThemeSheetMark).isValid()) {
            const bool ours = carriesThemeSheet(w, windowSheet());
            w->setProperty(kThemeSheetMark, QVariant());
            if (ours)
                w->setStyleSheet(QString());
        }
        return false;
    }
};

void installWindowSheets(QApplication *app, const QString &sheet)
{
    static QPointer<WindowSheets> filter;
    if (!filter) {
        filter = new WindowSheets(app);
        app->installEventFilter(filter);
    }
    const QString previous = windowSheet();
    windowSheet() = sheet;
    if (themeOnApplication())
        app->setStyleSheet(sheet);
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!isRootWindow(w))
            continue;
        if (w->styleSheet().isEmpty() || carriesThemeSheet(w, previous))
            putThemeSheet(w, sheet);
        else
            themeUnderOwnSheets();
    }
}

} // namespace

// ---- BXColors -------------------------------------------------------------------------------

BXColors BXColors::light()
{
    return {argb(0xFFF7F7F8), argb(0xFFF0F0F3), argb(0xFFE8E8EE), argb(0xFF6B6B77), argb(0xFFF0F0F3)};
}

BXColors BXColors::dark()
{
    return {argb(0xFF242424), argb(0xFF2E2E2E), argb(0xFF333333), argb(0xFFA2A2A2), argb(0xFF2E2E2E)};
}

BXColors BXColors::lerp(const BXColors &other, double t) const
{
    return {lerpColor(sidebar, other.sidebar, t), lerpColor(hover, other.hover, t), lerpColor(border, other.border, t),
            lerpColor(muted, other.muted, t), lerpColor(userBubble, other.userBubble, t)};
}

// ---- ColorScheme ----------------------------------------------------------------------------

ColorScheme ColorScheme::fromSeed(const QColor &seed, Brightness brightness)
{
    // Chromas in OKLCh units: the primary keeps the seed's (at least a clear colour), the others
    // are the design system's quiet secondary, shifted tertiary and near-grey neutrals.
    const OkLch s = toOkLch(seed);
    const TonalPalette p(s.h, std::max(s.c, 0.14));
    const TonalPalette sec(s.h, 0.045);
    const TonalPalette ter(std::fmod(s.h + 60.0, 360.0), 0.065);
    const TonalPalette n(s.h, 0.011);
    const TonalPalette nv(s.h, 0.022);

    ColorScheme c;
    c.brightness = brightness;
    if (brightness == Brightness::Light) {
        c.primary = p.tone(40), c.onPrimary = p.tone(100), c.primaryContainer = p.tone(90),
        c.onPrimaryContainer = p.tone(10);
        c.secondary = sec.tone(40), c.onSecondary = sec.tone(100), c.secondaryContainer = sec.tone(90),
        c.onSecondaryContainer = sec.tone(10);
        c.tertiary = ter.tone(40), c.onTertiary = ter.tone(100), c.tertiaryContainer = ter.tone(90),
        c.onTertiaryContainer = ter.tone(10);
        // The error palette does not follow the seed.
        c.error = argb(0xFFBA1A1A), c.onError = argb(0xFFFFFFFF), c.errorContainer = argb(0xFFFFDAD6),
        c.onErrorContainer = argb(0xFF410002);
        c.surface = n.tone(99), c.onSurface = n.tone(10), c.surfaceVariant = nv.tone(90),
        c.onSurfaceVariant = nv.tone(30);
        c.surfaceContainerHighest = n.tone(90);
        c.outline = nv.tone(50), c.outlineVariant = nv.tone(80);
        c.inverseSurface = n.tone(20), c.onInverseSurface = n.tone(95), c.inversePrimary = p.tone(80);
    } else {
        c.primary = p.tone(80), c.onPrimary = p.tone(20), c.primaryContainer = p.tone(30),
        c.onPrimaryContainer = p.tone(90);
        c.secondary = sec.tone(80), c.onSecondary = sec.tone(20), c.secondaryContainer = sec.tone(30),
        c.onSecondaryContainer = sec.tone(90);
        c.tertiary = ter.tone(80), c.onTertiary = ter.tone(20), c.tertiaryContainer = ter.tone(30),
        c.onTertiaryContainer = ter.tone(90);
        c.error = argb(0xFFFFB4AB), c.onError = argb(0xFF690005), c.errorContainer = argb(0xFF93000A),
        c.onErrorContainer = argb(0xFFFFDAD6);
        c.surface = n.tone(10), c.onSurface = n.tone(90), c.surfaceVariant = nv.tone(30),
        c.onSurfaceVariant = nv.tone(80);
        c.surfaceContainerHighest = n.tone(22);
        c.outline = nv.tone(60), c.outlineVariant = nv.tone(30);
        c.inverseSurface = n.tone(90), c.onInverseSurface = n.tone(20), c.inversePrimary = p.tone(40);
    }
    c.shadow = n.tone(0);
    c.scrim = n.tone(0);
    return c;
}

ColorScheme ColorScheme::lerp(const ColorScheme &o, double t) const
{
    ColorScheme c = t < 0.5 ? *this : o;
    const auto L = [t](const QColor &a, const QColor &b) { return lerpColor(a, b, t); };
    c.primary = L(primary, o.primary), c.onPrimary = L(onPrimary, o.onPrimary);
    c.primaryContainer = L(primaryContainer, o.primaryContainer),
    c.onPrimaryContainer = L(onPrimaryContainer, o.onPrimaryContainer);
    c.secondary = L(secondary, o.secondary), c.onSecondary = L(onSecondary, o.onSecondary);
    c.secondaryContainer = L(secondaryContainer, o.secondaryContainer),
    c.onSecondaryContainer = L(onSecondaryContainer, o.onSecondaryContainer);
    c.tertiary = L(tertiary, o.tertiary), c.onTertiary = L(onTertiary, o.onTertiary);
    c.tertiaryContainer = L(tertiaryContainer, o.tertiaryContainer),
    c.onTertiaryContainer = L(onTertiaryContainer, o.onTertiaryContainer);
    c.error = L(error, o.error), c.onError = L(onError, o.onError);
    c.errorContainer = L(errorContainer, o.errorContainer),
    c.onErrorContainer = L(onErrorContainer, o.onErrorContainer);
    c.surface = L(surface, o.surface), c.onSurface = L(onSurface, o.onSurface);
    c.surfaceVariant = L(surfaceVariant, o.surfaceVariant),
    c.onSurfaceVariant = L(onSurfaceVariant, o.onSurfaceVariant);
    c.surfaceContainerHighest = L(surfaceContainerHighest, o.surfaceContainerHighest);
    c.outline = L(outline, o.outline), c.outlineVariant = L(outlineVariant, o.outlineVariant);
    c.shadow = L(shadow, o.shadow), c.scrim = L(scrim, o.scrim);
    c.inverseSurface = L(inverseSurface, o.inverseSurface),
    c.onInverseSurface = L(onInverseSurface, o.onInverseSurface);
    c.inversePrimary = L(inversePrimary, o.inversePrimary);
    return c;
}

// ---- ThemeData ------------------------------------------------------------------------------

QFont ThemeData::font(TextRole role) const
{
    const Scale s = scaleOf(role);
    QFont f;
    f.setFamilies(fontFamilies);
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(s.size);
    f.setWeight(static_cast<QFont::Weight>(s.weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, s.spacing);
    return f;
}

QFont ThemeData::codeFont(qreal pixelSize) const
{
    QFont f;
    // An emoji in code or a path draws in colour too, not as an empty box.
    f.setFamilies({codeFamily, QStringLiteral("Noto Color Emoji")});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    return f;
}

ThemeData ThemeData::lerp(const ThemeData &other, double t) const
{
    ThemeData r = t < 0.5 ? *this : other;
    r.scheme = scheme.lerp(other.scheme, t);
    r.pageBackground = lerpColor(pageBackground, other.pageBackground, t);
    r.text = lerpColor(text, other.text, t);
    r.bx = bx.lerp(other.bx, t);
    return r;
}

// ---- building and applying ------------------------------------------------------------------

namespace theme {

QColor seedColor()
{
    return argb(0xFF2563EB);
}

ThemeData buildLightTheme()
{
    ColorScheme scheme = ColorScheme::fromSeed(seedColor(), Brightness::Light);
    scheme.primary = seedColor();
    scheme.surface = argb(0xFFFFFFFF);
    return baseTheme(scheme, argb(0xFFFFFFFF), argb(0xFF17171C), BXColors::light());
}

ThemeData buildDarkTheme()
{
    ColorScheme scheme = ColorScheme::fromSeed(seedColor(), Brightness::Dark);
    scheme.primary = seedColor();
    scheme.onPrimary = argb(0xFFF0F0F0);
    scheme.secondary = argb(0xFF3B82F6);
    scheme.surface = argb(0xFF1C1C1C);
    return baseTheme(scheme, argb(0xFF1C1C1C), argb(0xFFBEBEBE), BXColors::dark());
}

ThemeData build(Brightness brightness)
{
    return brightness == Brightness::Dark ? buildDarkTheme() : buildLightTheme();
}

QPalette paletteFor(const ThemeData &t)
{
    const ColorScheme &s = t.scheme;
    QPalette p;
    const auto both = [&p](QPalette::ColorRole role, const QColor &c) {
        p.setColor(QPalette::Active, role, c);
        p.setColor(QPalette::Inactive, role, c);
    };
    both(QPalette::Window, t.pageBackground);
    both(QPalette::WindowText, t.text);
    both(QPalette::Base, t.pageBackground);
    both(QPalette::AlternateBase, t.bx.hover);
    both(QPalette::Text, t.text);
    // The hint stands on the text field's fill, a shade darker than the page.
    both(QPalette::PlaceholderText, readableOn(t.bx.muted, s.surfaceContainerHighest));
    both(QPalette::Button, t.bx.hover);
    both(QPalette::ButtonText, t.text);
    both(QPalette::BrightText, s.error);
    both(QPalette::Highlight, s.primary);
    both(QPalette::HighlightedText, s.onPrimary);
    both(QPalette::Link, accentText(t));
    both(QPalette::LinkVisited, accentText(t));
    both(QPalette::ToolTipBase, s.inverseSurface);
    both(QPalette::ToolTipText, s.onInverseSurface);
    both(QPalette::Light, t.isDark() ? t.bx.border.lighter(130) : argb(0xFFFFFFFF));
    both(QPalette::Midlight, t.bx.hover);
    both(QPalette::Mid, t.bx.border);
    both(QPalette::Dark, s.outline);
    both(QPalette::Shadow, withAlpha(s.shadow, t.isDark() ? 0.6 : 0.3));

    // Disabled: as active, with the text and fills faded as the design system fades them.
    for (int r = 0; r < QPalette::NColorRoles; ++r) {
        const auto role = static_cast<QPalette::ColorRole>(r);
        p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
    }
    const QColor fadedText = withAlpha(t.text, 0.38);
    for (QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        p.setColor(QPalette::Disabled, role, fadedText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, withAlpha(t.text, 0.12));
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, withAlpha(t.bx.muted, 0.6));
    return p;
}

QString cssColor(const QColor &c)
{
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb).toUpper();
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QColor laidOn(const QColor &color, const QColor &surface)
{
    return color.alpha() == 255 ? color : over(surface, color, color.alphaF());
}

double contrastRatio(const QColor &color, const QColor &surface)
{
    const QColor shown = color.alpha() == 255 ? color : over(surface, color, color.alphaF());
    const auto luminance = [](const QColor &c) {
        return 0.2126 * toLinear(c.red()) + 0.7152 * toLinear(c.green()) + 0.0722 * toLinear(c.blue());
    };
    const double a = luminance(shown), b = luminance(surface);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readableOn(const QColor &wanted, const QColor &surface, double ratio)
{
    if (contrastRatio(wanted, surface) >= ratio)
        return wanted;
    // A translucent colour is judged, and derived, as it shows on the surface.
    const QColor color = wanted.alpha() == 255 ? wanted : over(surface, wanted, wanted.alphaF());
    // Lightness moves away from the surface's side; luminance grows with HSL lightness at a fixed
    // hue and saturation, so the nearest lightness that reaches the ratio is found by halving.
    const bool towardsBlack = contrastRatio(QColor(Qt::black), surface) >= contrastRatio(QColor(Qt::white), surface);
    const QColor hsl = color.toHsl();
    const double hue = std::max(0.0, double(hsl.hslHueF())), sat = hsl.hslSaturationF(), light = hsl.lightnessF();
    const auto at = [&](double l) {
        // Whole 8-bit channels, as the colour is drawn and written into style sheets.
        const QColor c = QColor::fromHslF(float(hue), float(sat), float(l), 1.0f).toRgb();
        return QColor(c.red(), c.green(), c.blue());
    };
    double near = light, far = towardsBlack ? 0.0 : 1.0;
    if (contrastRatio(at(far), surface) < ratio)
        return at(far);
    for (int i = 0; i < 24; ++i) {
        const double mid = (near + far) / 2;
        (contrastRatio(at(mid), surface) >= ratio ? far : near) = mid;
    }
    // Rounding to 8-bit channels can land a hair short: step on until the ratio holds.
    QColor c = at(far);
    for (int i = 0; i < 8 && contrastRatio(c, surface) < ratio; ++i) {
        c = towardsBlack ? c.darker(102) : c.lighter(102);
        c = QColor(c.red(), c.green(), c.blue());
    }
    return c;
}

QColor tintedText(const QColor &color, const QColor &surface, double fillOpacity, double ratio)
{
    QColor text = color;
    // A darker text darkens its own fill a little: settle in a few rounds.
    for (int i = 0; i < 6; ++i) {
        const QColor next = readableOn(text, over(surface, text, fillOpacity), ratio);
        if (next == text)
            break;
        text = next;
    }
    return text;
}

QColor accentText(const ThemeData &t)
{
    return readableOn(t.scheme.primary, t.pageBackground);
}

QColor errorText(const ThemeData &t)
{
    return readableOn(t.scheme.error, t.pageBackground);
}

QString styleSheetFor(const ThemeData &t)
{
    const ColorScheme &s = t.scheme;
    const QString text = cssColor(t.text);
    const QString muted = cssColor(t.bx.muted);
    const QString border = cssColor(t.bx.border);
    const QString hover = cssColor(t.bx.hover);
    const QString page = cssColor(t.pageBackground);
    const QString primary = cssColor(s.primary);
    const QString accent = cssColor(accentText(t));
    const QString onPrimary = cssColor(s.onPrimary);
    const QString disabledFill = cssColor(withAlpha(t.text, 0.12));
    const QString disabledText = cssColor(withAlpha(t.text, 0.38));
    const QString fieldFill = cssColor(s.surfaceContainerHighest);
    // Compact density takes 4 logical pixels per step off the standard control heights, half of
    // it above the label and half below.
    const int textPadV = std::max(2, 10 + 2 * t.densityStep);

    QString css;
    // No outline: the style's dotted focus rectangle would stand inside the ring drawn below.
    css += QStringLiteral("QPushButton { border: none; border-radius: %1px; padding: %2px 12px; font-size: %3px;"
                          " font-weight: %4; color: %5; background: transparent; outline: none; }\n"
                          "QPushButton:hover { background: %6; }\n"
                          "QPushButton:pressed { background: %7; }\n"
                          "QPushButton:disabled { color: %8; }\n")
               .arg(t.buttonRadius)
               .arg(textPadV)
               .arg(t.buttonLabelSize)
               .arg(t.buttonLabelWeight)
               .arg(accent, cssColor(withAlpha(s.primary, 0.08)), cssColor(withAlpha(s.primary, 0.12)), disabledText);
    css += QStringLiteral("QPushButton[variant=\"filled\"] { background: %1; color: %2; padding: %3px %4px; }\n"
                          "QPushButton[variant=\"filled\"]:hover { background: %5; }\n"
                          "QPushButton[variant=\"filled\"]:pressed { background: %6; }\n"
                          "QPushButton[variant=\"filled\"]:disabled { background: %7; color: %8; }\n")
               .arg(primary, onPrimary)
               .arg(t.buttonPaddingV)
               .arg(t.buttonPaddingH)
               .arg(cssColor(over(s.primary, s.onPrimary, 0.08)), cssColor(over(s.primary, s.onPrimary, 0.12)),
                    disabledFill, disabledText);
    css += QStringLiteral("QPushButton[variant=\"danger\"] { background: %1; color: %2; padding: %3px %4px; }\n"
                          "QPushButton[variant=\"danger\"]:hover { background: %5; }\n"
                          "QPushButton[variant=\"danger\"]:pressed { background: %6; }\n"
                          "QPushButton[variant=\"danger\"]:disabled { background: %7; color: %8; }\n")
               .arg(cssColor(s.error), cssColor(s.onError))
               .arg(t.buttonPaddingV)
               .arg(t.buttonPaddingH)
               .arg(cssColor(over(s.error, s.onError, 0.08)), cssColor(over(s.error, s.onError, 0.12)), disabledFill,
                    disabledText);
    css += QStringLiteral("QPushButton[variant=\"outlined\"] { border: 1px solid %1; color: %2; padding: %3px 16px; }\n"
                          "QPushButton[variant=\"outlined\"]:disabled { border-color: %4; color: %5; }\n")
               .arg(cssColor(s.outline), accent)
               .arg(std::max(1, textPadV - 1))
               .arg(disabledFill, disabledText);
    css += QStringLiteral(
               "QToolButton { border: none; border-radius: %1px; padding: 4px; background: transparent; color: %2;"
               " outline: none; }\n"
               "QToolButton:hover { background: %3; }\n"
               "QToolButton:pressed, QToolButton:checked { background: %4; }\n"
               "QToolButton:disabled { color: %5; }\n")
               .arg(t.buttonRadius)
               .arg(text, hover, cssColor(over(t.bx.hover, t.text, 0.06)), disabledText);

    // Text fields: filled, rounded, no border line in any state.
    css +=
        QStringLiteral(
            "QLineEdit, QPlainTextEdit, QTextEdit, QAbstractSpinBox, QComboBox {"
            " background: %1; color: %2; border: none; border-radius: %3px; padding: %4px;"
            " selection-background-color: %5; selection-color: %6; }\n"
            "QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QAbstractSpinBox:disabled,"
            " QComboBox:disabled { color: %7; }\n"
            "QTextEdit[readOnly=\"true\"], QPlainTextEdit[readOnly=\"true\"], QTextBrowser { background: transparent; padding: 0px; }\n"
            "QComboBox QAbstractItemView { background: %8; color: %2; border: 1px solid %9; outline: none;"
            " selection-background-color: %10; selection-color: %2; }\n")
            .arg(fieldFill, text)
            .arg(t.fieldRadius)
            .arg(t.fieldPadding)
            .arg(cssColor(withAlpha(s.primary, 0.35)), text, disabledText, cssColor(s.surface), border, hover);
    css += QStringLiteral("QComboBox { padding-right: 36px; }\n"
                          "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
                          " width: 32px; border: none; background: transparent; }\n");
    if (const QString chevron = chevronFile(t.bx.muted); !chevron.isEmpty())
        css +=
            QStringLiteral("QComboBox::down-arrow { image: url(\"%1\"); width: 12px; height: 12px; }\n").arg(chevron);

    css += QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }\n"
                          "QMenu::item { padding: 8px 16px; border-radius: 6px; }\n"
                          "QMenu::item:selected { background: %4; }\n"
                          "QMenu::item:disabled { color: %5; }\n"
                          "QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }\n")
               .arg(cssColor(s.surface), text, border, hover, muted);
    css += QStringLiteral("QToolTip { background: %1; color: %2; border: none; padding: 4px 8px; }\n")
               .arg(cssColor(s.inverseSurface), cssColor(s.onInverseSurface));

    css += QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; }\n"
                          "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px; }\n"
                          "QScrollBar::handle { background: %1; border-radius: 4px; margin: 2px; }\n"
                          "QScrollBar::handle:vertical { min-height: 24px; }\n"
                          "QScrollBar::handle:horizontal { min-width: 24px; }\n"
                          "QScrollBar::handle:hover { background: %2; }\n"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }\n"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
               .arg(border, muted);

    // The focus ring: a 2-pixel line in the accent colour (the text colour on a filled button),
    // drawn in place of the padding it takes, so nothing moves when the focus arrives. Read-only
    // text views get none: their text is laid out to match what is painted around them.
    const QString ring = primary;
    const auto less = [](int px) { return std::max(0, px - 2); };
    css += QStringLiteral("QPushButton:focus { border: 2px solid %1; padding: %2px 10px; }\n"
                          "QPushButton[variant=\"filled\"]:focus, QPushButton[variant=\"danger\"]:focus {"
                          " border: 2px solid %3; padding: %4px %5px; }\n"
                          "QPushButton[variant=\"outlined\"]:focus { border: 2px solid %1; padding: %6px 15px; }\n"
                          "QToolButton:focus { border: 2px solid %1; padding: 2px; }\n")
               .arg(ring)
               .arg(less(textPadV))
               .arg(text)
               .arg(less(t.buttonPaddingV))
               .arg(less(t.buttonPaddingH))
               .arg(less(std::max(1, textPadV - 1) + 1));
    css += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QAbstractSpinBox:focus,"
                          " QComboBox:focus { border: 2px solid %1; padding: %2px; }\n"
                          "QComboBox:focus { padding-right: 34px; }\n"
                          "QTextEdit[readOnly=\"true\"]:focus, QPlainTextEdit[readOnly=\"true\"]:focus,"
                          " QTextBrowser:focus { border: none; padding: 0px; }\n")
               .arg(ring)
               .arg(less(t.fieldPadding));

    // Tones and surfaces that widgets choose through theme::setTone and dynamic properties.
    css += QStringLiteral("QLabel[tone=\"muted\"] { color: %1; }\n"
                          "QLabel[tone=\"error\"] { color: %2; }\n"
                          "QLabel[tone=\"primary\"] { color: %3; }\n"
                          "*[surface=\"sidebar\"] { background: %4; }\n"
                          "*[surface=\"hover\"] { background: %5; }\n"
                          "*[surface=\"bubble\"] { background: %6; }\n"
                          "*[surface=\"page\"] { background: %7; }\n")
               .arg(muted, cssColor(errorText(t)), accent, cssColor(t.bx.sidebar), hover, cssColor(t.bx.userBubble),
                    page);
    return css;
}

void apply(const ThemeData &t)
{
    if (!savedPlatformPalette())
        savedPlatformPalette() = QGuiApplication::palette();
    currentTheme() = t;
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // Fusion draws every control from the palette, so both themes look alike on every desktop.
    // Set once: under the style sheet the application's style is the sheet's wrapper, which has
    // another name, and setting Fusion again would restyle every widget twice per change. The
    // application owns the style and deletes it when another replaces it.
    static QPointer<QStyle> fusionStyle;
    if (!fusionStyle) {
        if (app->style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0) {
            fusionStyle = app->style();
        } else if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
            fusionStyle = fusion;
        }
    }
    QApplication::setPalette(paletteFor(t));
    QApplication::setFont(t.font(TextRole::BodyMedium));
    installWindowSheets(app, styleSheetFor(t));
}

const ThemeData &current()
{
    return currentTheme();
}

const BXColors &bx()
{
    return currentTheme().bx;
}

QPalette platformPalette()
{
    return savedPlatformPalette().value_or(QGuiApplication::palette());
}

namespace {

// Sets the dynamic property that the style sheet selects on and has the widget styled afresh.
void restyle(QWidget *widget, const char *property, const char *value)
{
    widget->setProperty(property, QString::fromLatin1(value));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

void setVariant(QWidget *button, ButtonVariant variant)
{
    if (!button)
        return;
    const char *name = "text";
    switch (variant) {
    case ButtonVariant::Text:
        name = "text";
        break;
    case ButtonVariant::Filled:
        name = "filled";
        break;
    case ButtonVariant::Outlined:
        name = "outlined";
        break;
    case ButtonVariant::Danger:
        name = "danger";
        break;
    }
    restyle(button, "variant", name);
}

void setTone(QWidget *label, TextTone tone)
{
    if (!label)
        return;
    const char *name = "normal";
    switch (tone) {
    case TextTone::Normal:
        name = "normal";
        break;
    case TextTone::Muted:
        name = "muted";
        break;
    case TextTone::Error:
        name = "error";
        break;
    case TextTone::Primary:
        name = "primary";
        break;
    }
    restyle(label, "tone", name);
}

} // namespace theme
