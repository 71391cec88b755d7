#include "services/process_runner.h"

#include "core/async.h"
#include "core/text_util.h"
#include "platform/process_tree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>
#include <QVariant>

#include <exception>
#include <map>
#include <utility>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace proc {

// ---- cancelling

struct CancelHandle::State {
    bool cancelled = false;
    int nextId = 0;
    std::map<int, std::function<void()>> listeners;
};

CancelHandle::CancelHandle() : m_state(std::make_shared<State>())
{
}

void CancelHandle::cancel() const
{
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    // A copy: a listener may end its run, and the run then unregisters itself.
    const auto listeners = m_state->listeners;
    for (const auto &entry : listeners)
        entry.second();
}

bool CancelHandle::isCancelled() const
{
    return m_state->cancelled;
}

// ---- bounded capture

BoundedText::BoundedText(qsizetype headUnits, qsizetype tailUnits)
    : m_headLimit(qMax<qsizetype>(0, headUnits)), m_tailLimit(qMax<qsizetype>(0, tailUnits))
{
}

void BoundedText::append(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    m_total += chunk.size();
    if (!m_headFull) {
        const qsizetype room = m_headLimit - m_head.size();
        if (chunk.size() <= room) {
            m_head += chunk;
            return;
        }
        qsizetype take = room;
        if (take > 0 && chunk.at(take - 1).isHighSurrogate() && chunk.at(take).isLowSurrogate())
            --take;
        // A pair split between the last chunk and this one leaves the head whole.
        if (take == 0 && !m_head.isEmpty() && m_head.back().isHighSurrogate() && chunk.front().isLowSurrogate()) {
            m_tail += m_head.back();
            m_head.chop(1);
        }
        m_head += QStringView(chunk).left(take);
        m_headFull = true;
        m_tail += QStringView(chunk).mid(take);
    } else {
        m_tail += chunk;
    }
    if (m_tail.size() > 2 * m_tailLimit)
        m_tail = text::tailUnits(m_tail, m_tailLimit);
}

QString BoundedText::tail() const
{
    return text::tailUnits(m_tail, m_tailLimit);
}

qsizetype BoundedText::droppedUnits() const
{
    return m_total - m_head.size() - tail().size();
}

// ---- one run

namespace {

// UTF-8 across chunks: the bytes of a character that a read cut are held back until the next read,
// so it comes out whole, and every byte that is no part of a character becomes one U+FFFD and is
// counted. (Qt's own stateful decoder loses the character after an invalid sequence that two
// reads split.)
class Utf8Stream {
public:
    QString decode(const QByteArray &bytes)
    {
        QByteArray data = m_pending + bytes;
        const qsizetype whole = completeUpTo(data);
        m_pending = data.mid(whole);
        data.truncate(whole);
        return m_decoder.decodeWhole(data);
    }
    // What an unfinished character at the very end becomes.
    QString finish()
    {
        if (m_pending.isEmpty())
            return {};
        m_invalidAtEnd = m_pending.size();
        m_pending.clear();
        return QString(QChar::ReplacementCharacter);
    }
    qsizetype invalidBytes() const { return m_decoder.invalidBytes() + m_invalidAtEnd; }

private:
    // Stateless, so each call decodes complete input; a BOM is text like any other.
    class Decoder : public QStringDecoder {
    public:
        Decoder()
            : QStringDecoder(QStringDecoder::Utf8,
                             QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless)
        {
        }
        QString decodeWhole(const QByteArray &bytes) { return QStringDecoder::decode(bytes); }
        // Qt replaces each invalid byte on its own, and counts each.
        qsizetype invalidBytes() const { return state.invalidChars; }
    };

    // Where a character that the data ends inside begins (the data's size when none does).
    static qsizetype completeUpTo(const QByteArray &data)
    {
        const qsizetype n = data.size();
        for (qsizetype back = 1; back <= qMin<qsizetype>(3, n); ++back) {
            const uchar c = uchar(data.at(n - back));
            if ((c & 0xC0) == 0x80)
                continue; // a continuation byte: its lead is further back
            const int need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
            return need > back ? n - back : n;
        }
        return n;
    }

