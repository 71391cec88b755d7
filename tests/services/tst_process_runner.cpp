/*
 * Tests proc::run, which launches a program from a RunRequest and reports a RunOutcome, and
 * proc::BoundedText, the buffer that keeps a head and a tail of long output. Most tests build a
 * /bin/sh -c request with shell() and set limits, a chunk callback or a cancel handle on it. They
 * then block on the result through runIt and check the ending, exit code, captured streams and
 * elapsed time. Scripts that background a sleep print its pid first, so firstLinePid and
 * processGone can confirm the whole group died. The BoundedText test drives the buffer directly,
 * with no process.
 */
#include "services/process_runner.h"

#include "child_process.h"
#include "run_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <vector>

#include <csignal>
#include <sys/types.h>

using proc::Ending;
using proc::Stream;

// Registered so Decoding and Ending can serve as QTest data columns, which addColumn and QFETCH
// need.
Q_DECLARE_METATYPE(proc::Decoding)
Q_DECLARE_METATYPE(proc::Ending)

namespace {

// Going through the shell gives each test redirection, traps, background jobs and $!; every other
// field keeps RunRequest's defaults.
proc::RunRequest shell(const QString &script)
{
    proc::RunRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    return request;
}

proc::RunOutcome runIt(proc::RunRequest request)
{
    // The 30000 limit is far above any limit a test sets (the largest budget here is 10000), so
    // the runner's own endings are what get tested.
    return waitTask(proc::run(std::move(request)), 30000);
}

// Returns 0 when the first line is missing or not a number, so the callers' pid > 0 check fails
// rather than signalling pid 0, which kill treats as the caller's own process group; "4242\n..."
// gives 4242.
qint64 firstLinePid(const proc::RunOutcome &outcome)
{
    bool ok = false;
    const qint64 pid = outcome.out.text().section(QLatin1Char('\n'), 0, 0).trimmed().toLongLong(&ok);
    return ok ? pid : 0;
}

// Starts a child that starts a sleeping grandchild and prints the grandchild's pid.
const QString WithGrandchild = QStringLiteral("sleep 30 & echo $!; wait");

} // namespace

// QTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name.
class TestProcessRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void exitCodesAndStreams_data();
    void exitCodesAndStreams();
    void mergedKeepsArrivalOrder();
    void backgroundChildDoesNotHoldTheRun();
    void folderAndEnvironment();
    void standardInput_data();
    void standardInput();
    void inputTheChildIgnores();
    void decoding_data();
    void decoding();
    void chunksArriveAsTheyCome();
    void callbackCanStopTheRun();
    void budgetKillsTheWholeGroup_data();
    void budgetKillsTheWholeGroup();
    void budgetInterruptsFirst_data();
    void budgetInterruptsFirst();
    void cancelCanInterruptFirst_data();
    void cancelCanInterruptFirst();
    void silenceLimit_data();
    void silenceLimit();
    void largeOutputKeepsHeadAndTail();
    void boundedTextNeverSplitsAPair_data();
    void boundedTextNeverSplitsAPair();
    void couldNotStart_data();
    void couldNotStart();
    void cancelKillsTheGroup();
    void cancelBeforeStart();
    void ownerGoneCancels();
};

void TestProcessRunner::exitCodesAndStreams_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<Ending>("ending");
    QTest::newRow("zero") << "echo fine" << 0 << "fine\n"
                          << "" << Ending::Exited;
    QTest::newRow("three") << "echo bad >&2; exit 3" << 3 << ""
                           << "bad\n"
                           << Ending::Exited;
    QTest::newRow("both") << "printf o; printf e >&2; exit 255" << 255 << "o"
                          << "e" << Ending::Exited;
    // The shell kills itself with SIGKILL, so the ending is Crashed with exit code -1, while the
    // "o" written before the signal is still captured.
    QTest::newRow("killed by someone else") << "printf o; kill -9 $$" << -1 << "o"
                                            << "" << Ending::Crashed;
}

