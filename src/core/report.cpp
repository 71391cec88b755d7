/*
 * Turns errors into redacted diagnostic records, then posts each one to the server through the
 * current ApiSession or adds it to a JSON-lines spool file that a later flush posts. The hooks (Qt
 * messages, exceptions escaping spawned tasks or event handlers, std::terminate) either start
 * reportError on the application thread through a queued call or, when the process is ending,
 * write the spool at once. All shared data lives in the single State returned by state().
 * fileMutex guards the file itself, and SpoolQueue makes spool writes and flushes take turns in
 * arrival order. No spool path exists until initReporting runs, and nothing is posted until
 * setSession gives a session with an address and a token.
 */
#include "core/report.h"

#include "core/api_session.h"
#include "core/async.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json_util.h"
#include "core/redaction.h"
#include "core/text_util.h"
#include "core/transport.h"
#include "platform/os_info.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#ifndef BX_APP_VERSION
// Fallback so "app_version" always has a value when the build does not define one.
#define BX_APP_VERSION "0.0.0"
#endif

namespace report {

namespace {

const QString kSpoolName = QStringLiteral("pending-reports.jsonl");
// One minute: an identical error seen again within this window is dropped.
constexpr qint64 kDedupWindowMs = 60'000;
// Above this many remembered keys the table is pruned; if pruning leaves too many, it is emptied.
constexpr qsizetype kDedupMaxKeys = 200;
constexpr qsizetype kSpoolMaxLines = 50;
// 1 MiB, counted in QString units rather than UTF-8 bytes.
constexpr qint64 kSpoolMaxChars = 1'048'576;
constexpr qsizetype kMessageMax = 4000;
constexpr qsizetype kStackMax = 20000;

// One spool operation at a time, in the order they asked. A flush holds the queue while it posts,
// so a report spooled meanwhile is written after the flush wrote back what it kept (instead of
// being overwritten by it), and a second flush reads what the first one left.
class SpoolQueue {
public:
    // FIFO hand-off. The first caller takes the free queue without suspending. Later callers wait
    // in order, and release passes the turn to the front waiter without ever clearing m_busy in
    // between, so no newcomer can slip in ahead.
    QCoro::Task<> acquire()
    {
        if (!m_busy) {
            m_busy = true;
            co_return;
        }
        Completion<bool> turn;
        m_waiters.push_back(turn);
        co_await turn.wait(); // the releaser hands the queue over; it stays busy
    }

