#include "ui/kit/theme.h"
#include "ui/kit/theme_switcher.h"
#include "waits.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

QColor argb(quint32 v)
{
    return QColor::fromRgba(v);
}

// The colour of one pixel of a widget as it is drawn now (children included).
QColor pixelOf(QWidget *w, QPoint at)
{
    return w->grab().toImage().pixelColor(at * w->devicePixelRatioF());
}

bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// The contrast ratio of two opaque colours as the accessibility guidelines define it: 1 for the
// same colour, 21 for black on white.
double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every channel of the colour lies strictly between the two ends, where they differ.
bool strictlyBetween(const QColor &c, const QColor &a, const QColor &b)
{
    const auto between = [](int v, int x, int y) { return x == y ? v == x : v > std::min(x, y) && v < std::max(x, y); };
    return between(c.red(), a.red(), b.red()) && between(c.green(), a.green(), b.green())
           && between(c.blue(), a.blue(), b.blue());
}

} // namespace

Q_DECLARE_METATYPE(Brightness)
Q_DECLARE_METATYPE(ThemeMode)
Q_DECLARE_METATYPE(platform::ColorScheme)

class TestTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void coloursAreReadableAndDistinct_data();
    void coloursAreReadableAndDistinct();
    void paletteCarriesTheTheme_data();
    void paletteCarriesTheTheme();
    void generatedRolesFollowTheSeed();
    void lerpInterpolatesEachColour();
    void themeLerpMovesEveryColour();

    void fontsAreInterWithArabicFallbackAndJetBrainsMonoForCode();
    void applyingPaintsButtonsAndFields();
    void shownWidgetsTakeEachThemeInOneRestyle();
    void everyWindowTakesTheTheme();

    void modeResolvesBrightness_data();
    void modeResolvesBrightness();
    void switchingCrossFadesFromTheOldLookToTheNew();
    void changeDuringAFadeGoesOnFromWhatIsShown();
    void noChangeNoFade();
    void desktopChangesMatterOnlyInSystemMode();
    void windowWithItsOwnSheetKeepsTheThemeUnderIt();

private:
    ThemeData themeOf(const QString &name)
    {
        return name == QLatin1String("dark") ? theme::buildDarkTheme() : theme::buildLightTheme();
    }
};

void TestTheme::coloursAreReadableAndDistinct_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << "light" << false;
    QTest::newRow("dark") << "dark" << true;
}

void TestTheme::coloursAreReadableAndDistinct()
{
    QFETCH(QString, which);
    QFETCH(bool, dark);
    const ThemeData t = themeOf(which);
    QCOMPARE(t.isDark(), dark);
    QCOMPARE(t.pageBackground.lightnessF() < 0.5, dark);
    // Both themes are the brand's: the seed is their primary colour, the page their surface.
    QCOMPARE(t.scheme.primary, theme::seedColor());
    QCOMPARE(t.scheme.surface, t.pageBackground);

    // Text, muted text and the labels of filled buttons stay readable (4.5:1 at the least, body
    // text 7:1), and muted text is quieter than body text.
    const auto ratio = [](const QColor &a, const QColor &b) { return qPrintable(QString::number(contrast(a, b))); };
    QVERIFY2(contrast(t.text, t.pageBackground) >= 7.0, ratio(t.text, t.pageBackground));
    QVERIFY2(contrast(t.bx.muted, t.pageBackground) >= 4.5, ratio(t.bx.muted, t.pageBackground));
    QVERIFY2(contrast(t.scheme.onPrimary, t.scheme.primary) >= 4.5, ratio(t.scheme.onPrimary, t.scheme.primary));
    QVERIFY(contrast(t.bx.muted, t.pageBackground) < contrast(t.text, t.pageBackground));

    // The quiet fills and lines differ from the page but stay quiet; a border shows more than a
    // hover fill, so a hovered row inside a card keeps its outline, and a hovered row of the
    // sidebar stands out from the sidebar.
    for (const QColor &quiet : {t.bx.sidebar, t.bx.hover, t.bx.border, t.bx.userBubble}) {
        QVERIFY2(quiet != t.pageBackground, qPrintable(describe(quiet)));
        QVERIFY2(contrast(quiet, t.pageBackground) < 1.6, ratio(quiet, t.pageBackground));
    }
    QVERIFY(contrast(t.bx.border, t.pageBackground) > contrast(t.bx.hover, t.pageBackground));
    QVERIFY(t.bx.hover != t.bx.sidebar);
}

