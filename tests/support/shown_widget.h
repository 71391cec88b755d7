#pragma once

// Finding what a window shows now: a dialog, a menu, a notice, by its object name.

#include "waits.h"

#include <QApplication>
#include <QWidget>

// A widget of a window shown now, by object name, once it shows; none past the wait's limit.
template<typename T>
T *shownWidget(const QString &name)
{
    T *found = nullptr;
    (void)waits::until([&] {
        found = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            T *w = qobject_cast<T *>(top);
            if (!(w && w->objectName() == name))
                w = top->findChild<T *>(name);
            if (w && w->isVisible()) {
                found = w;
                return true;
            }
        }
        return false;
    });
    return found;
}