    // Must be called exactly once per completed acquire; QueueTurn does this when the turn ends.
    void release()
    {
        if (m_waiters.empty()) {
            m_busy = false;
            return;
        }
        Completion<bool> next = m_waiters.front();
        m_waiters.pop_front();
        next.complete(true);
    }

private:
    bool m_busy = false;
    std::deque<Completion<bool>> m_waiters;
};

// Built right after acquire returns, so the turn is released on every exit from the coroutine,
// including an early co_return.
struct QueueTurn {
    explicit QueueTurn(SpoolQueue &q) : queue(q) {}
    ~QueueTurn() { queue.release(); }
    SpoolQueue &queue;
};

struct State {
    // Dedup key mapped to the time it was first seen. Repeats inside the window do not refresh the
    // time.
    QHash<QString, qint64> recent;
    std::optional<QString> spoolFile;
    bool sending = false;
    std::function<qint64()> clock;
    // Where reports go; none (start-up has not set it, or it went): every report is spooled.
    QPointer<ApiSession> session;
    SpoolQueue queue;
    // Fatal messages and std::terminate write the spool at once, possibly from another thread.
    std::mutex fileMutex;
    QtMessageHandler previousHandler = nullptr;
    std::terminate_handler previousTerminate = nullptr;
    bool installed = false;
};

State &state()
{
    // Function-local static, so the hooks find it however early they run.
    static State s;
    return s;
}

qint64 nowMs()
{
    const auto &clock = state().clock;
    // A test clock, when one is set, replaces the system time for de-duplication.
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

// A cut never splits a surrogate pair.
QString digitsToZero(QString s)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    // Each run of digits becomes one "0", so line numbers and addresses do not split keys:
    // "foo.cpp:123 at 0x7f" becomes "foo.cpp:0 at 0x0f".
    return s.replace(digits, QStringLiteral("0"));
}

bool seenRecently(const QString &key)
{
    auto &recent = state().recent;
    const qint64 now = nowMs();
    if (recent.size() > kDedupMaxKeys) {
        // Drops only entries older than the window. If over 200 are still recent, all are
        // forgotten, which may let a few repeats through.
        recent.removeIf([now](const auto &entry) { return now - entry.value() > kDedupWindowMs; });
        if (recent.size() > kDedupMaxKeys)
            recent.clear();
    }
    const auto it = recent.constFind(key);
    // An entry exactly kDedupWindowMs old counts as expired. Example: first seen at 0, again at
    // 30000 is dropped, again at 60000 is reported and restarts the window.
    if (it != recent.constEnd() && now - it.value() < kDedupWindowMs)
        return true;
    recent.insert(key, now);
    return false;
}

// The record both posted and spooled. Message and stack are redacted and cut already.
Json buildRecord(const QString &excType, const QString &component, const QString &op, const QString &message,
                 const QString &stack, const QString &severity)
{
    // "ctx" is always an empty object.
    Json record = Json::object();
    record["app"] = "desktop";
    record["app_version"] = BX_APP_VERSION;
    record["os"] = json::toStd(platform::clientOs());
    record["component"] = json::toStd(component);
    record["op"] = json::toStd(op);
    record["exc_type"] = json::toStd(excType);
    record["message"] = json::toStd(message);
    record["stack"] = json::toStd(stack);
    record["severity"] = json::toStd(severity);
    record["ctx"] = Json::object();
    return record;
}

struct Prepared {
    QString excType, message, stack;
};

Prepared prepare(const ReportedError &error, const std::optional<QString> &stack)
{
    // Redaction runs before the cut, so a secret that crosses the cut point is still matched
    // whole.
    return {error.type, text::headUnits(redaction::redactText(error.text), kMessageMax),
            text::headUnits(redaction::redactText(stack.value_or(QString())), kStackMax)};
}

QString spoolKey(const Json &record)
{
    // The message is left out, so the same failure with different text counts as one spooled
    // entry. Digits in the stack are zeroed, as in the dedup key.
    return json::textOr(record, "app") + u'|' + json::textOr(record, "exc_type") + u'|' + json::textOr(record, "op")
           + u'|' + digitsToZero(json::textOr(record, "stack"));
}

std::optional<Json> decode(const QString &line)
{
    try {
        // Malformed JSON and any non-object value both come back as none.
        Json v = json::parse(line);
        if (v.is_object())
            return v;
    } catch (...) {
    }
    return std::nullopt;
}

// The non-blank lines of the spool; none when the file is missing or unreadable.
std::optional<QStringList> readSpool(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A read error after opening also yields none rather than a partial list.
    const QString text = QString::fromUtf8(file.readAll());
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringList lines;
    for (const QString &line : text.split(u'\n')) {
        if (!line.trimmed().isEmpty())
            lines << (line.endsWith(u'\r') ? line.chopped(1) : line);
    }
    return lines;
}

// Replaces the whole file at once (write to a temporary file, then rename), so that a crash or a
// full disk never leaves half a spool.
void writeSpool(const QString &path, QStringList lines)
{
    if (lines.size() > kSpoolMaxLines)
        lines = lines.mid(lines.size() - kSpoolMaxLines);
    qint64 total = 0;
    for (const QString &line : lines)
        total += line.size();
    // Oldest lines go first, but at least one line is always kept, even one over the size limit on
    // its own.
    while (lines.size() >= 2 && total > kSpoolMaxChars) {
        total -= lines.front().size();
        lines.removeFirst();
    }
    QByteArray bytes;
    for (const QString &line : lines) {
        bytes += line.toUtf8();
        bytes += '\n';
    }
    atomic_file::replace(path, bytes); // a failure keeps the spool as it was
}

// Adds a record to the spool, or counts it as a repeat of the line with the same key.
void spoolNow(const Json &record)
{
    const std::optional<QString> path = state().spoolFile;
    if (!path)
        return;
    try {
        // Held across the whole read-modify-write, so a fatal-path write from another thread
        // cannot interleave with it.
        const std::lock_guard lock(state().fileMutex);
        const QString key = spoolKey(record);
        // A missing or unreadable spool is treated as empty, and the write below starts it afresh.
        QStringList lines = readSpool(*path).value_or(QStringList());
        bool found = false;
        for (QString &line : lines) {
            std::optional<Json> obj = decode(line);
            if (!obj)
                continue;
            if (json::optText(*obj, "__key") != key)
                continue;
            (*obj)["repeat_count"] = json::intOr(*obj, "repeat_count", 1) + 1;
            line = json::dumpText(*obj);
            found = true;
            break;
        }
        if (!found) {
            Json entry = Json::object();
            entry["__key"] = json::toStd(key);
            entry["payload"] = record;
            lines << json::dumpText(entry);
        }
        writeSpool(*path, lines);
    } catch (...) {
    }
}

QCoro::Task<> spool(Json record)
{
    // Without a spool path the record is dropped before any turn is taken.
    if (!state().spoolFile)
        co_return;
    co_await state().queue.acquire();
    const QueueTurn turn(state().queue);
    // Runs inside the turn, so it cannot land between a flush's read and its write-back.
    spoolNow(record);
}

struct PostOutcome {
    int status = 0; // 0: no answer (network failure or time-out)
    QByteArray body;
    bool accepted() const { return status >= 200 && status <= 299; }
    // These answers spool the record. Other non-2xx answers are dropped by reportError but kept by
    // flushPendingReports.
    bool spoolable() const { return status == 401 || status >= 500; }
};

// Parameters are taken by value because the coroutine runs on after its caller's arguments are
// gone.
QCoro::Task<PostOutcome> post(Json payload, QPointer<ApiSession> session, QString token)
{
    try {
        Transport::Request request;
        request.method = QByteArrayLiteral("POST");
        request.path = QStringLiteral("/api/diagnostics/client");
        request.body = Transport::Body::json(payload);
        request.options.token = std::move(token);
        // Without a session the transport's default limit applies.
        request.options.timeoutMs = session ? session->limits().reportMs : Transport::defaultLimit;
        // A report the server refuses is spooled; it never ends the session.
        request.options.endsSessionOn401 = false;
        const Transport transport(session);
        const Transport::Answer answer = co_await transport.send(std::move(request));
        co_return PostOutcome{answer.status, answer.body};
    } catch (...) {
    }
    // Any exception during the send becomes status 0.
    co_return PostOutcome{};
}

std::optional<QString> errorIdOf(const QByteArray &body)
{
    try {
        // A body that is not JSON, or has no "error_id", gives none.
        return json::optText(json::parse(body), "error_id");
    } catch (...) {
    }
    return std::nullopt;
}

// ---- hooks ----

QString demangle(const char *name)
{
#if defined(__GNUG__)
    int status = 0;
    // Itanium ABI demangling, for example "St13runtime_error" to "std::runtime_error". The buffer
    // comes from malloc and is freed below.
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && plain) {
        QString out = QString::fromUtf8(plain);
        std::free(plain);
        return out;
    }
#endif
    // When demangling fails or is unavailable, the raw name is returned.
    return QString::fromUtf8(name);
}

QCoro::Task<> reportInBackground(ReportedError error, QString component, QString op, std::optional<QString> stack,
                                 QString severity)
{
    // Wraps reportError in a Task<> so that spawn can run it and discard its error id.
    co_await reportError(std::move(error), std::move(component), std::move(op), std::move(stack), std::move(severity));
}

// Starts a report on the application's thread, whichever thread the error was seen on.
void reportLater(ReportedError error, QString component, QString op, std::optional<QString> stack, QString severity)
{
    QCoreApplication *app = QCoreApplication::instance();
    // Before the application exists or after it is gone, the report is dropped.
    if (!app)
        return;
    // The lambda owns moved copies, so the error may come from any thread and the caller's objects
    // may already be gone.
    QMetaObject::invokeMethod(
        app,
        [error = std::move(error), component = std::move(component), op = std::move(op), stack = std::move(stack),
         severity = std::move(severity)] { async::spawn(reportInBackground(error, component, op, stack, severity)); },
        Qt::QueuedConnection);
}

// Where nothing can be posted any more (the process is ending): straight into the spool.
void spoolImmediately(const ReportedError &error, const QString &component, const QString &op,
                      const std::optional<QString> &stack, const QString &severity)
{
    // Bypasses the queue, the dedup table and the sending flag; only fileMutex orders it.
    try {
        const Prepared p = prepare(error, stack);
        spoolNow(buildRecord(p.excType, component, op, p.message, p.stack, severity));
    } catch (...) {
    }
}

const QString kQtComponent = QStringLiteral("qt");
const QString kRuntimeComponent = QStringLiteral("cpp");

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The previous handler always runs, even for messages that are never reported.
    if (const QtMessageHandler previous = state().previousHandler)
        previous(type, context, message);
    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    // A message raised while reporting one is not reported again.
    thread_local bool inside = false;
    // thread_local, so each thread guards only its own recursion, for example a critical message
    // raised while redacting or writing the spool.
    if (inside)
        return;
    inside = true;
    try {
        const ReportedError error{type == QtFatalMsg ? QStringLiteral("QtFatalMsg") : QStringLiteral("QtCriticalMsg"),
                                  message};
        // The logging category becomes op. A message without one gets "default".
        const QString op = context.category ? QString::fromUtf8(context.category) : QStringLiteral("default");
        std::optional<QString> stack;
        if (context.file) {
            // A single frame built from the logging context. When no file was recorded, there is
            // no stack.
            stack = QStringLiteral("at %1 (%2:%3)")
                        .arg(QString::fromUtf8(context.function ? context.function : "?"),
                             QString::fromUtf8(context.file))
                        .arg(context.line);
        }
        // After a fatal message returns, Qt aborts, so a queued report would never run.
        if (type == QtFatalMsg)
            spoolImmediately(error, kQtComponent, op, stack, QStringLiteral("error")); // Qt aborts next
        else
            reportLater(error, kQtComponent, op, stack, QStringLiteral("error"));
    } catch (...) {
    }
    inside = false;
}