void TestTheme::paletteCarriesTheTheme_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("light") << "light";
    QTest::newRow("dark") << "dark";
}

void TestTheme::paletteCarriesTheTheme()
{
    QFETCH(QString, which);
    const ThemeData t = themeOf(which);
    QCOMPARE(t.bx, which == QLatin1String("dark") ? BXColors::dark() : BXColors::light());

    // The application palette carries the theme's roles, so plain widgets match the screens.
    const QPalette p = theme::paletteFor(t);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        QCOMPARE(p.color(g, QPalette::Window), t.pageBackground);
        QCOMPARE(p.color(g, QPalette::Base), t.pageBackground);
        QCOMPARE(p.color(g, QPalette::WindowText), t.text);
        QCOMPARE(p.color(g, QPalette::Text), t.text);
        QCOMPARE(p.color(g, QPalette::Highlight), t.scheme.primary);
        QCOMPARE(p.color(g, QPalette::HighlightedText), t.scheme.onPrimary);
        // Hints and links take the muted and the accent colour, readable on their surfaces.
        QCOMPARE(p.color(g, QPalette::PlaceholderText),
                 theme::readableOn(t.bx.muted, t.scheme.surfaceContainerHighest));
        QCOMPARE(p.color(g, QPalette::Link), theme::accentText(t));
    }
    // Disabled text is faded, not a different hue.
    const QColor disabled = p.color(QPalette::Disabled, QPalette::Text);
    QCOMPARE(disabled.rgb(), t.text.rgb());
    QVERIFY(disabled.alpha() < 128);

    // theme::bx() is the palette extension of the theme in effect.
    theme::apply(t);
    QCOMPARE(theme::bx(), t.bx);
}

void TestTheme::generatedRolesFollowTheSeed()
{
    const QColor seed = theme::seedColor();
    const ColorScheme light = ColorScheme::fromSeed(seed, Brightness::Light);
    const ColorScheme dark = ColorScheme::fromSeed(seed, Brightness::Dark);

    // Containers keep the seed's hue (blue), light ones pale and dark ones deep.
    for (const QColor &c : {light.primaryContainer, light.onPrimaryContainer, dark.primaryContainer, dark.primary})
        QVERIFY2(c.hslHue() >= 200 && c.hslHue() <= 240, qPrintable(describe(c)));
    QVERIFY(light.primaryContainer.lightnessF() > 0.8);
    QVERIFY(light.onPrimaryContainer.lightnessF() < 0.25);
    QVERIFY(dark.primaryContainer.lightnessF() < 0.45);
    // Neutrals are nearly grey; surfaces are light in the light scheme and dark in the dark one.
    QVERIFY(light.surface.lightnessF() > 0.95 && dark.surface.lightnessF() < 0.15);
    QVERIFY(light.onSurface.lightnessF() < 0.15 && dark.onSurface.lightnessF() > 0.85);
    QVERIFY(light.surfaceContainerHighest.hslSaturationF() < 0.3);
    QVERIFY(light.surfaceContainerHighest.lightnessF() < light.surface.lightnessF());
    QVERIFY(dark.surfaceContainerHighest.lightnessF() > dark.surface.lightnessF());
    QVERIFY(light.outline.lightnessF() < light.outlineVariant.lightnessF());
    // The error colours do not come from the seed: red whatever the seed, deep on light pages and
    // pale on dark ones.
    const QColor green(0, 160, 60);
    QCOMPARE(ColorScheme::fromSeed(green, Brightness::Light).error, light.error);
    QCOMPARE(ColorScheme::fromSeed(green, Brightness::Dark).error, dark.error);
    for (const QColor &c : {light.error, dark.error})
        QVERIFY2(c.hslHue() <= 15 || c.hslHue() >= 345, qPrintable(describe(c)));
    QVERIFY(light.error.lightnessF() < dark.error.lightnessF());
    // The themes override only what they name.
    const ThemeData lt = theme::buildLightTheme();
    QCOMPARE(lt.scheme.primaryContainer, light.primaryContainer);
    QCOMPARE(lt.scheme.onSurface, light.onSurface);
}