void TestProcessRunner::exitCodesAndStreams()
{
    QFETCH(QString, script);
    QFETCH(int, code);
    QFETCH(Ending, ending);
    const proc::RunOutcome outcome = runIt(shell(script));
    QCOMPARE(outcome.ending, ending);
    QVERIFY(outcome.started());
    // Holds for the crashed row too, because the signal came from the script and not from the
    // runner.
    QVERIFY(!outcome.killed());
    QCOMPARE(outcome.exitCode, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QCOMPARE(outcome.out.text(), out);
    QCOMPARE(outcome.err.text(), err);
    QVERIFY(!outcome.out.truncated());
}

void TestProcessRunner::mergedKeepsArrivalOrder()
{
    proc::RunRequest request = shell(QStringLiteral("printf a; printf b >&2; printf c; printf d >&2; exit 1"));
    // Merged routes stderr into out in write order, so the two streams interleave as "abcd" and
    // err stays empty.
    request.channels = proc::Channels::Merged;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.exitCode, 1);
    QCOMPARE(outcome.out.text(), QStringLiteral("abcd"));
    QCOMPARE(outcome.err.text(), QString());
}

void TestProcessRunner::backgroundChildDoesNotHoldTheRun()
{
    // The grandchild keeps the output pipe open; the run still ends when the child does.
    const proc::RunOutcome outcome = runIt(shell(QStringLiteral("sleep 3 & echo $!; exit 4")));
    QCOMPARE(outcome.ending, Ending::Exited);
    QCOMPARE(outcome.exitCode, 4);
    // The sleep 3 holds the write end of the pipe; finishing under 2000 ms shows the run ends on
    // the child's exit, not on end of file.
    QVERIFY2(outcome.elapsedMs < 2000, qPrintable(QString::number(outcome.elapsedMs)));
    const qint64 grandchild = firstLinePid(outcome);
    // The run did not kill the background sleep, so the test kills it by hand after the checks.
    QVERIFY(grandchild > 0);
    ::kill(pid_t(grandchild), SIGKILL);
}

void TestProcessRunner::folderAndEnvironment()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    proc::RunRequest request = shell(QStringLiteral("pwd -P; printf '%s' \"$BX_PROBE\"; printf '%s' \"$HOME\""));
    request.workingDirectory = dir.path();
    QProcessEnvironment env;
    // Blanks, a semicolon and $(...) show the value reaches the child verbatim as data.
    env.insert(QStringLiteral("BX_PROBE"), QStringLiteral("value with blanks; $(no shell)"));
    request.environment = env;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.exitCode, 0);
    // pwd -P resolves symlinks, so the expected folder must be canonical too, in case the
    // temporary folder sits under a symlinked path.
    const QString expectedFolder = QFileInfo(dir.path()).canonicalFilePath();
    // Only the given environment: HOME is not inherited.
    QCOMPARE(outcome.out.text(), expectedFolder + "\nvalue with blanks; $(no shell)");
}

void TestProcessRunner::standardInput_data()
{
    QTest::addColumn<bool>("given");
    QTest::addColumn<QByteArray>("input");
    // With no input, cat must see end of input at once; waiting on stdin would end the run by its
    // 5000 ms budget instead of Exited.
    QTest::newRow("none: an empty input, not a wait") << false << QByteArray();
    QTest::newRow("small") << true << QByteArray("hello\nworld");
    // The child can only drain stdin while its stdout is read, so writing and reading must overlap
    // or both sides stall.
    QTest::newRow("larger than a pipe") << true << QByteArray(300000, 'x');
}

void TestProcessRunner::standardInput()
{
    QFETCH(bool, given);
    QFETCH(QByteArray, input);
    proc::RunRequest request = shell(QStringLiteral("cat"));
    if (given)
        request.input = input;
    request.budgetMs = 5000;
    // A head as large as the input and no tail keeps the whole echo untruncated; for the empty row
    // both limits are 0.
    request.headUnits = input.size();
    request.tailUnits = 0;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Exited);
    QCOMPARE(outcome.out.text(), QString::fromUtf8(input));
}

void TestProcessRunner::inputTheChildIgnores()
{
    // The pipe breaks under the writer; that is the child's business, not a failure of the run.
    proc::RunRequest request = shell(QStringLiteral("exec 0<&-; echo done"));
    // 1 << 20 is 1048576 bytes, far more than a pipe holds, so the write is still pending when the
    // child closes its end.
    request.input = QByteArray(1 << 20, 'x');
    request.budgetMs = 5000;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Exited);
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out.text(), QStringLiteral("done\n"));
}

