#include "ui/kit/theme.h"
#include "ui/kit/theme_switcher.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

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

} // namespace

Q_DECLARE_METATYPE(Brightness)
Q_DECLARE_METATYPE(ThemeMode)
Q_DECLARE_METATYPE(platform::ColorScheme)

class TestTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void themeColours_data();
    void themeColours();
    void paletteExtension_data();
    void paletteExtension();
    void generatedRolesFollowTheSeed();
    void lerpInterpolatesEachColour();
    void themeLerpMovesEveryColour();

    void fontsAreInterWithArabicFallbackAndJetBrainsMonoForCode();
    void applyingPaintsButtonsAndFields();

    void modeResolvesBrightness_data();
    void modeResolvesBrightness();
    void switchingCrossFadesFromTheOldLookToTheNew();
    void changeDuringAFadeGoesOnFromWhatIsShown();
    void noChangeNoFade();
    void desktopChangesMatterOnlyInSystemMode();

private:
    ThemeData themeOf(const QString &name) { return name == QLatin1String("dark") ? theme::buildDarkTheme() : theme::buildLightTheme(); }
};

void TestTheme::themeColours_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("page");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("primary");
    QTest::addColumn<QColor>("onPrimary");
    QTest::addColumn<QColor>("surface");
    QTest::newRow("light") << "light" << false << argb(0xFFFFFFFF) << argb(0xFF17171C) << argb(0xFF2563EB)
                           << argb(0xFFFFFFFF) << argb(0xFFFFFFFF);
    QTest::newRow("dark") << "dark" << true << argb(0xFF1C1C1C) << argb(0xFFBEBEBE) << argb(0xFF2563EB)
                          << argb(0xFFF0F0F0) << argb(0xFF1C1C1C);
}

void TestTheme::themeColours()
{
    QFETCH(QString, which);
    QFETCH(bool, dark);
    QFETCH(QColor, page);
    QFETCH(QColor, text);
    QFETCH(QColor, primary);
    QFETCH(QColor, onPrimary);
    QFETCH(QColor, surface);

    const ThemeData t = themeOf(which);
    QCOMPARE(t.isDark(), dark);
    QCOMPARE(t.pageBackground, page);
    QCOMPARE(t.text, text);
    QCOMPARE(t.scheme.primary, primary);
    QCOMPARE(t.scheme.onPrimary, onPrimary);
    QCOMPARE(t.scheme.surface, surface);
    if (dark)
        QCOMPARE(t.scheme.secondary, argb(0xFF3B82F6));

    // The application palette carries the same values.
    const QPalette p = theme::paletteFor(t);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        QCOMPARE(p.color(g, QPalette::Window), page);
        QCOMPARE(p.color(g, QPalette::Base), page);
        QCOMPARE(p.color(g, QPalette::WindowText), text);
        QCOMPARE(p.color(g, QPalette::Text), text);
        QCOMPARE(p.color(g, QPalette::Highlight), primary);
        QCOMPARE(p.color(g, QPalette::HighlightedText), onPrimary);
        QCOMPARE(p.color(g, QPalette::PlaceholderText), t.bx.muted);
        QCOMPARE(p.color(g, QPalette::Link), primary);
    }
    // Disabled text is faded, not a different hue.
    const QColor disabled = p.color(QPalette::Disabled, QPalette::Text);
    QCOMPARE(disabled.rgb(), text.rgb());
    QVERIFY(disabled.alpha() < 128);
}

void TestTheme::paletteExtension_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QColor>("sidebar");
    QTest::addColumn<QColor>("hover");
    QTest::addColumn<QColor>("border");
    QTest::addColumn<QColor>("muted");
    QTest::addColumn<QColor>("userBubble");
    QTest::newRow("light") << "light" << argb(0xFFF7F7F8) << argb(0xFFF0F0F3) << argb(0xFFE8E8EE) << argb(0xFF6B6B77)
                           << argb(0xFFF0F0F3);
    QTest::newRow("dark") << "dark" << argb(0xFF242424) << argb(0xFF2E2E2E) << argb(0xFF333333) << argb(0xFFA2A2A2)
                          << argb(0xFF2E2E2E);
}

