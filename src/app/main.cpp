#include "core/async.h"
#include "core/prefs.h"
#include "core/report.h"
#include "services/process_runner.h"
#include "ui/shell/startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Exceptions that escape an event handler or a slot are reported, not thrown through the loop.
    report::ReportingApplication<QApplication> app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brindlet"));
    QApplication::setOrganizationName(QStringLiteral("Brindlet"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brindlet"));

    // What the tools start is taken in when its parent goes, so that ending a tool ends it all.
    proc::adoptOrphans();
    int code = 0;
    {
        startup::App brindlet;
        async::spawn(startup::run(&brindlet));
        code = app.exec();
        // The last saves of a chat history may still be on the writer thread.
        prefs::flushBlocking();
    }
    // The MCP servers went with the stores; whatever a tool or a server left running goes now.
    proc::endLeftovers();
    return code;
}