void TestProcessRunner::decoding_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<proc::Decoding>("decoding");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("replaced"); // bytes per stream that were not UTF-8
    const QString euro = QString::fromUtf8("\xe2\x82\xac");
    const QString bad = QString(QChar::ReplacementCharacter);
    // The euro sign's three bytes come in two writes, so in two reads.
    const QString split = QStringLiteral("printf '\\342\\202'; sleep 0.2; printf '\\254'");
    QTest::newRow("valid, strict") << "printf 'a\\342\\202\\254'" << proc::Decoding::Strict << "a" + euro << false << 0;
    QTest::newRow("split character, strict") << split << proc::Decoding::Strict << euro << false << 0;
    QTest::newRow("split character, lenient") << split << proc::Decoding::Lenient << euro << false << 0;
    // Byte \377 can never occur in UTF-8: both modes show one replacement and count 1 byte, but
    // only Strict reports an error.
    QTest::newRow("invalid byte, strict") << "printf '\\377ok'" << proc::Decoding::Strict << bad + "ok" << true << 1;
    QTest::newRow("invalid byte, lenient") << "printf '\\377ok'" << proc::Decoding::Lenient << bad + "ok" << false << 1;
    // Two bytes of a started character left at the end of the stream give one replacement and
    // count 2 invalid bytes.
    QTest::newRow("ends inside a character, strict")
        << "printf 'a\\342\\202'" << proc::Decoding::Strict << "a" + bad << true << 2;
    QTest::newRow("ends inside a character, lenient")
        << "printf 'a\\342\\202'" << proc::Decoding::Lenient << "a" + bad << false << 2;
    // A character cut off by what follows it, in another read: the byte after it is kept.
    QTest::newRow("unfinished character split from the next, lenient")
        << "printf 'a\\342\\202'; sleep 0.2; printf 'b\\303'; sleep 0.2; printf '(z'" << proc::Decoding::Lenient
        << "a" + bad + bad + "b" + bad + "(z" << false << 3;
    // A literal byte order mark or replacement character decodes cleanly, so neither counts as an
    // invalid byte or an error.
    QTest::newRow("byte order mark and U+FFFD are text")
        << "printf '\\357\\273\\277\\357\\277\\275'" << proc::Decoding::Strict << QStringLiteral("\uFEFF\uFFFD")
        << false << 0;
}

void TestProcessRunner::decoding()
{
    QFETCH(QString, script);
    QFETCH(proc::Decoding, decoding);
    // The same bytes on both streams, each with its own decoder.
    proc::RunRequest request = shell(script + "; (" + script + ") >&2");
    request.outDecoding = decoding;
    request.errDecoding = decoding;
    QStringList chunks;
    request.onChunk = [&chunks](Stream, const QString &chunk) { chunks << chunk; };
    const proc::RunOutcome outcome = runIt(request);
    QFETCH(QString, text);
    QFETCH(bool, error);
    QFETCH(int, replaced);
    QCOMPARE(outcome.out.text(), text);
    QCOMPARE(outcome.err.text(), text);
    QCOMPARE(outcome.outDecodeError, error);
    QCOMPARE(outcome.errDecodeError, error);
    QCOMPARE(outcome.outInvalidBytes, qsizetype(replaced));
    QCOMPARE(outcome.errInvalidBytes, qsizetype(replaced));
    for (const QString &chunk : chunks) // a split character is held back, never half shown
        QVERIFY(!chunk.isEmpty());
}

void TestProcessRunner::cancelCanInterruptFirst_data()
{
    QTest::addColumn<bool>("interruptOnCancel");
    QTest::newRow("interrupt first") << true;
    QTest::newRow("stopped at once") << false;
}

// A cancel that asks for it goes the way of the budget: the interrupt, and the child's answer kept.
void TestProcessRunner::cancelCanInterruptFirst()
{
    QFETCH(bool, interruptOnCancel);
    proc::RunRequest request = shell("trap 'echo cancelled >&2; exit 1' INT; echo before >&2; sleep 10 & wait");
    // The 20000 ms grace is far past the 10000 ms check, so passing shows the run ended when the
    // child answered, not when the grace ran out.
    request.interruptGraceMs = 20'000;
    request.interruptOnCancel = interruptOnCancel;
    request.killGraceMs = 100;
    // The callback cancels through a copy of the request's handle; the test relies on that copy
    // reaching the same run.
    const proc::CancelHandle cancel = request.cancel;
    // Cancelling only once "before" appears ensures the trap is installed before any interrupt is
    // sent.
    request.onChunk = [cancel](Stream, const QString &chunk) {
        if (chunk.contains(QLatin1StringView("before")))
            cancel.cancel();
    };
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Cancelled);
    QCOMPARE(outcome.exitCode, -1);
    // With the interrupt the trap prints to stderr and exits 1, yet the ending stays Cancelled and
    // the exit code -1.
    QCOMPARE(outcome.interrupted, interruptOnCancel);
    QCOMPARE(outcome.errAfterInterrupt, interruptOnCancel ? QStringLiteral("cancelled\n") : QString());
    QVERIFY2(outcome.elapsedMs < 10'000, "did not wait out the grace or the sleep");
}

