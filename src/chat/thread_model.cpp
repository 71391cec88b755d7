#include "chat/thread_model.h"

#include "chat/chat_run.h"
#include "chat/stopped_marker.h"
#include "core/stream.h"

#include <QHashFunctions>

namespace {

// Keys of the messages; the messages a previous build shared are not hashed again.
QList<quint64> keysOf(const ThreadModel &model, const QList<ChatMessage> &messages, const QList<ChatMessage> &before,
                      const QList<quint64> &beforeKeys)
{
    QList<quint64> keys;
    keys.reserve(messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage &m = messages.at(i);
        if (i < before.size() && i < beforeKeys.size()) {
            const ChatMessage &b = before.at(i);
            // Copies of the store's messages share their text: a pointer check settles most.
            if (m.content.constData() == b.content.constData() && m.content.size() == b.content.size() && m == b) {
                keys.append(beforeKeys.at(i));
                continue;
            }
        }
        keys.append(model.keyOf(m));
    }
    return keys;
}

// Whether two messages give the same key, the text compared by its storage only.
bool sameKeyed(const ChatMessage &a, const ChatMessage &b)
{
    return a.content.constData() == b.content.constData() && a.content.size() == b.content.size() && a.role == b.role
           && a.verdict == b.verdict && a.modelUsed == b.modelUsed && a.mentorModel == b.mentorModel
           && a.confidence == b.confidence && a.mentorConsulted == b.mentorConsulted && a.images == b.images
           && a.sentCut == b.sentCut;
}

} // namespace

ThreadModel::ThreadModel(QObject *parent) : QAbstractListModel(parent)
{
}

int ThreadModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ThreadModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const chat_thread::Row &r = m_rows.at(index.row());
    switch (role) {
    case KindRole:
        return int(r.kind);
    case KeyRole:
        return QVariant::fromValue(key(index.row()));
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        if (const ChatMessage *m = message(index.row()))
            return m->content;
        if (r.kind == chat_thread::RowKind::runTrace)
            return chat_thread::traceLabel(m_trace.live, m_trace.steps, L10nX::fn());
        if (r.kind == chat_thread::RowKind::stopped)
            return L10nX::tr(QStringLiteral("run_stopped"));
        return {};
    default:
        return {};
    }
}

const ChatMessage *ThreadModel::message(int row) const
{
    const chat_thread::Row &r = m_rows.at(row);
    return r.kind == chat_thread::RowKind::message ? &m_messages.at(r.message) : nullptr;
}

quint64 ThreadModel::key(int row) const
{
    return m_shown.at(row).key;
}

quint64 ThreadModel::messageKey(const ChatMessage &m)
{
    size_t seed = qHashMulti(0, m.role, m.content, m.verdict.value_or(QString()), m.modelUsed.value_or(QString()),
                             m.mentorModel.value_or(QString()), m.confidence.value_or(-1.0), m.mentorConsulted);
    if (m.images)
        seed = qHashRange(m.images->begin(), m.images->end(), seed);
    // The note under a cut message's bubble tells the cut.
    if (m.sentCut)
        seed = qHashMulti(seed, m.sentCut->head, m.sentCut->tail, m.sentCut->leftOut);
    return quint64(seed);
}

quint64 ThreadModel::keyOf(const ChatMessage &m) const
{
    // Small texts hash in less time than the check takes.
    constexpr qsizetype kept = 64 * 1024;
    if (m.content.size() < kept)
        return messageKey(m);
    if (!m_keyed || !sameKeyed(m_keyed->message, m))
        m_keyed = Keyed{m, messageKey(m)};
    return m_keyed->key;
}

