#include "ui/app_window.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brindlet"));
    QApplication::setOrganizationName(QStringLiteral("Brindlet"));
    AppWindow window;
    window.prepare();
    return app.exec();
}