void TestProcessRunner::chunksArriveAsTheyCome()
{
    // The 0.2 s sleeps put each write in its own read, so each gives exactly one chunk tagged with
    // its stream.
    proc::RunRequest request = shell(QStringLiteral("printf one; sleep 0.2; printf two >&2; sleep 0.2; printf three"));
    std::vector<std::pair<Stream, QString>> chunks;
    request.onChunk = [&chunks](Stream stream, const QString &chunk) { chunks.emplace_back(stream, chunk); };
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.exitCode, 0);
    const std::vector<std::pair<Stream, QString>> expected{{Stream::Out, QStringLiteral("one")},
                                                           {Stream::Err, QStringLiteral("two")},
                                                           {Stream::Out, QStringLiteral("three")}};
    QCOMPARE(chunks, expected);
}

void TestProcessRunner::callbackCanStopTheRun()
{
    // As a caller scanning for a refusal text would: stop at the first sight of it.
    proc::RunRequest request = shell(QStringLiteral("echo 'Sorry, try again.' >&2; sleep 10"));
    // The init-capture copies the handle into the callback, the way a caller watching for a
    // refusal text would.
    request.onChunk = [cancel = request.cancel](Stream, const QString &chunk) {
        if (chunk.contains(QLatin1String("Sorry, try again")))
            cancel.cancel();
    };
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Cancelled);
    QCOMPARE(outcome.exitCode, -1);
    // The shell was still in sleep 10 when cancelled, so the runner had to kill it, and the
    // refusal text stays in err.
    QVERIFY(outcome.killed());
    QVERIFY2(outcome.elapsedMs < 3000, qPrintable(QString::number(outcome.elapsedMs)));
    QCOMPARE(outcome.err.text(), QStringLiteral("Sorry, try again.\n"));

    // A callback that throws ends the run and its awaiter gets the failure.
    proc::RunRequest throwing = shell(QStringLiteral("echo x; sleep 10"));
    throwing.onChunk = [](Stream, const QString &) { throw std::runtime_error("scanner broke"); };
    QElapsedTimer clock;
    clock.start();
    // run returns an Outcome that can hold the thrown exception, so the failure can be checked by
    // type rather than as a RunOutcome.
    const Outcome<proc::RunOutcome> failed = run(proc::run(throwing), 10000);
    QVERIFY(failed.failure<std::runtime_error>().has_value());
    // Under 3000 ms shows the throw ended the run instead of leaving sleep 10 to finish.
    QVERIFY(clock.elapsed() < 3000);
}

void TestProcessRunner::budgetKillsTheWholeGroup_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("plain sleep") << WithGrandchild;
    // Ignored signals are inherited: the grandchild ignores SIGTERM too, so only SIGKILL ends them.
    QTest::newRow("ignores SIGTERM") << "trap '' TERM; " + WithGrandchild;
}

void TestProcessRunner::budgetKillsTheWholeGroup()
{
    QFETCH(QString, script);
    proc::RunRequest request = shell(script);
    // The silence limit is set well above the budget so only the 300 ms budget can end the run.
    request.budgetMs = 300;
    request.silenceMs = 5000;
    request.killGraceMs = 200;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Budget);
    QCOMPARE(outcome.exitCode, -1);
    QVERIFY2(outcome.elapsedMs >= 300 && outcome.elapsedMs < 3000, qPrintable(QString::number(outcome.elapsedMs)));
    const qint64 grandchild = firstLinePid(outcome);
    QVERIFY(grandchild > 0);
    // The grandchild dying shows the kill reached the whole group; in the TERM-ignoring row it
    // also shows escalation to SIGKILL after the 200 ms kill grace.
    QVERIFY(processGone(grandchild));
}

void TestProcessRunner::budgetInterruptsFirst_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("errAfter"); // what the child printed after the interrupt
    QTest::addColumn<bool>("endsOnItsOwn");
    // The interrupt reaches the child alone: the sleep it waits for is killed with the group later.
    QTest::newRow("answers and ends") << "trap 'echo cancelled >&2; exit 1' INT; echo before >&2; sleep 10 & wait"
                                      << "cancelled\n"
                                      << true;
    QTest::newRow("ignores it") << "trap '' INT; echo before >&2; sleep 10" << QString() << false;
}