    Decoder m_decoder;
    QByteArray m_pending;
    qsizetype m_invalidAtEnd = 0;
};

// After SIGKILL, how long the run waits for the child to be reaped before it answers anyway
// (a child stuck in the kernel cannot be made to go).
constexpr int ReapWaitMs = 2000;

// Units kept of what each stream brings after an interrupt: the child's answer to it is short.
constexpr qsizetype AfterInterruptUnits = 4096;

// A user's Ctrl+C to the child alone (not its group): a client answers it by cancelling what it
// asked of a server, then ends. False when it could not be sent.
bool interruptChild(qint64 pid)
{
#ifdef Q_OS_UNIX
    return pid > 0 && ::kill(pid_t(pid), SIGINT) == 0;
#else
    // A console Ctrl+C reaches only the processes that share the sender's console, and the
    // children of a windowed client have none in common with it: the run goes straight to its stop.
    Q_UNUSED(pid);
    return false;
#endif
}

// The child starts in the open folder, and reads the open file as its standard input, when given;
// detached, in a session of its own.
void startIn(QProcess *process, const std::optional<platform::confined::Folder> &folder,
             const std::optional<platform::confined::OpenFile> &input, bool detach)
{
#ifdef Q_OS_UNIX
    if (!folder && !input && !detach)
        return;
    const int folderFd = folder ? int(folder->native()) : -1;
    const int inputFd = input ? int(input->native()) : -1;
    // In place of startInOwnGroup's, doing what it does first (a new session is a new group too).
    // Only calls that are safe between fork and exec; the request keeps the descriptors open until
    // the run ends.
    process->setChildProcessModifier([folderFd, inputFd, detach] {
        if (!detach || ::setsid() < 0)
            ::setpgid(0, 0);
        if ((folderFd >= 0 && ::fchdir(folderFd) != 0) || (inputFd >= 0 && ::dup2(inputFd, STDIN_FILENO) < 0))
            ::_exit(127);
    });
#else
    Q_UNUSED(input);
    Q_UNUSED(detach);
    if (folder)
        process->setWorkingDirectory(folder->path());
#endif
}

} // namespace

namespace {

// The environment entry that marks every process a started child makes: the client's pid and a
// serial number, "<pid>.<n>".
const QByteArray markName = QByteArrayLiteral("BRINDLET_TOOL_RUN");
const char *const markProperty = "bxRunMark";

QByteArray ownMarkPrefix()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '.';
}

// The children the client started itself (QProcess waits for them), and how many are still
// starting: an ended child is reaped here only when it is neither, so that no exit status QProcess
// waits for is ever taken from it.
struct OwnChildren {
    QSet<qint64> pids;
    int starting = 0;
    bool adopting = false;
    QTimer *sweep = nullptr;
};

OwnChildren &ownChildren()
{
    static OwnChildren children;
    return children;
}

// Reaps the ended orphans the client took in.
void reapOrphans()
{
    OwnChildren &own = ownChildren();
    if (!own.adopting || own.starting > 0)
        return;
    const qint64 self = QCoreApplication::applicationPid();
    for (const platform::ProcessEntry &entry : platform::processTable()) {
        if (entry.parent == self && entry.ended && !own.pids.contains(entry.pid))
            platform::reap(entry.pid);
    }
}

void reapSoon()
{
    if (!ownChildren().adopting || !QCoreApplication::instance())
        return;
    for (const int ms : {50, 500, 2500})
        QTimer::singleShot(ms, QCoreApplication::instance(), [] { reapOrphans(); });
}

// The processes below `roots` in the table, the roots included, that still run.
QList<qint64> treeOf(const QList<platform::ProcessEntry> &table, const QList<qint64> &roots)
{
    QHash<qint64, QList<qint64>> children;
    QSet<qint64> running;
    for (const platform::ProcessEntry &entry : table) {
        children[entry.parent].append(entry.pid);
        if (!entry.ended)
            running.insert(entry.pid);
    }
    QList<qint64> out;
    QSet<qint64> seen;
    QList<qint64> open = roots;
    while (!open.isEmpty()) {
        const qint64 pid = open.takeLast();
        if (pid <= 1 || seen.contains(pid))
            continue;
        seen.insert(pid);
        if (running.contains(pid))
            out.append(pid);
        open.append(children.value(pid));
    }
    return out;
}