void onSpawnEscape(std::exception_ptr error)
{
    const ReportedError e = ReportedError::from(error);
    // What the default handling would have shown still shows.
    qWarning("unhandled exception in a background task: %s: %s", qPrintable(e.type), qPrintable(e.text));
    reportLater(e, kRuntimeComponent, QStringLiteral("uncaught"), std::nullopt, QStringLiteral("critical"));
}

void onTerminate()
{
    // Atomic, so a concurrent or repeated terminate spools only once; every call still chains and
    // aborts.
    static std::atomic_bool once{false};
    if (!once.exchange(true)) {
        try {
            const std::exception_ptr current = std::current_exception();
            // current_exception is non-null only when terminate came from an active exception.
            const ReportedError e = current
                                        ? ReportedError::from(current)
                                        : ReportedError{QStringLiteral("std::terminate"),
                                                        QStringLiteral("terminate called without an active exception")};
            spoolImmediately(e, kRuntimeComponent, QStringLiteral("uncaught"), std::nullopt,
                             QStringLiteral("critical"));
        } catch (...) {
        }
    }
    if (const std::terminate_handler previous = state().previousTerminate)
        previous();
    // Reached when the previous handler returns or none was installed, so the process still ends.
    std::abort();
}

} // namespace

ReportedError ReportedError::from(std::exception_ptr error)
{
    ReportedError out;
    // The text comes from errorText even for a null pointer.
    out.text = errorText(error);
    if (!error) {
        out.type = QStringLiteral("unknown");
        return out;
    }
    try {
        // Rethrowing is the only way to learn the dynamic type. Catching as std::exception& makes
        // typeid name the most derived class.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        out.type = demangle(typeid(e).name());
    } catch (...) {
#if defined(__GNUG__)
        // Non-std exceptions, such as a thrown int, still get a type name from the GNU ABI.
        const std::type_info *t = abi::__cxa_current_exception_type();
        out.type = t ? demangle(t->name()) : QStringLiteral("unknown");
#else
        out.type = QStringLiteral("unknown");
#endif
    }
    return out;
}