// At the end of the budget the child is interrupted and given the grace to end; it is out of time
// either way, and what it printed after the interrupt is kept apart.
void TestProcessRunner::budgetInterruptsFirst()
{
    QFETCH(QString, script);
    QFETCH(QString, errAfter);
    QFETCH(bool, endsOnItsOwn);
    proc::RunRequest request = shell(script);
    request.budgetMs = 300;
    // The ignoring row gets a short grace that the run must wait out in full: 300 budget plus 400
    // grace gives the 700 ms floor checked below.
    request.interruptGraceMs = endsOnItsOwn ? 20'000 : 400;
    request.killGraceMs = 100;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Budget);
    QCOMPARE(outcome.exitCode, -1);
    QVERIFY(outcome.interrupted);
    QCOMPARE(outcome.errAfterInterrupt, errAfter);
    // err keeps everything the child wrote, while errAfterInterrupt holds only the part written
    // after the interrupt.
    QCOMPARE(outcome.err.text(), QStringLiteral("before\n") + errAfter);
    if (endsOnItsOwn)
        QVERIFY2(outcome.elapsedMs < 10'000, "did not wait out the grace");
    else
        QVERIFY2(outcome.elapsedMs >= 700, "waited out the grace");
}

void TestProcessRunner::silenceLimit_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<Ending>("ending");
    QTest::newRow("goes quiet") << "echo hi; sleep 10" << Ending::Silence;
    QTest::newRow("keeps talking") << "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.1; done" << Ending::Exited;
    QTest::newRow("talks on stderr") << "for i in 1 2 3 4 5 6 7 8; do echo $i >&2; sleep 0.1; done" << Ending::Exited;
}

void TestProcessRunner::silenceLimit()
{
    QFETCH(QString, script);
    QFETCH(Ending, ending);
    proc::RunRequest request = shell(script);
    request.budgetMs = 10000;
    // The talking rows write every 0.1 s, well inside 400 ms of silence, and the stderr row shows
    // output on either stream resets the limit.
    request.silenceMs = 400;
    request.killGraceMs = 100;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, ending);
    QVERIFY(outcome.elapsedMs < 5000);
}

void TestProcessRunner::largeOutputKeepsHeadAndTail()
{
    // yes writes "y\n", so head -c gives exactly total bytes; with "END" that is total + 3 ASCII
    // bytes, each one UTF-16 unit.
    const qsizetype total = 50'000'000;
    proc::RunRequest request = shell(QStringLiteral("yes | head -c %1; printf END").arg(total));
    request.headUnits = 1000;
    request.tailUnits = 1001;
    qsizetype seen = 0;
    request.onChunk = [&seen](Stream, const QString &chunk) { seen += chunk.size(); };
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.exitCode, 0);
    // The callback still sees every unit, even though only 2001 of them are kept.
    QCOMPARE(seen, total + 3);
    QCOMPARE(outcome.out.totalUnits(), total + 3);
    // A head of 1000 units holds 500 "y\n" pairs; a tail of 1001 holds 499 pairs (998 units) plus
    // "END".
    QCOMPARE(outcome.out.head(), QString("y\n").repeated(500));
    QCOMPARE(outcome.out.tail(), QString("y\n").repeated(499) + "END");
    QCOMPARE(outcome.out.droppedUnits(), total + 3 - 2001);
    QVERIFY(outcome.out.truncated());
}

