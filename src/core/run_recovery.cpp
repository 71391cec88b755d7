#include "core/run_recovery.h"

#include <QHash>

#include <cmath>

namespace run_recovery {

QString RecoverTarget::toString() const
{
    return QStringLiteral("RecoverTarget(%1 → %2, listedDone: %3)")
        .arg(runId, chatId, listedDone ? QStringLiteral("true") : QStringLiteral("false"));
}

namespace {

// The last question has no answered assistant message after it. A warning added for a run that
// ended without an answer carries no assurance data, so such a chat still waits.
bool awaitingAnswer(const RecoverableChat &chat)
{
    qsizetype lastUser = -1;
    for (qsizetype i = chat.rows.size() - 1; i >= 0; --i) {
        if (chat.rows[i].role == QLatin1String("user")) {
            lastUser = i;
            break;
        }
    }
    if (lastUser < 0)
        return false;
    for (qsizetype i = lastUser + 1; i < chat.rows.size(); ++i) {
        if (chat.rows[i].role == QLatin1String("assistant") && chat.rows[i].answered)
            return false;
    }
    return true;
}

struct Candidate {
    QString runId;
    double startedAt = 0;
    bool done = false;
};

} // namespace

QList<RecoverTarget> pickRunsToRecover(const Json &runs, const QList<RecoverableChat> &chats, const QSet<QString> &busy)
{
    if (!runs.is_array())
        return {};

    // Several chats with one id: the first wins, as the chat store's lookup by id does.
    QHash<QString, const RecoverableChat *> byId;
    for (const RecoverableChat &chat : chats) {
        if (!byId.contains(chat.chatId))
            byId.insert(chat.chatId, &chat);
    }

    QHash<QString, Candidate> best;
    QList<QString> order; // chat ids in the order of their first accepted run
    for (const Json &entry : runs) {
        if (!entry.is_object())
            continue;
        const QString runId = json::textOr(entry, "run_id");
        const QString chatId = json::textOr(entry, "conversation_id");
        if (runId.isEmpty() || chatId.isEmpty())
            continue;
        if (!byId.contains(chatId) || busy.contains(chatId))
            continue;

        double startedAt = 0;
        if (const Json *s = json::member(entry, "started_at"); s && s->is_number()) {
            const double v = s->get<double>();
            if (std::isfinite(v))
                startedAt = v;
        }
        const bool done = json::boolOr(entry, "done");

        auto it = best.find(chatId);
        if (it == best.end()) {
            best.insert(chatId, Candidate{runId, startedAt, done});
            order.append(chatId);
        } else if (startedAt > it->startedAt) {
            *it = Candidate{runId, startedAt, done};
        }
    }

    QList<RecoverTarget> targets;
    for (const QString &chatId : order) {
        if (!awaitingAnswer(*byId.value(chatId)))
            continue;
        const Candidate &c = best[chatId];
        targets.append(RecoverTarget{c.runId, chatId, c.done});
    }
    return targets;
}

} // namespace run_recovery
