#pragma once

// The one way the client runs a child program: an argument list (never a shell string), bounded
// capture of what it prints, a time budget and a silence limit, and a kill that ends the child's
// whole process group. Asynchronous over QProcess; nothing here waits on the UI thread.

#include "platform/confined_fs.h"

#include <QByteArray>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace proc {

enum class Stream { Out, Err };

// Lenient turns each invalid UTF-8 sequence into U+FFFD; Strict does the same but reports it in
// the outcome, for callers that must refuse text that is not UTF-8.
enum class Decoding { Lenient, Strict };

// Separate keeps standard output and standard error apart; Merged joins them in the pipe, so the
// merged text (reported as Stream::Out) is in the order the child wrote it.
enum class Channels { Separate, Merged };

// How the run ended.
enum class Ending {
    Exited,        // ended on its own (exitCode holds its code)
    Crashed,       // ended by a signal it did not get from us
    CouldNotStart, // program missing or not executable (startError says why)
    Budget,        // killed: the time budget was spent
    Silence,       // killed: nothing printed for the silence limit
    Cancelled,     // killed: cancelled by its owner
};

// Lets an owner stop a run. Copies share one state; a cancel before the run starts stops it at
// once.
class CancelHandle {
public:
    CancelHandle();
    void cancel() const;
    bool isCancelled() const;

private:
    friend class Run;
    struct State;
    std::shared_ptr<State> m_state;
};

// Text kept from one stream: its head and its tail, with the middle dropped once the stream
// outgrows them. Cuts never split a surrogate pair.
class BoundedText {
public:
    BoundedText(qsizetype headUnits, qsizetype tailUnits);

    void append(const QString &chunk);

    const QString &head() const { return m_head; }
    QString tail() const;
    // UTF-16 units dropped between head and tail.
    qsizetype droppedUnits() const;
    // Units the stream held in all, kept or not.
    qsizetype totalUnits() const { return m_total; }
    bool truncated() const { return droppedUnits() > 0; }
    // Head and tail joined (the middle is gone when truncated()).
    QString text() const { return m_head + tail(); }

private:
    qsizetype m_headLimit;
    qsizetype m_tailLimit;
    bool m_headFull = false;
    QString m_head;
    QString m_tail; // up to twice the limit between trims, so a trim is not paid per chunk
    qsizetype m_total = 0;
};

struct RunRequest {
    // A path, or a name the system looks up on PATH (callers find programs with
    // QStandardPaths::findExecutable).
    QString program;
    QStringList arguments;
    QString workingDirectory; // empty: the client's own
    // Where the child starts, as an open folder (in place of workingDirectory): it starts in that
    // very folder however its path is renamed or swapped for a link meanwhile (on Windows the
    // folder is held open, which stops that).
    std::optional<platform::confined::Folder> workingFolder;
    std::optional<QProcessEnvironment> environment; // none: the client's own
    // Written and then closed; none gives the child an empty standard input.
    std::optional<QByteArray> input;
    // An open file the child reads as its standard input, in place of `input`.
    std::optional<platform::confined::OpenFile> inputFile;
    Channels channels = Channels::Separate;
    // Starts the child in a session of its own, without a controlling terminal (Linux: setsid in
    // place of setpgid; it still leads a group of its own), so that a program that would prompt on
    // the client's terminal fails at once instead of being stopped until its budget runs out.
    bool detachTerminal = false;
    Decoding outDecoding = Decoding::Lenient;
    Decoding errDecoding = Decoding::Lenient;
    // Each decoded chunk, as it arrives. It may call cancel on the run's handle.
    std::function<void(Stream, const QString &)> onChunk;
    int budgetMs = 0;  // 0: no budget
    int silenceMs = 0; // 0: no silence limit
    // Between the polite SIGTERM to the group and the SIGKILL.
    int killGraceMs = 300;
    // When the budget is spent, first an interrupt to the child alone (SIGINT, a user's Ctrl+C),
    // which lets a client cancel its work elsewhere, say a statement on a database server; then
    // this long for it to end on its own before the group is stopped. 0: stopped at once.
    int interruptGraceMs = 0;
    // A cancel through `cancel` takes the same way: the interrupt, the grace, then the stop.
    bool interruptOnCancel = false;
    // Units kept from the start and from the end of each stream.
    qsizetype headUnits = 64 * 1024;
    qsizetype tailUnits = 64 * 1024;
    CancelHandle cancel;
    // When set, its destruction cancels the run.
    QPointer<QObject> owner;
};

struct RunOutcome {
    Ending ending = Ending::Exited;
    // The child's code when it exited; -1 when it crashed, was killed or never started.
    int exitCode = -1;
    QString startError;
    BoundedText out{0, 0};
    BoundedText err{0, 0};
    // A Strict stream met bytes that are not UTF-8 (or ended inside a character).
    bool outDecodeError = false;
    bool errDecodeError = false;
    // Bytes of each stream that were not UTF-8 and came out as U+FFFD (either decoding).
    qsizetype outInvalidBytes = 0;
    qsizetype errInvalidBytes = 0;
    qint64 elapsedMs = 0;
    // The child was interrupted when its budget was spent or it was cancelled (see interruptGraceMs
    // and interruptOnCancel), and what each
    // stream brought after that (its first units): how the child answered the interrupt.
    bool interrupted = false;
    QString outAfterInterrupt;
    QString errAfterInterrupt;

    bool started() const { return ending != Ending::CouldNotStart; }
    bool killed() const { return ending == Ending::Budget || ending == Ending::Silence || ending == Ending::Cancelled; }
};

// Runs the program to its end (or its kill) and answers how it went. Never throws for the
// child's failures: they are in the outcome.
QCoro::Task<RunOutcome> run(RunRequest request);

// For owners of a long-lived child that drive a QProcess themselves (an MCP server): the same
// process group and the same kill as a run.
// Makes the child, once started, the leader of a group of its own, and marks it (an entry of its
// environment, which whatever it starts inherits; on Windows a job that holds them), so that a kill
// also finds what left the group. Call it after the environment is set, before the start.
void startInOwnGroup(QProcess *process);
// Sends SIGTERM, or SIGKILL when hard, to the whole group the child leads (pgid: its pid when it
// started) and to every process the child started: its descendants while it runs, and those the
// client took in as orphans (see adoptOrphans), found by the mark. On Windows it ends the job.
void signalGroup(qint64 pgid, QProcess *process, bool hard);

// Once at start-up: the client takes in the orphans of the programs it starts (Linux: a child
// subreaper), so that a program that left its parent, group and session is still found and ended
// with its tool, and it reaps those that end. False where the system has no such thing.
bool adoptOrphans();
// At quit: ends every process still running that a program the client started left behind.
void endLeftovers();

// What a probe of the system printed on its standard output (up to maxUnits, from the start) when
// it ran to a clean end: found on PATH, exited with 0 within budgetMs. None otherwise; a probe that
// outlasts its budget is killed.
QCoro::Task<std::optional<QString>> outputOf(QString program, QStringList arguments, int budgetMs,
                                             qsizetype maxUnits = 4 * 1024 * 1024);

} // namespace proc