// Orphans the client took in whose mark is `mark` (or, with an empty mark, any mark of this
// client): they left the tree they were started in.
QList<qint64> adoptedOrphans(const QList<platform::ProcessEntry> &table, const QByteArray &mark)
{
    const qint64 self = QCoreApplication::applicationPid();
    const QByteArray prefix = ownMarkPrefix();
    QList<qint64> out;
    for (const platform::ProcessEntry &entry : table) {
        if (entry.parent != self || entry.ended || ownChildren().pids.contains(entry.pid))
            continue;
        const std::optional<QByteArray> value = platform::environmentValue(entry.pid, markName);
        if (value && (mark.isEmpty() ? value->startsWith(prefix) : *value == mark))
            out.append(entry.pid);
    }
    return out;
}

// Signals every process of a child's tree: below the child while it runs (`leader`: 0 once it is
// gone, its pid may then belong to someone else), and the orphans of its mark. A hard kill walks
// again until nothing of the tree is left running, so that what forks meanwhile goes too.
void signalTree(qint64 leader, const QByteArray &mark, bool hard)
{
    QSet<qint64> signalled;
    bool adopted = false;
    for (int round = 0; round < 8; ++round) {
        const QList<platform::ProcessEntry> table = platform::processTable();
        QList<qint64> roots = mark.isEmpty() ? QList<qint64>() : adoptedOrphans(table, mark);
        adopted = adopted || !roots.isEmpty();
        if (leader > 0)
            roots.append(leader);
        bool fresh = false;
        for (const qint64 pid : treeOf(table, roots)) {
            if (signalled.contains(pid) && !hard)
                continue;
            fresh = fresh || !signalled.contains(pid);
            signalled.insert(pid);
            platform::signalProcess(pid, hard);
        }
        if (!hard || !fresh)
            break;
    }
    if (adopted && hard)
        reapSoon();
}

} // namespace

void startInOwnGroup(QProcess *process)
{
    static quint64 serial = 0;
    const QByteArray mark = ownMarkPrefix() + QByteArray::number(++serial);
    process->setProperty(markProperty, mark);
    QProcessEnvironment env = process->processEnvironment();
    if (env.inheritsFromParent())
        env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(markName), QString::fromLatin1(mark));
    process->setProcessEnvironment(env);

    // Known as the client's own child from its start to its end.
    OwnChildren &own = ownChildren();
    ++own.starting;
    auto starting = std::make_shared<bool>(true);
    const auto started = [starting] {
        if (std::exchange(*starting, false))
            --ownChildren().starting;
    };
#ifdef Q_OS_WIN
    auto job = std::make_shared<platform::ProcessJob>();
    process->setProperty("bxRunJob", QVariant::fromValue(static_cast<void *>(job.get())));
#endif
    // Kept from the start: a finished process no longer tells its pid.
    auto pid = std::make_shared<qint64>(0);
    QObject::connect(process, &QProcess::started, process,
                     [process, started, pid
#ifdef Q_OS_WIN
                      ,
                      job
#endif
    ] {
                         started();
                         *pid = process->processId();
                         ownChildren().pids.insert(*pid);
#ifdef Q_OS_WIN
                         job->add(*pid);
#endif
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [started](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            started();
    });
    QObject::connect(process, &QProcess::finished, process, [pid] {
        ownChildren().pids.remove(*pid);
        reapSoon(); // what it left behind and ended meanwhile
    });
    QObject::connect(process, &QObject::destroyed, [started] { started(); });
#ifdef Q_OS_UNIX
    // Its own group, so that a kill reaches whatever the child starts in turn.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
}

void signalGroup(qint64 pgid, QProcess *process, bool hard)
{
#ifdef Q_OS_UNIX
    if (pgid > 0)
        ::kill(-pid_t(pgid), hard ? SIGKILL : SIGTERM);
    const bool leads = process && process->state() != QProcess::NotRunning && process->processId() == pgid;
    const QByteArray mark = process ? process->property(markProperty).toByteArray() : QByteArray();
    signalTree(leads ? pgid : 0, mark, hard);
#else
    Q_UNUSED(pgid);
    if (!process)
        return;
    auto *job = static_cast<platform::ProcessJob *>(process->property("bxRunJob").value<void *>());
    if (hard && job)
        job->terminate();
    if (hard)
        process->kill();
    else
        process->terminate();
#endif
}