QCoro::Task<> initReporting()
{
    State &st = state();
    // Cleared first, so a failed re-initialisation leaves no stale path.
    st.spoolFile.reset();
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty())
        base = qEnvironmentVariable("LOCALAPPDATA");
#ifndef Q_OS_WIN
    // On Windows, the Qt fallback is skipped.
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#endif
    if (base.isEmpty())
        co_return;
    const QString folder = QDir(base).filePath(QStringLiteral("Brindlet"));
    if (!QDir().mkpath(folder))
        co_return;
    st.spoolFile = QDir(folder).filePath(kSpoolName);
}

void installGlobalErrorReporting()
{
    State &st = state();
    // Idempotent, so the previous handlers are saved once and not replaced by this module's own.
    if (st.installed)
        return;
    st.installed = true;
    st.previousHandler = qInstallMessageHandler(messageHandler);
    async::setSpawnErrorHandler(onSpawnEscape);
    st.previousTerminate = std::set_terminate(onTerminate);
}

QCoro::Task<std::optional<QString>> reportError(ReportedError error, QString component, QString op,
                                                std::optional<QString> stack, QString severity)
{
    State &st = state();
    // Drops the report while another is being posted, which also stops a post that itself raises
    // an error from reporting in a loop.
    if (st.sending)
        co_return std::nullopt;
    Json record;
    QString base;
    std::optional<QString> token;
    // Copied into a guarded pointer, so a session deleted during the awaits below reads as null.
    const QPointer<ApiSession> session = st.session;
    try {
        const Prepared p = prepare(error, stack);
        // Exception type, op and the first 300 stack units with digits zeroed. The message and
        // component are not part of it, so "timeout after 5s" and "timeout after 7s" from the same
        // place count as one.
        const QString dedupKey = p.excType + u'|' + op + u'|' + digitsToZero(p.stack.left(300));
        if (seenRecently(dedupKey))
            co_return std::nullopt;
        record = buildRecord(p.excType, component, op, p.message, p.stack, severity);
        if (session) {
            base = session->base();
            token = session->token();
        }
    } catch (...) {
        // On any failure while preparing, the report is dropped silently.
        co_return std::nullopt;
    }

    // With no address or an empty token, the record is spooled instead of posted.
    if (base.isEmpty() || !token || token->isEmpty()) {
        co_await spool(std::move(record));
        co_return std::nullopt;
    }

    st.sending = true;
    const PostOutcome outcome = co_await post(record, session, *token);
    // Cleared before a spool write can wait behind a flush, so reports are not dropped meanwhile.
    st.sending = false;
    if (outcome.accepted())
        co_return errorIdOf(outcome.body);
    if (outcome.spoolable())
        co_await spool(std::move(record));
    co_return std::nullopt;
}