void TestTheme::lerpInterpolatesEachColour()
{
    const BXColors a = BXColors::light();
    const BXColors b = BXColors::dark();
    QCOMPARE(a.lerp(b, 0.0), a);
    QCOMPARE(a.lerp(b, 1.0), b);

    // Every role moves, channel by channel, and halfway values are cut to whole numbers:
    // 200 -> 100 is 150, 100 -> 201 is 150.5 and 0 -> 255 is 127.5.
    const QColor from(200, 100, 0), to(100, 201, 255), halfway(150, 150, 127);
    const BXColors ends[2] = {{from, from, from, from, from}, {to, to, to, to, to}};
    const BXColors mid = ends[0].lerp(ends[1], 0.5);
    QCOMPARE(mid, (BXColors{halfway, halfway, halfway, halfway, halfway}));
    // Alpha is interpolated too, and values beyond the ends stay in range.
    BXColors clear = a;
    clear.hover = QColor(0, 0, 0, 0);
    QCOMPARE(clear.lerp(a, 0.5).hover.alpha(), 127);
    QCOMPARE(ends[0].lerp(ends[1], 2.0).sidebar, QColor(0, 255, 255)); // 200 - 200, 100 + 202, 0 + 510
    QCOMPARE(ends[0].lerp(ends[1], -1.0).sidebar, QColor(255, 0, 0));  // 200 + 100, 100 - 101, 0 - 255
}

void TestTheme::themeLerpMovesEveryColour()
{
    const ThemeData l = theme::buildLightTheme();
    const ThemeData d = theme::buildDarkTheme();
    QCOMPARE(l.lerp(d, 0.0), l);
    QCOMPARE(l.lerp(d, 1.0), d);
    const ThemeData mid = l.lerp(d, 0.5);
    QCOMPARE(mid.bx, l.bx.lerp(d.bx, 0.5));
    for (const auto &[name, m, a, b] :
         {std::tuple{"page", mid.pageBackground, l.pageBackground, d.pageBackground},
          std::tuple{"text", mid.text, l.text, d.text},
          std::tuple{"onPrimary", mid.scheme.onPrimary, l.scheme.onPrimary, d.scheme.onPrimary},
          std::tuple{"surface", mid.scheme.surface, l.scheme.surface, d.scheme.surface}})
        QVERIFY2(strictlyBetween(m, a, b), name);
    QCOMPARE(mid.scheme.brightness, Brightness::Dark); // the other's from halfway
}

void TestTheme::fontsAreInterWithArabicFallbackAndJetBrainsMonoForCode()
{
    const ThemeData t = theme::buildLightTheme();
    const QFont body = t.font(TextRole::BodyMedium);
    QCOMPARE(body.families(), (QStringList{QStringLiteral("Inter"), QStringLiteral("Noto Sans Arabic"),
                                           QStringLiteral("Noto Color Emoji")}));
    QCOMPARE(body.pixelSize(), 14);
    QCOMPARE(t.font(TextRole::TitleMedium).weight(), QFont::Medium);
    QCOMPARE(t.font(TextRole::DisplayLarge).pixelSize(), 57);
    const QFont code = t.codeFont(12.5);
    QCOMPARE(code.families(), (QStringList{QStringLiteral("JetBrains Mono"), QStringLiteral("Noto Color Emoji")}));
    QCOMPARE(code.pixelSize(), 13);

    const QStringList installed = QFontDatabase::families();
    if (!installed.contains(QStringLiteral("Inter")) || !installed.contains(QStringLiteral("Noto Sans Arabic"))
        || !installed.contains(QStringLiteral("JetBrains Mono")))
        QSKIP("the fonts of the look are not installed (scripts/install-deps.sh installs them)");

    QCOMPARE(QFontInfo(body).family(), QStringLiteral("Inter"));
    QCOMPARE(QFontInfo(code).family(), QStringLiteral("JetBrains Mono"));
    QVERIFY(QFontInfo(code).fixedPitch());

    // Latin text is set in Inter and Arabic text falls back to Noto Sans Arabic, not to whatever
    // font the system would pick for Arabic.
    QTextLayout layout(QString::fromUtf8("Send إرسال"), body);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList used;
    for (const QGlyphRun &run : layout.glyphRuns())
        used.append(run.rawFont().familyName());
    QVERIFY2(used.contains(QStringLiteral("Inter")), qPrintable(used.join(QLatin1Char(','))));
    QVERIFY2(used.contains(QStringLiteral("Noto Sans Arabic")), qPrintable(used.join(QLatin1Char(','))));

    // An emoji (the paper clip before an attached document's name) takes the colour emoji face,
    // and the digits beside it stay in Inter.
    if (!installed.contains(QStringLiteral("Noto Color Emoji")))
        QSKIP("the emoji font is not installed (scripts/install-deps.sh installs it)");
    for (const QFont &font : {body, code}) {
        QTextLayout clip(QString::fromUtf8("\U0001F4CE report 2.pdf"), font);
        clip.beginLayout();
        clip.createLine();
        clip.endLayout();
        QStringList faces;
        for (const QGlyphRun &run : clip.glyphRuns())
            faces.append(run.rawFont().familyName());
        QVERIFY2(faces.contains(QStringLiteral("Noto Color Emoji")), qPrintable(faces.join(QLatin1Char(','))));
        QVERIFY2(faces.contains(QFontInfo(font).family()), qPrintable(faces.join(QLatin1Char(','))));
    }
}