void TestTheme::paletteExtension()
{
    QFETCH(QString, which);
    QFETCH(QColor, sidebar);
    QFETCH(QColor, hover);
    QFETCH(QColor, border);
    QFETCH(QColor, muted);
    QFETCH(QColor, userBubble);
    const BXColors bx = themeOf(which).bx;
    QCOMPARE(bx.sidebar, sidebar);
    QCOMPARE(bx.hover, hover);
    QCOMPARE(bx.border, border);
    QCOMPARE(bx.muted, muted);
    QCOMPARE(bx.userBubble, userBubble);
    QCOMPARE(bx, which == QLatin1String("dark") ? BXColors::dark() : BXColors::light());

    // theme::bx() is the palette extension of the theme in effect.
    theme::apply(themeOf(which));
    QCOMPARE(theme::bx(), bx);
}

void TestTheme::generatedRolesFollowTheSeed()
{
    const QColor seed = theme::seedColor();
    QCOMPARE(seed, argb(0xFF2563EB));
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
    // The error colours do not come from the seed.
    QCOMPARE(light.error, argb(0xFFBA1A1A));
    QCOMPARE(dark.error, argb(0xFFFFB4AB));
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
    const BXColors mid = a.lerp(b, 0.5);
    // 0xF7 -> 0x24 halfway: 247 + (36 - 247) / 2 = 141.5, cut to 141.
    QCOMPARE(mid.sidebar, QColor(141, 141, 142)); // 0xF8 -> 0x24: 142
    QCOMPARE(mid.muted, QColor(134, 134, 140));   // 0x6B->0xA2: 134.5; 0x77->0xA2: 140.5
    QCOMPARE(mid.border, QColor(141, 141, 144)); // 0xE8->0x33: 141.5; 0xEE->0x33: 144.5
    // Alpha is interpolated too, and values beyond the ends stay in range.
    BXColors clear = a;
    clear.hover = QColor(0, 0, 0, 0);
    QCOMPARE(clear.lerp(a, 0.5).hover.alpha(), 127);
    QCOMPARE(a.lerp(b, 2.0).sidebar, QColor(0, 0, 0)); // 247 - 2 * 211 < 0, kept at 0
}

void TestTheme::themeLerpMovesEveryColour()
{
    const ThemeData l = theme::buildLightTheme();
    const ThemeData d = theme::buildDarkTheme();
    QCOMPARE(l.lerp(d, 0.0), l);
    QCOMPARE(l.lerp(d, 1.0), d);
    const ThemeData mid = l.lerp(d, 0.5);
    QCOMPARE(mid.pageBackground, QColor(141, 141, 141));
    QCOMPARE(mid.bx, l.bx.lerp(d.bx, 0.5));
    QCOMPARE(mid.scheme.onPrimary, QColor(247, 247, 247)); // 255 -> 240
    QCOMPARE(mid.scheme.brightness, Brightness::Dark);    // the other's from halfway
}

void TestTheme::fontsAreInterWithArabicFallbackAndJetBrainsMonoForCode()
{
    const ThemeData t = theme::buildLightTheme();
    const QFont body = t.font(TextRole::BodyMedium);
    QCOMPARE(body.families(), (QStringList{QStringLiteral("Inter"), QStringLiteral("Noto Sans Arabic")}));
    QCOMPARE(body.pixelSize(), 14);
    QCOMPARE(t.font(TextRole::TitleMedium).weight(), QFont::Medium);
    QCOMPARE(t.font(TextRole::DisplayLarge).pixelSize(), 57);
    const QFont code = t.codeFont(12.5);
    QCOMPARE(code.families(), QStringList{QStringLiteral("JetBrains Mono")});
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
        QVERIFY(QTest::qWaitForWindowExposed(&page));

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
    QVERIFY(QTest::qWaitForWindowExposed(&window));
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
    QVERIFY(QTest::qWaitFor([&] { return switcher.transition() == nullptr; }));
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
    QVERIFY(QTest::qWaitForWindowExposed(&window));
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
    QVERIFY(QTest::qWaitFor([&] { return switcher.transition() == nullptr; }));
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
    QVERIFY(QTest::qWaitForWindowExposed(&window));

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