QCoro::Task<int> flushPendingReports()
{
    QString base;
    std::optional<QString> token;
    const QPointer<ApiSession> session = state().session;
    if (session) {
        base = session->base();
        token = session->token();
    }
    if (base.isEmpty() || !token || token->isEmpty())
        co_return 0;
    const std::optional<QString> path = state().spoolFile;
    if (!path)
        co_return 0;

    // Credentials and path are checked before taking the turn, so a flush with nothing to do never
    // waits behind writes.
    co_await state().queue.acquire();
    const QueueTurn turn(state().queue);

    std::optional<QStringList> lines;
    {
        // Held only for the read; the posts below run without the mutex, while the queue turn
        // still holds off other spool writes.
        const std::lock_guard lock(state().fileMutex);
        lines = readSpool(*path);
    }
    if (!lines || lines->isEmpty())
        co_return 0;

    int sent = 0;
    QStringList kept;
    for (const QString &line : *lines) {
        const std::optional<Json> obj = decode(line);
        // Lines without "payload" are dropped too, and they are not written back.
        if (!obj || !obj->contains("payload"))
            continue; // undecodable lines are dropped
        // Signed out, or in elsewhere or as somebody else, while the flush posted: the rest waits
        // for the next flush, and this token never goes to another server.
        if (!session || session->base() != base || session->token() != token) {
            // Compares with the address and token taken at the start, which can change while a
            // post is awaited.
            kept << line;
            continue;
        }
        // Posts one at a time in file order. The posting reports' own sending flag is not set, so
        // errors during a flush are still reported.
        const PostOutcome outcome = co_await post((*obj)["payload"], session, *token);
        if (outcome.accepted())
            ++sent;
        else
            kept << line;
    }
    {
        const std::lock_guard lock(state().fileMutex);
        // Rewrites the file with the kept lines, which also trims them. An empty list leaves an
        // empty spool.
        writeSpool(*path, kept);
    }
    co_return sent;
}

std::optional<QString> spoolFilePath()
{
    return state().spoolFile;
}

void setClock(std::function<qint64()> nowMs)
{
    state().clock = std::move(nowMs);
}

void setSession(ApiSession *session)
{
    // Held through QPointer, so a deleted session reads as none and reports are spooled.
    state().session = session;
}

bool isSending()
{
    return state().sending;
}

void reportEscapedException(std::exception_ptr error, QObject *receiver, QEvent *event) noexcept
{
    try {
        // For example "QPushButton (MouseButtonPress)". Event types unknown to the enum, such as
        // user types, appear as their number.
        QString op = receiver ? QString::fromLatin1(receiver->metaObject()->className()) : QStringLiteral("QObject");
        if (event) {
            const char *name = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
            op += QStringLiteral(" (%1)").arg(name ? QString::fromLatin1(name) : QString::number(int(event->type())));
        }
        const ReportedError e = ReportedError::from(error);
        qWarning("exception escaped an event handler: %s: %s", qPrintable(e.type), qPrintable(e.text));
        // Always reported later on the application thread, because this runs inside event
        // delivery.
        reportLater(e, kQtComponent, op, std::nullopt, QStringLiteral("error"));
    } catch (...) {
    }
}

} // namespace report
