/*
 * Builds the ordered rows of a chat thread from the messages and the run record, gives the run
 * trace its header label, and works out how much of a user message the turn's cap left out.
 * thread() uses hasTrace and holdBackAnswer so that a last assistant answer is drawn after a run
 * trace that still shows. sentCutOf prefers the cut stored on the message and otherwise recomputes
 * it from the typed text, with the document marker lines removed.
 */
#include "chat/chat_thread.h"

#include "chat/chat_run.h"
#include "core/history_compose.h"
#include "core/i18n/strings.h"
#include "core/stream.h"

#include <QLocale>

namespace chat_thread {

bool hasTrace(const ChatRun *run)
{
    return run && (run->loop() || run->toolsRunning() || !run->events().isEmpty());
}

bool holdBackAnswer(const QList<ChatMessage> &messages, const ChatRun *run)
{
    return !messages.isEmpty() && messages.last().role == QLatin1String("assistant") && hasTrace(run);
}

QList<Row> thread(const QList<ChatMessage> &messages, const ChatRun *run, qsizetype firstMessage)
{
    QList<Row> rows;
    // Four extra slots leave room for the trace, stopped and approval rows that can follow the
    // messages.
    rows.reserve(messages.size() - firstMessage + 4);
    const bool held = holdBackAnswer(messages, run);
    // With three messages and a held answer, shown is 2: messages 0 and 1 come first, then the
    // trace, then message 2.
    const qsizetype shown = held ? messages.size() - 1 : messages.size();
    for (qsizetype i = firstMessage; i < shown; ++i)
        rows.append(Row{RowKind::message, i});
    if (hasTrace(run))
        rows.append(Row{RowKind::runTrace});
    if (held)
        rows.append(Row{RowKind::message, messages.size() - 1});
    if (run && run->showStopped())
        rows.append(Row{RowKind::stopped});
    if (run && run->pendingApproval())
        rows.append(Row{RowKind::approval});
    return rows;
}

QString traceLabel(bool live, qsizetype steps, const TrFn &tr)
{
    if (live)
        return tr(QStringLiteral("loop_working"), {});
    return tr(QStringLiteral("loop_worked_steps"), strings::isolated({{QStringLiteral("n"), QString::number(steps)}}));
}

namespace {

// The marker line the send adds for each attached document.
const QString kDocumentLine = QStringLiteral("\n\U0001F4CE ");

// The text the user typed, without the document lines the send added after it.
QString typedPart(const QString &content)
{
    QString text = content;
    for (;;) {
        // Markers are stripped from the end only; at + 1 skips the marker's own newline, so any
        // later newline means typed text follows and the loop stops. For "hi\n📎 a\n📎 b", "b" is
        // dropped, then "a", and "hi" is returned.
        const qsizetype at = text.lastIndexOf(kDocumentLine);
        if (at < 0 || text.indexOf(QLatin1Char('\n'), at + 1) >= 0)
            return text;
        text.truncate(at);
    }
}

// Counts in the notes, grouped in thousands in both languages.
QString count(qsizetype n)
{
    // A fixed US English locale keeps the grouping the same whatever the system locale is: 12345
    // becomes "12,345".
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(qlonglong(n));
}

TrArgs cutArgs(const SentCut &cut)
{
    return {{QStringLiteral("head"), count(cut.head)},
            {QStringLiteral("tail"), count(cut.tail)},
            {QStringLiteral("left"), count(cut.leftOut)}};
}

} // namespace

std::optional<SentCut> sentCutOf(const ChatMessage &message)
{
    if (message.role != QLatin1String("user"))
        return std::nullopt;
    if (message.sentCut)
        return message.sentCut;
    // A stored message no longer than the cap limit cannot have been cut, so no cut is computed
    // for it.
    if (message.content.size() <= history_compose::capLimit)
        return std::nullopt;
    return history_compose::typedCut({}, typedPart(message.content));
}

QString sentCutNote(const SentCut &cut)
{
    return L10nX::label(QStringLiteral("sent_cut_note"), cutArgs(cut));
}

QString sentCutNotice(const SentCut &cut)
{
    return L10nX::label(QStringLiteral("sent_cut_notice"), cutArgs(cut));
}

} // namespace chat_thread