void TestTheme::applyingPaintsButtonsAndFields()
{
    for (const ThemeData &t : {theme::buildLightTheme(), theme::buildDarkTheme()}) {
        theme::apply(t);
        QCOMPARE(QApplication::palette().color(QPalette::Window), t.pageBackground);
        QCOMPARE(QApplication::font().families().value(0), QStringLiteral("Inter"));
        QCOMPARE(theme::current(), t);

        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        auto *filled = new QPushButton(QStringLiteral("Save"));
        theme::setVariant(filled, ButtonVariant::Filled);
        auto *danger = new QPushButton(QStringLiteral("Delete"));
        theme::setVariant(danger, ButtonVariant::Danger);
        auto *field = new QLineEdit;
        layout->addWidget(filled);
        layout->addWidget(danger);
        layout->addWidget(field);
        page.resize(300, 200);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));

        // Inside the rounded corners, away from the label: the fill colours of the theme.
        const QPoint inside(8, 8);
        QVERIFY2(near(pixelOf(filled, inside), t.scheme.primary), qPrintable(describe(pixelOf(filled, inside))));
        QVERIFY2(near(pixelOf(danger, inside), t.scheme.error), qPrintable(describe(pixelOf(danger, inside))));
        QVERIFY2(near(pixelOf(field, QPoint(8, field->height() / 2)), t.scheme.surfaceContainerHighest),
                 qPrintable(describe(pixelOf(field, QPoint(8, field->height() / 2)))));
        // No border line: the field's fill reaches its straight edge.
        QVERIFY(near(pixelOf(field, QPoint(field->width() / 2, 0)), t.scheme.surfaceContainerHighest));
        // The corner lies outside the radius 8 and shows the page.
        QVERIFY(near(pixelOf(&page, filled->geometry().topLeft()), t.pageBackground));
        QVERIFY(filled->sizeHint().height() >= 14 + 2 * 14);
    }
}

// A change restyles what is on screen as the new sheet alone would (not for the style again), a
// widget deep in a window no more often than one at its top (not once per ancestor), and it shows
// the new theme.
void TestTheme::shownWidgetsTakeEachThemeInOneRestyle()
{
    theme::apply(theme::buildLightTheme());
    QWidget page;
    auto *layout = new QVBoxLayout(&page);
    auto *filled = new QPushButton(QStringLiteral("Save"));
    theme::setVariant(filled, ButtonVariant::Filled);
    layout->addWidget(filled);
    QWidget *nest = &page;
    for (int i = 0; i < 6; ++i) {
        auto *inner = new QWidget;
        (new QVBoxLayout(inner))->setContentsMargins(0, 0, 0, 0);
        nest->layout()->addWidget(inner);
        nest = inner;
    }
    auto *deep = new QPushButton(QStringLiteral("Send"));
    theme::setVariant(deep, ButtonVariant::Filled);
    nest->layout()->addWidget(deep);
    page.resize(300, 160);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    struct Restyles : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::StyleChange;
            return false;
        }
    } top, bottom;
    filled->installEventFilter(&top);
    deep->installEventFilter(&bottom);
    for (const ThemeData &t : {theme::buildDarkTheme(), theme::buildLightTheme(), theme::buildDarkTheme()}) {
        // The yardstick: what setting the window's sheet again alone does to a widget.
        top.count = bottom.count = 0;
        page.setStyleSheet(page.styleSheet());
        const int sheetAlone = top.count;
        QVERIFY(sheetAlone > 0);
        top.count = bottom.count = 0;
        theme::apply(t);
        QCOMPARE(top.count, sheetAlone);
        QCOMPARE(bottom.count, sheetAlone);
        for (QPushButton *b : {filled, deep})
            QVERIFY2(near(pixelOf(b, QPoint(8, 8)), t.scheme.primary), qPrintable(describe(pixelOf(b, QPoint(8, 8)))));
        QCOMPARE(QApplication::palette().color(QPalette::Window), t.pageBackground);
    }
}

