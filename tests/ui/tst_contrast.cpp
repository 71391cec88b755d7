#include "chat/status_chips.h"
#include "ui/chat/run_paint.h"
#include "ui/chat/status_strip.h"
#include "ui/kit/markdown_style.h"
#include "ui/kit/theme.h"

#include <QColor>
#include <QPalette>
#include <QTest>

#include <cmath>

// Every pair of a text (or an icon) and the surface it is drawn on, in both themes, measured with
// the accessibility guidelines' contrast ratio: 4.5:1 for text, 3:1 for large text and icons.

namespace {

// The guidelines' own formula, written out here apart from the theme's, so that the test measures
// rather than repeats.
double luminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor shownOn(const QColor &c, const QColor &surface)
{
    if (c.alpha() == 255)
        return c;
    const double a = c.alphaF();
    const auto mix = [a](int s, int o) { return int(std::lround(s + (o - s) * a)); };
    return QColor(mix(surface.red(), c.red()), mix(surface.green(), c.green()), mix(surface.blue(), c.blue()));
}

double ratio(const QColor &fg, const QColor &bg)
{
    const double a = luminance(shownOn(fg, bg)), b = luminance(bg);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QString hex(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

QColor argb(quint32 v)
{
    return QColor::fromRgba(v);
}

void addPairs(const char *themeName, const ThemeData &t)
{
    const auto row = [themeName](const QString &what, const QColor &fg, const QColor &bg, double least) {
        QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(themeName), what))) << fg << bg << least;
    };
    const double text = theme::kTextContrast, large = theme::kLargeContrast;
    const BXColors &bx = t.bx;
    const QPalette pal = theme::paletteFor(t);
    const ColorScheme &s = t.scheme;

    // Body and muted text on every surface they stand on.
    row(QStringLiteral("text on page"), t.text, t.pageBackground, text);
    row(QStringLiteral("text on sidebar"), t.text, bx.sidebar, text);
    row(QStringLiteral("text on hover fill"), t.text, bx.hover, text);
    row(QStringLiteral("text on user bubble"), t.text, bx.userBubble, text);
    row(QStringLiteral("text on field"), t.text, s.surfaceContainerHighest, text);
    row(QStringLiteral("muted on page"), bx.muted, t.pageBackground, text);
    row(QStringLiteral("muted on sidebar"), bx.muted, bx.sidebar, text);
    row(QStringLiteral("muted on hover fill"), bx.muted, bx.hover, text);
    row(QStringLiteral("placeholder on field"), pal.color(QPalette::PlaceholderText), s.surfaceContainerHighest, text);
    row(QStringLiteral("tooltip"), s.onInverseSurface, s.inverseSurface, text);

    // The accent as text: text buttons, accent labels, links; the filled button's label.
    row(QStringLiteral("accent text on page"), theme::accentText(t), t.pageBackground, text);
    row(QStringLiteral("link on page"), pal.color(QPalette::Link), t.pageBackground, text);
    row(QStringLiteral("filled button label"), s.onPrimary, s.primary, text);
    row(QStringLiteral("error text on page"), theme::errorText(t), t.pageBackground, text);
    row(QStringLiteral("danger button label"), s.onError, s.error, text);

    // The run view: phase headings, the brand accent, the green of success.
    const QList<QPair<const char *, LoopPhase>> phases{{"recall", LoopPhase::recall},
                                                       {"reasoning", LoopPhase::reasoning},
                                                       {"working", LoopPhase::working},
                                                       {"review", LoopPhase::review},
                                                       {"security", LoopPhase::security},
                                                       {"image description", LoopPhase::imageDescription},
                                                       {"answer", LoopPhase::answer}};
    for (const auto &[name, phase] : phases)
        row(QStringLiteral("phase heading %1").arg(QLatin1String(name)), run_paint::phaseColor(phase, t),
            t.pageBackground, text);
    row(QStringLiteral("brand accent"), run_paint::brandAccent(t), t.pageBackground, text);
    row(QStringLiteral("success green"), run_paint::successGreen(t), t.pageBackground, text);
    for (QRgb meta : {0xC4B5FDu, 0xF9A8D4u, 0xFCD34Du, 0xFCA5A5u, 0x7DD3FCu})
        row(QStringLiteral("run view line #%1").arg(meta, 6, 16, QLatin1Char('0')), run_paint::ink(meta, text, t),
            t.pageBackground, text);

    // The title bar's chips: the label on the chip's tinted fill, the dot on the bar.
    const QList<QPair<const char *, status_chips::Tone>> tones{{"ok", status_chips::Tone::ok},
                                                               {"warn", status_chips::Tone::warn},
                                                               {"muted", status_chips::Tone::muted},
                                                               {"brand", status_chips::Tone::brand},
                                                               {"slate", status_chips::Tone::slate}};
    for (const auto &[name, tone] : tones) {
        const status_chips::ToneColors c = status_strip::chipColors(tone, t);
        const QColor fill = shownOn(argb(c.fill), t.pageBackground);
        row(QStringLiteral("chip %1 label").arg(QLatin1String(name)), argb(c.text), fill, text);
        if (tone != status_chips::Tone::muted)
            row(QStringLiteral("chip %1 dot").arg(QLatin1String(name)), argb(c.dot), t.pageBackground, large);
    }

