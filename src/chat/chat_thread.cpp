#include "chat/chat_thread.h"

#include "chat/chat_run.h"
#include "core/i18n/strings.h"
#include "core/stream.h"

namespace chat_thread {

bool hasTrace(const ChatRun *run)
{
    return run && (run->loop || run->toolsRunning || !run->events.isEmpty());
}

bool holdBackAnswer(const QList<ChatMessage> &messages, const ChatRun *run)
{
    return !messages.isEmpty() && messages.last().role == QLatin1String("assistant") && hasTrace(run);
}

QList<Row> thread(const QList<ChatMessage> &messages, const ChatRun *run, qsizetype firstMessage)
{
    QList<Row> rows;
    rows.reserve(messages.size() - firstMessage + 4);
    const bool held = holdBackAnswer(messages, run);
    const qsizetype shown = held ? messages.size() - 1 : messages.size();
    for (qsizetype i = firstMessage; i < shown; ++i)
        rows.append(Row{RowKind::message, i});
    if (hasTrace(run))
        rows.append(Row{RowKind::runTrace});
    if (held)
        rows.append(Row{RowKind::message, messages.size() - 1});
    if (run && run->showStopped)
        rows.append(Row{RowKind::stopped});
    if (run && run->pendingApproval)
        rows.append(Row{RowKind::approval});
    return rows;
}

QString traceLabel(bool live, qsizetype steps, const TrFn &tr)
{
    if (live)
        return tr(QStringLiteral("loop_working"), {});
    return tr(QStringLiteral("loop_worked_steps"), strings::isolated({{QStringLiteral("n"), QString::number(steps)}}));
}

} // namespace chat_thread