// Every kind of window shows the theme after a change either way: the main window, a menu opened
// from it, a dialog with a parent and one without, a tooltip, a window made after the change, and
// a widget first styled alone and then put into a window whose own sheet outranks the theme.
void TestTheme::everyWindowTakesTheTheme()
{
    theme::apply(theme::buildLightTheme());
    const auto filledButton = [](QWidget *window) {
        auto *layout = new QVBoxLayout(window);
        auto *b = new QPushButton(QStringLiteral("Save"));
        theme::setVariant(b, ButtonVariant::Filled);
        layout->addWidget(b);
        window->resize(240, 100);
        return b;
    };
    QWidget main;
    QPushButton *mainButton = filledButton(&main);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main, waits::kLimitMs));

    auto *menu = new QMenu(&main);
    menu->addAction(QStringLiteral("Rename"));
    menu->addAction(QStringLiteral("Delete"));
    menu->popup(main.mapToGlobal(QPoint(10, 10)));
    QVERIFY(QTest::qWaitForWindowExposed(menu, waits::kLimitMs));

    auto *child = new QDialog(&main);
    QPushButton *childButton = filledButton(child);
    child->show();
    QVERIFY(QTest::qWaitForWindowExposed(child, waits::kLimitMs));

    QDialog alone;
    QPushButton *aloneButton = filledButton(&alone);
    alone.show();
    QVERIFY(QTest::qWaitForWindowExposed(&alone, waits::kLimitMs));

    // The tooltip shown before a change, or (when a change closed it) one shown after it.
    const auto tooltip = [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible())
                return w;
        QToolTip::showText(main.mapToGlobal(QPoint(20, 20)), QStringLiteral("Attach a file"), mainButton);
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible())
                return w;
        return static_cast<QWidget *>(nullptr);
    };
    QVERIFY(tooltip());

    for (const ThemeData &t : {theme::buildDarkTheme(), theme::buildLightTheme()}) {
        theme::apply(t);
        const QString label = t.isDark() ? QStringLiteral("dark") : QStringLiteral("light");
        for (QPushButton *b : {mainButton, childButton, aloneButton})
            QVERIFY2(near(pixelOf(b, QPoint(8, 8)), t.scheme.primary),
                     qPrintable(label + u' ' + b->window()->metaObject()->className() + u' '
                                + describe(pixelOf(b, QPoint(8, 8)))));
        // The menu's border line and its fill inside it.
        QVERIFY2(near(pixelOf(menu, QPoint(0, menu->height() / 2)), t.bx.border),
                 qPrintable(label + u' ' + describe(pixelOf(menu, QPoint(0, menu->height() / 2)))));
        QVERIFY2(near(pixelOf(menu, QPoint(2, 2)), t.scheme.surface),
                 qPrintable(label + u' ' + describe(pixelOf(menu, QPoint(2, 2)))));
        QWidget *tip = tooltip();
        QVERIFY(tip);
        QVERIFY2(near(pixelOf(tip, QPoint(2, tip->height() / 2)), t.scheme.inverseSurface),
                 qPrintable(label + u' ' + describe(pixelOf(tip, QPoint(2, tip->height() / 2)))));

        QWidget later;
        QPushButton *laterButton = filledButton(&later);
        later.show();
        QVERIFY(QTest::qWaitForWindowExposed(&later, waits::kLimitMs));
        QVERIFY2(near(pixelOf(laterButton, QPoint(8, 8)), t.scheme.primary),
                 qPrintable(label + u' ' + describe(pixelOf(laterButton, QPoint(8, 8)))));

        // Styled while it had no parent, then moved into a window that sets its own fill.
        auto *moved = new QPushButton(QStringLiteral("Go"));
        theme::setVariant(moved, ButtonVariant::Filled);
        moved->ensurePolished();
        QWidget host;
        auto *box = new QWidget;
        box->setStyleSheet(QStringLiteral("QPushButton[variant=\"filled\"] { background: #336699; }"));
        (new QVBoxLayout(&host))->addWidget(box);
        (new QVBoxLayout(box))->addWidget(moved);
        host.resize(200, 80);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
        QVERIFY2(near(pixelOf(moved, QPoint(8, 8)), argb(0xFF336699)),
                 qPrintable(label + u' ' + describe(pixelOf(moved, QPoint(8, 8)))));
    }
    QToolTip::hideText();
}