bool adoptOrphans()
{
    OwnChildren &own = ownChildren();
    if (own.adopting)
        return true;
    own.adopting = platform::becomeSubreaper();
    if (own.adopting && QCoreApplication::instance()) {
        // Orphans that end on their own are reaped within a few seconds.
        own.sweep = new QTimer(QCoreApplication::instance());
        QObject::connect(own.sweep, &QTimer::timeout, own.sweep, [] { reapOrphans(); });
        own.sweep->start(5000);
    }
    return own.adopting;
}

void endLeftovers()
{
    if (!ownChildren().adopting)
        return;
    // Twice: what the first kill orphaned is taken in, and found by its mark the second time.
    for (int round = 0; round < 2; ++round) {
        const QList<platform::ProcessEntry> table = platform::processTable();
        for (const qint64 pid : treeOf(table, adoptedOrphans(table, QByteArray())))
            platform::signalProcess(pid, true);
    }
    reapOrphans();
}

class Run : public QObject {
public:
    explicit Run(RunRequest request);
    ~Run() override;

    QCoro::Task<RunOutcome> wait() const { return m_done.wait(); }
    void start();

private:
    void read(Stream stream);
    void onStarted();
    void onFinished(int code, QProcess::ExitStatus status);
    void onError(QProcess::ProcessError error);
    void interruptFirst(Ending reason);
    void stop(Ending reason);
    void hardKill();
    void complete();

    RunRequest m_request;
    QProcess *m_process;
    Utf8Stream m_outState;
    Utf8Stream m_errState;
    RunOutcome m_outcome;
    QElapsedTimer m_clock;
    QTimer m_budget;
    QTimer m_silence;
    QTimer m_grace;
    QTimer m_reap;
    QTimer m_interruptWait;
    bool m_interrupted = false;
    Ending m_interruptReason = Ending::Budget;
    std::optional<Ending> m_stopReason;
    std::exception_ptr m_callbackError;
    qint64 m_pgid = 0;
    bool m_completing = false;
    int m_cancelId = -1;
    Completion<RunOutcome> m_done;
};

Run::Run(RunRequest request) : m_request(std::move(request)), m_process(new QProcess)
{
    m_outcome.out = BoundedText(m_request.headUnits, m_request.tailUnits);
    m_outcome.err = BoundedText(m_request.headUnits, m_request.tailUnits);
    for (QTimer *timer : {&m_budget, &m_silence, &m_grace, &m_reap, &m_interruptWait})
        timer->setSingleShot(true);
    // A coarse timer may fire 5% early: a budget is a promise to the caller.
    m_budget.setTimerType(Qt::PreciseTimer);
    m_silence.setTimerType(Qt::PreciseTimer);
    m_interruptWait.setTimerType(Qt::PreciseTimer); // the grace after an interrupt is promised too
    connect(&m_budget, &QTimer::timeout, this, [this] { interruptFirst(Ending::Budget); });
    connect(&m_interruptWait, &QTimer::timeout, this, [this] { stop(m_interruptReason); });
    connect(&m_silence, &QTimer::timeout, this, [this] { stop(Ending::Silence); });
    connect(&m_grace, &QTimer::timeout, this, [this] { hardKill(); });
    connect(&m_reap, &QTimer::timeout, this, [this] { complete(); });
}

Run::~Run()
{
    if (m_cancelId >= 0)
        m_request.cancel.m_state->listeners.erase(m_cancelId);
    QObject::disconnect(m_process, nullptr, this, nullptr);
    // Never deleted here: this may run inside one of the process's own signals, and a running
    // QProcess's destructor waits for the child.
    if (m_process->state() == QProcess::NotRunning) {
        m_process->deleteLater();
        return;
    }
    // Still running (the run's task was dropped): the group is told to go and the process object
    // frees itself once the child is reaped.
    QProcess *process = m_process;
    const qint64 pgid = m_pgid;
    signalGroup(pgid, process, false);
    QTimer::singleShot(m_request.killGraceMs, process, [pgid, process] { signalGroup(pgid, process, true); });
    connect(process, &QProcess::finished, process, [pgid, process] {
        signalGroup(pgid, process, true);
        process->deleteLater();
    });
}

