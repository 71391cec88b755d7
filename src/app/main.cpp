#include "core/async.h"
#include "core/prefs.h"
#include "core/report.h"
#include "services/process_runner.h"
#include "ui/shell/startup.h"

#include <QApplication>
#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kNeedsDisplay[] =
    "Brindlet needs a graphical session: no display could be opened. Start it from a desktop session, "
    "or set DISPLAY or WAYLAND_DISPLAY to one.\n";

// Whether the command line names a platform itself ("-platform name" or "-platform=name").
bool platformGiven(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    return false;
}

// On Linux the window system is reached through a display that the session names; without one,
// and without a platform chosen by hand, Qt could only abort.
bool noDisplayAtAll(int argc, char *argv[])
{
#if defined(Q_OS_LINUX)
    return qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
           && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !platformGiven(argc, argv);
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return false;
#endif
}

QtMessageHandler g_qtHandler = nullptr;

// While the application object is made: a platform that cannot be opened ends the program with a
// plain word and an ordinary failure, not with Qt's abort.
void startupMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) {
        if (g_qtHandler)
            g_qtHandler(QtWarningMsg, context, message);
        std::fputs(kNeedsDisplay, stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_qtHandler)
        g_qtHandler(type, context, message);
}

} // namespace

int main(int argc, char *argv[])
{
    if (noDisplayAtAll(argc, argv)) {
        std::fputs(kNeedsDisplay, stderr);
        return 1;
    }
    g_qtHandler = qInstallMessageHandler(startupMessages);
    // Exceptions that escape an event handler or a slot are reported, not thrown through the loop.
    report::ReportingApplication<QApplication> app(argc, argv);
    qInstallMessageHandler(g_qtHandler);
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
