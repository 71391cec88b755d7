#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

class ApiSession;
class QEvent;
class QObject;

// Error reporting: uncaught errors go to the server's diagnostics endpoint with secrets and
// personal paths removed; reports that cannot be delivered yet wait in a spool file until the user
// is signed in and the server answers. Reporting never fails and never shows anything.
namespace report {

// An error as it is reported: the name of its type and its text form.
struct ReportedError {
    QString type;
    QString text;
    // The type name and message of a caught exception.
    static ReportedError from(std::exception_ptr error);
};

// Finds the user's application-data folder and creates its "Brindlet" folder; the spool file is
// "pending-reports.jsonl" there. The folder is APPDATA, else LOCALAPPDATA, else (outside Windows)
// the user's data folder. Without one, nothing is ever spooled.
QCoro::Task<> initReporting();

// Installs the hooks: a Qt message handler for critical and fatal messages (the previous handler
// is still called first), the handler for exceptions escaping spawned tasks, and a terminate
// handler. Exceptions escaping event handlers and slots arrive through ReportingApplication.
void installGlobalErrorReporting();

// Reports one error; the result is the server's "error_id", else none. Never throws.
QCoro::Task<std::optional<QString>> reportError(ReportedError error, QString component, QString op,
                                                std::optional<QString> stack,
                                                QString severity = QStringLiteral("error"));

// Posts the spooled reports; returns how many the server accepted. The rest stay spooled.
QCoro::Task<int> flushPendingReports();

// The spool file set by initReporting, or none.
std::optional<QString> spoolFilePath();

// The session reports are posted with (its address, its token and its report time limit); start-up
// sets it. Without one, or while it holds no token, reports are spooled.
void setSession(ApiSession *session);

// A seam for tests: the clock used for de-duplication (milliseconds since the epoch; empty for the
// system clock).
void setClock(std::function<qint64()> nowMs);
// True while a report is being posted (reports made meanwhile are dropped).
bool isSending();

// Reports an exception that escaped an event handler or a slot (called by ReportingApplication).
void reportEscapedException(std::exception_ptr error, QObject *receiver, QEvent *event) noexcept;

// An application class whose event delivery reports exceptions escaping event handlers and slots
// instead of letting them unwind through the event loop. The app uses
// ReportingApplication<QApplication>; core names no widget class itself.
template<typename App>
class ReportingApplication : public App {
public:
    using App::App;
    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return App::notify(receiver, event);
        } catch (...) {
            reportEscapedException(std::current_exception(), receiver, event);
            return false;
        }
    }
};

} // namespace report