void Run::start()
{
    if (m_request.cancel.isCancelled()) {
        m_outcome.ending = Ending::Cancelled;
        complete();
        return;
    }
    auto *state = m_request.cancel.m_state.get();
    m_cancelId = state->nextId++;
    state->listeners[m_cancelId] = [this] {
        if (m_request.interruptOnCancel)
            interruptFirst(Ending::Cancelled);
        else
            stop(Ending::Cancelled);
    };
    if (m_request.owner)
        connect(m_request.owner.data(), &QObject::destroyed, this, [this] { stop(Ending::Cancelled); });

    m_process->setProgram(m_request.program);
    m_process->setArguments(m_request.arguments);
    if (!m_request.workingDirectory.isEmpty() && !m_request.workingFolder)
        m_process->setWorkingDirectory(m_request.workingDirectory);
    if (m_request.environment)
        m_process->setProcessEnvironment(*m_request.environment);
    m_process->setProcessChannelMode(m_request.channels == Channels::Merged ? QProcess::MergedChannels
                                                                            : QProcess::SeparateChannels);
#ifndef Q_OS_UNIX
    // No descriptor to hand over here: the open file's content is written to the child instead.
    if (m_request.inputFile && !m_request.input) {
        QFile file;
        if (m_request.inputFile->openIn(file))
            m_request.input = file.readAll();
    }
#endif
    if (!m_request.input)
        m_process->setStandardInputFile(QProcess::nullDevice());
    startInOwnGroup(m_process);
    startIn(m_process, m_request.workingFolder, m_request.inputFile, m_request.detachTerminal);

    connect(m_process, &QProcess::started, this, [this] { onStarted(); });
    connect(m_process, &QProcess::readyReadStandardOutput, this, [this] { read(Stream::Out); });
    connect(m_process, &QProcess::readyReadStandardError, this, [this] { read(Stream::Err); });
    connect(m_process, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { onFinished(code, status); });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) { onError(error); });

    m_clock.start();
    m_process->start(QIODevice::ReadWrite);
}

void Run::onStarted()
{
    m_pgid = m_process->processId();
    if (m_request.input) {
        m_process->write(*m_request.input);
        m_process->closeWriteChannel();
    }
    if (m_stopReason) {
        // Stopped while it was starting: the group exists only now.
        const Ending reason = *m_stopReason;
        m_stopReason.reset();
        stop(reason);
        return;
    }
    if (m_request.budgetMs > 0)
        m_budget.start(m_request.budgetMs);
    if (m_request.silenceMs > 0)
        m_silence.start(m_request.silenceMs);
}

void Run::read(Stream stream)
{
    const QByteArray bytes = stream == Stream::Out ? m_process->readAllStandardOutput()
                                                   : m_process->readAllStandardError();
    if (bytes.isEmpty())
        return;
    if (m_silence.isActive())
        m_silence.start(m_request.silenceMs);
    Utf8Stream &state = stream == Stream::Out ? m_outState : m_errState;
    const QString text = state.decode(bytes);
    if (text.isEmpty())
        return;
    (stream == Stream::Out ? m_outcome.out : m_outcome.err).append(text);
    if (m_interrupted) {
        QString &after = stream == Stream::Out ? m_outcome.outAfterInterrupt : m_outcome.errAfterInterrupt;
        if (after.size() < AfterInterruptUnits)
            after += text::headUnits(text, AfterInterruptUnits - after.size());
    }
    if (!m_request.onChunk || m_callbackError)
        return;
    try {
        m_request.onChunk(stream, text);
    } catch (...) {
        // Nothing may leave a slot: the failure ends the run and is rethrown to its awaiter.
        m_callbackError = std::current_exception();
        stop(Ending::Cancelled);
    }
}

