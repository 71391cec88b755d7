#pragma once

// Small helpers of the widget tests: stand-in children and the controls a keyboard reaches
// unnamed; with them the pictures in the four looks and the Markdown point finder, which the
// assembled-client tests share from tests/support.

#include "looks.h"
#include "markdown_points.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QStringList>
#include <QWidget>

// A child of a fixed minimum height, standing in for a page's or a card's real content.
inline QWidget *block(int height)
{
    auto *w = new QWidget;
    w->setMinimumHeight(height);
    return w;
}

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
