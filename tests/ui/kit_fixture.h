#pragma once

// Small helpers of the widget tests: stand-in children, and the pictures saved in the four looks,
// where what no check names (a colour, a mirrored layout, a clipped text) shows at a glance.

#include "core/i18n/strings.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QTest>
#include <QTextCursor>
#include <QWidget>

// A child of a fixed minimum height, standing in for a page's or a card's real content.
inline QWidget *block(int height)
{
    auto *w = new QWidget;
    w->setMinimumHeight(height);
    return w;
}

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
// The keyboard-reachable controls shown in `root` that lack an object name or an accessible name
// (a page's scroll area is a container and not counted).
inline QStringList unnamedFocusable(QWidget *root)
{
    QStringList unnamed;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(root))
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        if (w->objectName().isEmpty() || !face || face->text(QAccessible::Name).isEmpty())
            unnamed.append(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                     : w->objectName());
    }
    unnamed.removeAll(QStringLiteral("pageScroll"));
    return unnamed;
}

// Where a piece of a Markdown view's text is drawn, in its viewport.
inline QPoint pointOf(MarkdownView &view, const QString &text)
{
    QTextCursor c = view.document()->find(text);
    c.setPosition(c.selectionStart() + int(text.size()) / 2);
    return view.cursorRect(c).center();
}