// A window with a sheet of its own still has the theme under it, both ways. (Last: from then on the
// theme also lies on the application.)
void TestTheme::windowWithItsOwnSheetKeepsTheThemeUnderIt()
{
    theme::apply(theme::buildLightTheme());
    QWidget window;
    window.setStyleSheet(QStringLiteral("QLabel { color: #336699; }"));
    auto *layout = new QVBoxLayout(&window);
    auto *filled = new QPushButton(QStringLiteral("Save"));
    theme::setVariant(filled, ButtonVariant::Filled);
    layout->addWidget(filled);
    window.resize(240, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    QCOMPARE(window.styleSheet(), QStringLiteral("QLabel { color: #336699; }"));
    for (const ThemeData &t : {theme::buildLightTheme(), theme::buildDarkTheme(), theme::buildLightTheme()}) {
        if (t != theme::current())
            theme::apply(t);
        QVERIFY2(near(pixelOf(filled, QPoint(8, 8)), t.scheme.primary),
                 qPrintable(describe(pixelOf(filled, QPoint(8, 8)))));
        QCOMPARE(window.styleSheet(), QStringLiteral("QLabel { color: #336699; }"));
    }
}

void TestTheme::modeResolvesBrightness_data()
{
    QTest::addColumn<ThemeMode>("mode");
    QTest::addColumn<platform::ColorScheme>("desktop");
    QTest::addColumn<bool>("darkPlatformPalette");
    QTest::addColumn<Brightness>("expected");
    using M = ThemeMode;
    using S = platform::ColorScheme;
    QTest::newRow("light ignores desktop") << M::light << S::Dark << true << Brightness::Light;
    QTest::newRow("dark ignores desktop") << M::dark << S::Light << false << Brightness::Dark;
    QTest::newRow("system dark desktop") << M::system << S::Dark << false << Brightness::Dark;
    QTest::newRow("system light desktop") << M::system << S::Light << true << Brightness::Light;
    QTest::newRow("system, no word, dark palette") << M::system << S::Unknown << true << Brightness::Dark;
    QTest::newRow("system, no word, light palette") << M::system << S::Unknown << false << Brightness::Light;
}

void TestTheme::modeResolvesBrightness()
{
    QFETCH(ThemeMode, mode);
    QFETCH(platform::ColorScheme, desktop);
    QFETCH(bool, darkPlatformPalette);
    QFETCH(Brightness, expected);
    QPalette palette;
    palette.setColor(QPalette::Window, darkPlatformPalette ? QColor(0x30, 0x30, 0x30) : QColor(0xEF, 0xEF, 0xEF));
    palette.setColor(QPalette::WindowText, darkPlatformPalette ? QColor(0xEE, 0xEE, 0xEE) : QColor(0x10, 0x10, 0x10));
    QCOMPARE(theme::resolveBrightness(mode, desktop, palette), expected);
}

void TestTheme::switchingCrossFadesFromTheOldLookToTheNew()
{
    ThemeSwitcher switcher(nullptr, false);
    switcher.setMode(ThemeMode::light);
    switcher.applyNow();
    QCOMPARE(theme::current().pageBackground, argb(0xFFFFFFFF));

    QWidget window;
    window.resize(200, 120);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    const int childrenBefore = window.findChildren<QWidget *>().size();
    const QPoint spot(100, 60);
    QVERIFY(near(pixelOf(&window, spot), argb(0xFFFFFFFF)));

    QSignalSpy changed(&switcher, &ThemeSwitcher::themeChanged);
    switcher.setMode(ThemeMode::dark);
    QCOMPARE(changed.count(), 1);
    // The new theme is in effect at once, for every reader of the palette...
    QCOMPARE(theme::current().pageBackground, argb(0xFF1C1C1C));
    QCOMPARE(QApplication::palette().color(QPalette::Window), argb(0xFF1C1C1C));
    QCOMPARE(theme::bx(), BXColors::dark());
    // ...and on screen the old look fades into it over the transition.
    QVariantAnimation *fade = switcher.transition();
    QVERIFY(fade);
    QCOMPARE(fade->duration(), ThemeSwitcher::defaultTransitionMs);
    fade->pause();
    fade->setCurrentTime(0);
    QVERIFY2(near(pixelOf(&window, spot), argb(0xFFFFFFFF)), qPrintable(describe(pixelOf(&window, spot))));
    fade->setCurrentTime(fade->duration() / 2);
    const QColor halfway(141, 141, 141); // white and 0xFF1C1C1C in equal parts
    QVERIFY2(near(pixelOf(&window, spot), halfway, 3), qPrintable(describe(pixelOf(&window, spot))));
    fade->resume();
    QVERIFY(waits::until([&] { return switcher.transition() == nullptr; }));
    QVERIFY(near(pixelOf(&window, spot), argb(0xFF1C1C1C)));
    QCOMPARE(window.findChildren<QWidget *>().size(), childrenBefore); // no cover left behind
    QCOMPARE(changed.count(), 1);
}

void TestTheme::changeDuringAFadeGoesOnFromWhatIsShown()
{
    ThemeSwitcher switcher(nullptr, false);
    switcher.setMode(ThemeMode::light);
    switcher.applyNow();
    QWidget window;
    window.resize(160, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    const int childrenBefore = window.findChildren<QWidget *>().size();
    const QPoint spot(80, 50);

    switcher.setMode(ThemeMode::dark);
    switcher.transition()->pause();
    switcher.transition()->setCurrentTime(ThemeSwitcher::defaultTransitionMs / 2);
    const QColor shown = pixelOf(&window, spot);

    switcher.setMode(ThemeMode::light); // back again halfway through
    QVERIFY(switcher.transition());
    switcher.transition()->pause();
    QCOMPARE(window.findChildren<QWidget *>().size(), childrenBefore + 1); // one cover, not two
    QVERIFY2(near(pixelOf(&window, spot), shown, 3), qPrintable(describe(pixelOf(&window, spot))));
    switcher.transition()->resume();
    QVERIFY(waits::until([&] { return switcher.transition() == nullptr; }));
    QVERIFY(near(pixelOf(&window, spot), argb(0xFFFFFFFF)));
    QCOMPARE(window.findChildren<QWidget *>().size(), childrenBefore);
}

void TestTheme::noChangeNoFade()
{
    ThemeSwitcher switcher(nullptr, false);
    switcher.setDesktopScheme(platform::ColorScheme::Dark);
    switcher.setMode(ThemeMode::system);
    switcher.applyNow();
    QCOMPARE(switcher.brightness(), Brightness::Dark);
    QWidget window;
    window.resize(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));

    QSignalSpy changed(&switcher, &ThemeSwitcher::themeChanged);
    switcher.setMode(ThemeMode::dark); // same brightness as the desktop's
    switcher.setMode(ThemeMode::dark);
    QCOMPARE(changed.count(), 0);
    QVERIFY(!switcher.transition());

    switcher.setTransitionMs(0);
    switcher.setMode(ThemeMode::light); // no transition asked: at once
    QCOMPARE(changed.count(), 1);
    QVERIFY(!switcher.transition());
    QVERIFY(near(pixelOf(&window, QPoint(50, 50)), argb(0xFFFFFFFF)));
}

void TestTheme::desktopChangesMatterOnlyInSystemMode()
{
    ThemeSwitcher switcher(nullptr, false);
    switcher.setTransitionMs(0);
    switcher.setDesktopScheme(platform::ColorScheme::Light);
    switcher.setMode(ThemeMode::system);
    switcher.applyNow();
    QSignalSpy changed(&switcher, &ThemeSwitcher::themeChanged);

    switcher.setDesktopScheme(platform::ColorScheme::Dark);
    QCOMPARE(changed.count(), 1);
    QVERIFY(theme::current().isDark());

    switcher.setMode(ThemeMode::light);
    QCOMPARE(changed.count(), 2);
    switcher.setDesktopScheme(platform::ColorScheme::Light);
    switcher.setDesktopScheme(platform::ColorScheme::Dark);
    QCOMPARE(changed.count(), 2);
    QVERIFY(!theme::current().isDark());

    switcher.setMode(ThemeMode::system); // follows the desktop again
    QCOMPARE(changed.count(), 3);
    QVERIFY(theme::current().isDark());
}

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