void Run::onFinished(int code, QProcess::ExitStatus status)
{
    read(Stream::Out);
    if (m_request.channels == Channels::Separate)
        read(Stream::Err);
    m_budget.stop();
    m_silence.stop();
    m_grace.stop();
    m_interruptWait.stop();
    if (m_stopReason || m_interrupted) {
        // Interrupted, it ended within the grace: still out of time, or still stopped.
        m_outcome.ending = m_stopReason.value_or(m_interruptReason);
        m_outcome.exitCode = -1;
        // The leader is gone; whatever it left in its group goes too.
        signalGroup(m_pgid, m_process, true);
    } else if (status == QProcess::CrashExit) {
        m_outcome.ending = Ending::Crashed;
        m_outcome.exitCode = -1;
    } else {
        m_outcome.ending = Ending::Exited;
        m_outcome.exitCode = code;
    }
    complete();
}

void Run::onError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart)
        return; // the others come with finished(), or do not end the run
    m_budget.stop();
    m_silence.stop();
    m_outcome.ending = Ending::CouldNotStart;
    m_outcome.exitCode = -1;
    m_outcome.startError = m_process->errorString();
    complete();
}

void Run::interruptFirst(Ending reason)
{
    // One interrupt and one grace: a stop that comes during the budget's grace (or the other way
    // round) waits for it, since the child is already cancelling its work.
    if (m_completing || m_stopReason || m_interrupted)
        return;
    if (m_request.interruptGraceMs <= 0 || m_process->state() != QProcess::Running || !interruptChild(m_pgid)) {
        stop(reason);
        return;
    }
    m_interrupted = true;
    m_interruptReason = reason;
    m_outcome.interrupted = true;
    m_silence.stop();
    m_interruptWait.start(m_request.interruptGraceMs);
}

void Run::stop(Ending reason)
{
    if (m_completing || m_stopReason)
        return;
    m_stopReason = reason;
    m_budget.stop();
    m_silence.stop();
    m_interruptWait.stop();
    switch (m_process->state()) {
    case QProcess::NotRunning:
        if (!m_pgid) { // never started: nothing to kill
            m_outcome.ending = reason;
            complete();
        }
        return;
    case QProcess::Starting:
        return; // onStarted() kills it
    case QProcess::Running:
        break;
    }
    signalGroup(m_pgid, m_process, false);
    m_grace.start(qMax(0, m_request.killGraceMs));
}

void Run::hardKill()
{
    signalGroup(m_pgid, m_process, true);
    m_reap.start(ReapWaitMs);
}

void Run::complete()
{
    if (m_completing)
        return;
    m_completing = true;
    m_budget.stop();
    m_silence.stop();
    m_grace.stop();
    m_reap.stop();
    m_interruptWait.stop();
    if (m_outcome.ending == Ending::Exited || m_outcome.ending == Ending::Crashed || m_stopReason) {
        m_outcome.out.append(m_outState.finish());
        m_outcome.err.append(m_errState.finish());
    }
    m_outcome.outInvalidBytes = m_outState.invalidBytes();
    m_outcome.errInvalidBytes = m_errState.invalidBytes();
    m_outcome.outDecodeError = m_request.outDecoding == Decoding::Strict && m_outcome.outInvalidBytes > 0;
    m_outcome.errDecodeError = m_request.errDecoding == Decoding::Strict && m_outcome.errInvalidBytes > 0;
    m_outcome.elapsedMs = m_clock.isValid() ? m_clock.elapsed() : 0;
    // Answered from the event loop, so that the awaiter (which frees this run) never resumes
    // inside a signal of the process or of a timer.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_callbackError)
                m_done.fail(m_callbackError);
            else
                m_done.complete(m_outcome);
        },
        Qt::QueuedConnection);
}

QCoro::Task<RunOutcome> run(RunRequest request)
{
    auto job = std::make_unique<Run>(std::move(request));
    job->start();
    RunOutcome outcome = co_await job->wait();
    co_return outcome;
}

QCoro::Task<std::optional<QString>> outputOf(QString program, QStringList arguments, int budgetMs, qsizetype maxUnits)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        co_return std::nullopt;
    RunRequest request;
    request.program = path;
    request.arguments = std::move(arguments);
    request.budgetMs = budgetMs;
    request.headUnits = maxUnits;
    request.tailUnits = 0;
    auto running = run(std::move(request));
    const RunOutcome outcome = co_await std::move(running);
    if (outcome.ending != Ending::Exited || outcome.exitCode != 0)
        co_return std::nullopt;
    co_return outcome.out.head();
}

} // namespace proc
