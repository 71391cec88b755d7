/*
 * Sets up the program's top-level window: its title at construction, then prepare() sizes it,
 * centres it on a screen and brings it to the front.
 */
#include "ui/app_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

AppWindow::AppWindow(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Brindlet"));
}

void AppWindow::prepare()
{
    setMinimumSize(940, 600);
    resize(1240, 840);
    // Prefers the screen under the pointer, then the primary one; with neither, the window stays
    // where the system puts it.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // Runs after resize(), since the centring offset uses the new width and height.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}