    // Badges tinted in their own colour (user roles, a failed tool card).
    for (QRgb badge : {0xFF2563EBu, 0xFFD32F2Fu, 0xFFF87171u, 0xFF34D399u}) {
        const QColor ink = theme::tintedText(argb(badge), t.pageBackground, 0.14);
        QColor fill = ink;
        fill.setAlphaF(0.14);
        row(QStringLiteral("badge #%1").arg(badge & 0xFFFFFF, 6, 16, QLatin1Char('0')), ink,
            shownOn(fill, t.pageBackground), text);
    }

    // Rendered answers: links on the page and on the fill of quotes and code, highlighted code on
    // its fill, the copy check mark.
    const MarkdownStyle md = markdown_style::bxMarkdownStyle(t, bx);
    row(QStringLiteral("answer link on page"), md.accent, t.pageBackground, text);
    row(QStringLiteral("answer link on fill"), md.accent, md.fill, text);
    row(QStringLiteral("answer text on fill"), md.body, md.fill, text);
    for (size_t i = 0; i < md.codeColors.size(); ++i)
        row(QStringLiteral("code colour %1 on fill").arg(i), md.codeColors[i], md.fill, text);
    row(QStringLiteral("copied check"), md.copied, md.fill, large);
}

} // namespace

class TestContrast : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pairsReachTheirRatio_data();
    void pairsReachTheirRatio();
    void readableKeepsWhatReadsAndDerivesTheRest_data();
    void readableKeepsWhatReadsAndDerivesTheRest();
    void fixedColoursStayInTheThemeTheyWereChosenFor();
};

void TestContrast::pairsReachTheirRatio_data()
{
    QTest::addColumn<QColor>("foreground");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<double>("least");
    addPairs("light", theme::buildLightTheme());
    addPairs("dark", theme::buildDarkTheme());
}

void TestContrast::pairsReachTheirRatio()
{
    QFETCH(QColor, foreground);
    QFETCH(QColor, background);
    QFETCH(double, least);
    const double measured = ratio(foreground, background);
    QVERIFY2(measured >= least, qPrintable(QStringLiteral("%1 on %2: %3:1, below %4:1")
                                               .arg(hex(foreground), hex(background))
                                               .arg(measured, 0, 'f', 2)
                                               .arg(least)));
}

void TestContrast::readableKeepsWhatReadsAndDerivesTheRest_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QColor>("surface");
    QTest::addColumn<double>("least");
    QTest::addColumn<bool>("kept");
    const QColor white(Qt::white), dark = argb(0xFF1C1C1C);
    QTest::newRow("amber on white") << argb(0xFFF59E0B) << white << 4.5 << false;
    QTest::newRow("amber on dark") << argb(0xFFF59E0B) << dark << 4.5 << true;
    QTest::newRow("seed blue on dark") << argb(0xFF2563EB) << dark << 4.5 << false;
    QTest::newRow("seed blue on white") << argb(0xFF2563EB) << white << 4.5 << true;
    QTest::newRow("violet on white, icon") << argb(0xFFA78BFA) << white << 3.0 << false;
    QTest::newRow("translucent green on white") << argb(0x8010B981) << white << 4.5 << false;
    QTest::newRow("grey on mid grey") << argb(0xFF808080) << argb(0xFF777777) << 4.5 << false;
}

void TestContrast::readableKeepsWhatReadsAndDerivesTheRest()
{
    QFETCH(QColor, colour);
    QFETCH(QColor, surface);
    QFETCH(double, least);
    QFETCH(bool, kept);
    const QColor got = theme::readableOn(colour, surface, least);
    QVERIFY2(ratio(got, surface) >= least, qPrintable(hex(got)));
    QCOMPARE(got == colour, kept);
    // The theme's own measure agrees with the guidelines' formula.
    QVERIFY(std::abs(theme::contrastRatio(got, surface) - ratio(got, surface)) < 1e-4);
    if (!kept && colour.hsvSaturation() > 40) {
        // A shade of the same colour, not another one: the hue stays within a few degrees.
        const int dh = std::abs(got.hslHue() - colour.hslHue());
        QVERIFY2(std::min(dh, 360 - dh) <= 4, qPrintable(hex(got)));
    }
}

void TestContrast::fixedColoursStayInTheThemeTheyWereChosenFor()
{
    const ThemeData light = theme::buildLightTheme(), dark = theme::buildDarkTheme();
    // The seed blue is the light theme's accent text; the dark page needs a lighter blue.
    QCOMPARE(theme::accentText(light), argb(0xFF2563EB));
    QVERIFY(luminance(theme::accentText(dark)) > luminance(argb(0xFF2563EB)));
    // The phase colours are the dark run view's own.
    QCOMPARE(run_paint::phaseColor(LoopPhase::working, dark), argb(0xFFFBBF24));
    QCOMPARE(run_paint::phaseColor(LoopPhase::recall, dark), argb(0xFFA78BFA));
    QCOMPARE(run_paint::brandAccent(dark), argb(0xFF3B82F6));
    QCOMPARE(run_paint::brandAccent(light), argb(0xFF2563EB));
    // The chips keep their tone colours on the dark bar.
    const status_chips::ToneColors ok = status_strip::chipColors(status_chips::Tone::ok, dark);
    QCOMPARE(argb(ok.text), argb(0xFF10B981));
    QCOMPARE(argb(ok.dot), argb(0xFF34D399));
    // Buttons keep the brand colour as their fill in both themes.
    QCOMPARE(light.scheme.primary, argb(0xFF2563EB));
    QCOMPARE(dark.scheme.primary, argb(0xFF2563EB));
}

QTEST_MAIN(TestContrast)
#include "tst_contrast.moc"