void ThreadModel::setThread(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run)
{
    const bool sameChat = chatId == m_chatId;
    // A copy of the same list (a streamed token changes no message) needs no look at the messages.
    const bool sameList = sameChat && messages.constData() == m_messages.constData()
                          && messages.size() == m_messages.size();
    const QList<quint64> keys = sameList   ? m_keys
                                : sameChat ? keysOf(*this, messages, m_messages, m_keys)
                                           : keysOf(*this, messages, QList<ChatMessage>(), QList<quint64>());
    // With the same messages only the last one can change place (held back or not): the rows
    // before it stay, and only the rows from it on are built and compared.
    const qsizetype from = sameList ? qMax<qsizetype>(0, messages.size() - 1) : 0;
    const QList<chat_thread::Row> rows = chat_thread::thread(messages, run, from);

    Trace trace;
    if (run) {
        trace.live = run->live();
        trace.steps = run->events().size();
    }
    Stopped stopped;
    if (run && run->showStopped()) {
        stopped.prompt = stopped_marker::runAgainPrompt(messages, run->lastPrompt());
        stopped.canRunAgain = stopped_marker::canRunAgain(run);
    }

    QList<Shown> shown;
    shown.reserve(rows.size());
    for (const chat_thread::Row &r : rows) {
        quint64 k = 0;
        if (r.kind == chat_thread::RowKind::message)
            k = keys.at(r.message);
        shown.append(Shown{r, k});
    }

    // The trace's open state follows its chat's live flag.
    if (chat_thread::hasTrace(run)) {
        auto it = m_traceOpen.find(chatId);
        if (it == m_traceOpen.end()) {
            m_traceOpen.insert(chatId, chat_thread::TraceOpen(trace.live));
        } else {
            const bool was = it->open();
            it->update(trace.live);
            if (sameChat && was != it->open())
                Q_EMIT traceOpenChanged(it->open());
        }
    }

    if (!sameChat) {
        beginResetModel();
        m_chatId = chatId;
        m_messages = messages;
        m_keys = keys;
        m_rows = rows;
        m_shown = shown;
        m_trace = trace;
        m_stopped = stopped;
        endResetModel();
        return;
    }

    // The rows both lists begin and end with stay; the rest is replaced.
    const qsizetype oldN = m_shown.size() - from;
    const qsizetype newN = shown.size();
    qsizetype head = 0;
    while (head < oldN && head < newN && m_shown.at(from + head) == shown.at(head))
        ++head;
    qsizetype tail = 0;
    while (tail < oldN - head && tail < newN - head && m_shown.at(from + oldN - 1 - tail) == shown.at(newN - 1 - tail))
        ++tail;

    const bool traceChanged = trace != m_trace;
    const bool stoppedChanged = stopped != m_stopped;
    m_messages = messages;
    m_keys = keys;
    m_trace = trace;
    m_stopped = stopped;

    const qsizetype removed = oldN - head - tail;
    const qsizetype added = newN - head - tail;
    const qsizetype at = from + head;
    if (removed > 0) {
        beginRemoveRows({}, int(at), int(at + removed - 1));
        m_rows.remove(at, removed);
        m_shown.remove(at, removed);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows({}, int(at), int(at + added - 1));
        for (qsizetype i = 0; i < added; ++i) {
            m_rows.insert(at + i, rows.at(head + i));
            m_shown.insert(at + i, shown.at(head + i));
        }
        endInsertRows();
    }
    // Rows that stayed but show other data: the trace's header, the stopped marker's button. They
    // are among the last four rows.
    for (qsizetype i = m_rows.size() - 1; i >= 0 && i >= m_rows.size() - 4; --i) {
        const chat_thread::RowKind kind = m_rows.at(i).kind;
        if ((kind == chat_thread::RowKind::runTrace && traceChanged)
            || (kind == chat_thread::RowKind::stopped && stoppedChanged)) {
            const QModelIndex at = index(int(i));
            Q_EMIT dataChanged(at, at);
        }
    }
}

bool ThreadModel::traceOpen() const
{
    const auto it = m_traceOpen.constFind(m_chatId);
    return it != m_traceOpen.cend() && it->open();
}

void ThreadModel::toggleTrace()
{
    auto it = m_traceOpen.find(m_chatId);
    if (it == m_traceOpen.end())
        return;
    it->toggle();
    Q_EMIT traceOpenChanged(it->open());
}

#include "moc_thread_model.cpp"