void TestProcessRunner::boundedTextNeverSplitsAPair_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<int>("head");
    QTest::addColumn<int>("tail");
    QTest::addColumn<QString>("keptHead");
    QTest::addColumn<QString>("keptTail");
    // In UTF-16 this is a surrogate pair, the unit BoundedText must not cut in half.
    const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80"); // two UTF-16 units
    QTest::newRow("fits") << QStringList{"ab", "cd"} << 4 << 2 << "abcd"
                          << "";
    // A head of 3 would end inside the pair, so the head stops at "ab" and the pair's two units
    // count as dropped.
    QTest::newRow("head cut before a pair") << QStringList{"ab" + smile + "cd"} << 3 << 2 << "ab"
                                            << "cd";
    // A tail of 2 would begin with the pair's second unit, so only "g" is kept.
    QTest::newRow("tail cut after a pair") << QStringList{"abcdef" + smile + "g"} << 1 << 2 << "a"
                                           << "g";
    // The pair arrives split across chunks; the head still stops before it, and the tail of 4
    // holds the whole pair plus "cd".
    QTest::newRow("pair split between chunks at the head's end")
        << QStringList{"ab" + smile.left(1), smile.mid(1) + "cd"} << 3 << 4 << "ab" << smile + "cd";
    // 20 units arrive; "01" and "hij" are kept, so 15 are dropped from the middle.
    QTest::newRow("many chunks, middle dropped")
        << QStringList{"0123", "4567", "89ab", "cdef", "ghij"} << 2 << 3 << "01"
        << "hij";
    // With both limits at 0 nothing is kept, but all 6 units are still counted.
    QTest::newRow("nothing kept") << QStringList{"abc", "def"} << 0 << 0 << ""
                                  << "";
}

void TestProcessRunner::boundedTextNeverSplitsAPair()
{
    QFETCH(QStringList, chunks);
    QFETCH(int, head);
    QFETCH(int, tail);
    proc::BoundedText text(head, tail);
    qsizetype total = 0;
    for (const QString &chunk : chunks) {
        text.append(chunk);
        total += chunk.size();
    }
    QFETCH(QString, keptHead);
    QFETCH(QString, keptTail);
    QCOMPARE(text.head(), keptHead);
    QCOMPARE(text.tail(), keptTail);
    QCOMPARE(text.totalUnits(), total);
    // Units given up to keep a pair whole count as dropped: the "head cut" row has 6 units, keeps
    // 4 and drops 2.
    QCOMPARE(text.droppedUnits(), total - keptHead.size() - keptTail.size());
}

void TestProcessRunner::couldNotStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("missing path") << "/nonexistent/brindlet-nothing";
    QTest::newRow("name not on PATH") << "brindlet-no-such-program";
    // An empty program marks the row whose program is a script written without execute permission.
    QTest::newRow("not executable") << "";
}

void TestProcessRunner::couldNotStart()
{
    QFETCH(QString, program);
    QTemporaryDir dir;
    if (program.isEmpty()) {
        program = dir.filePath(QStringLiteral("script.sh"));
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho never\n");
        file.close();
        // Owner read and write only, with no execute bit, so launching it must fail although the
        // file exists.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }
    proc::RunRequest request;
    request.program = program;
    request.budgetMs = 2000;
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::CouldNotStart);
    QVERIFY(!outcome.started());
    QVERIFY(!outcome.killed());
    QCOMPARE(outcome.exitCode, -1);
    QVERIFY(!outcome.startError.isEmpty());
    QCOMPARE(outcome.out.text(), QString());
}

void TestProcessRunner::cancelKillsTheGroup()
{
    proc::RunRequest request = shell(WithGrandchild);
    request.killGraceMs = 100;
    // The cancel comes from a timer, so the test relies on runIt's wait processing events for it
    // to fire.
    QTimer::singleShot(300, [cancel = request.cancel] { cancel.cancel(); });
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Cancelled);
    QCOMPARE(outcome.exitCode, -1);
    QVERIFY(outcome.elapsedMs < 3000);
    const qint64 grandchild = firstLinePid(outcome);
    QVERIFY(grandchild > 0);
    QVERIFY(processGone(grandchild));
}

void TestProcessRunner::cancelBeforeStart()
{
    proc::RunRequest request = shell(QStringLiteral("echo started"));
    // The handle is cancelled before run is called, so the echo must never produce output.
    request.cancel.cancel();
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Cancelled);
    QCOMPARE(outcome.out.text(), QString());
}

void TestProcessRunner::ownerGoneCancels()
{
    // Owned by nothing; deleteLater frees it, and its destruction is what must cancel the run.
    auto *owner = new QObject;
    proc::RunRequest request = shell(WithGrandchild);
    request.owner = owner;
    request.killGraceMs = 100;
    QTimer::singleShot(300, owner, &QObject::deleteLater);
    const proc::RunOutcome outcome = runIt(request);
    QCOMPARE(outcome.ending, Ending::Cancelled);
    const qint64 grandchild = firstLinePid(outcome);
    QVERIFY(grandchild > 0);
    QVERIFY(processGone(grandchild));
}

// A QCoreApplication-based main gives the timers and deleteLater above an event loop without a
// GUI.
QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_process_runner.moc"
