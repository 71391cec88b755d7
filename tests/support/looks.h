#pragma once

// The pictures of the widget and assembled-client tests, saved in the four looks, where what no
// check names (a colour, a mirrored layout, a clipped text) shows at a glance. For tests that link
// the widgets.

#include "core/i18n/strings.h"
#include "ui/kit/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QString>
#include <QTest>

// The four looks a screen is pictured in: light and dark, English and Arabic ("dark", "language").
inline void addLookRows()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("language");
    QTest::newRow("light en") << false << QStringLiteral("en");
    QTest::newRow("dark en") << true << QStringLiteral("en");
    QTest::newRow("light ar") << false << QStringLiteral("ar");
    QTest::newRow("dark ar") << true << QStringLiteral("ar");
}

// Where a picture goes: tests/screenshots/ in the build folder, made when missing.
inline QString screenshotPath(const QString &file)
{
    const QDir dir(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("screenshots")));
    QDir().mkpath(dir.path());
    return dir.filePath(file);
}

// One of the four looks for the scope of a picture: the theme, the language and its direction;
// the light English look comes back at its end.
struct LookScope {
    LookScope(bool dark, const QString &language)
    {
        theme::apply(theme::build(dark ? Brightness::Dark : Brightness::Light));
        L10nX::setLanguage(language);
        QGuiApplication::setLayoutDirection(strings::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
    }
    ~LookScope()
    {
        L10nX::setLanguage(QStringLiteral("en"));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        theme::apply(theme::build(Brightness::Light));
    }
    LookScope(const LookScope &) = delete;
    LookScope &operator=(const LookScope &) = delete;

    // The picture's file name: "<stem>_<light|dark>_<language>.png".
    static QString fileName(const QString &stem, bool dark, const QString &language)
    {
        return QStringLiteral("%1_%2_%3.png")
            .arg(stem, dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    }
};
