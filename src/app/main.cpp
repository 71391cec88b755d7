#include "core/async.h"
#include "core/prefs.h"
#include "core/report.h"
#include "ui/shell/startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Exceptions that escape an event handler or a slot are reported, not thrown through the loop.
    report::ReportingApplication<QApplication> app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brindlet"));
    QApplication::setOrganizationName(QStringLiteral("Brindlet"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brindlet"));

    startup::App brindlet;
    async::spawn(startup::run(&brindlet));
    const int code = app.exec();
    // The last saves of a chat history may still be on the writer thread.
    prefs::flushBlocking();
    return code;
}
