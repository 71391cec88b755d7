#pragma once

#include "core/chat_records.h"
#include "core/i18n/strings.h"

#include <QList>
#include <QString>

#include <optional>

class ChatRun;

// The rows of the chat page's thread, as pure rules over the conversation and its run record.
namespace chat_thread {

enum class RowKind { message, runTrace, stopped, approval };

struct Row {
    RowKind kind = RowKind::message;
    qsizetype message = -1; // index into the messages, for a message row
    bool operator==(const Row &) const = default;
};

// The run shows a trace: its loop is live, its client tools run, or it recorded events.
bool hasTrace(const ChatRun *run);
// The last message is an answer that is drawn after the run's trace.
bool holdBackAnswer(const QList<ChatMessage> &messages, const ChatRun *run);
// The messages in order (a held-back answer after the trace), the trace, the stopped marker and
// the approval, each when it is there. With `firstMessage`, the rows of the messages before it
// are left out (it must not pass the last message): what follows them is the same.
QList<Row> thread(const QList<ChatMessage> &messages, const ChatRun *run, qsizetype firstMessage = 0);

// The trace's header text: "Working…" while live, else the step count.
QString traceLabel(bool live, qsizetype steps, const TrFn &tr);

// What the turn's cap left out of a user's message: the cut recorded when it was sent; for a
// message read back from the stored history, the cut the cap makes in its text alone (the lines
// naming its attached documents aside, as they were not part of that text).
std::optional<SentCut> sentCutOf(const ChatMessage &message);
// The line under a cut message's bubble, and the notice at its send, which says the same.
QString sentCutNote(const SentCut &cut);
QString sentCutNotice(const SentCut &cut);

// Whether a run's trace is open. Starts as the live flag; follows it when it turns (a run that ends
// collapses, a new one opens); a tap flips it in between.
class TraceOpen {
public:
    explicit TraceOpen(bool live = false) : m_open(live), m_live(live) {}
    bool open() const { return m_open; }
    void toggle() { m_open = !m_open; }
    // The live flag as the latest rebuild sees it.
    void update(bool live)
    {
        if (live != m_live)
            m_open = live;
        m_live = live;
    }

private:
    bool m_open;
    bool m_live;
};

} // namespace chat_thread
