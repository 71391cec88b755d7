/*
 * Mints client turn ids, reads the server's transcript capability, decides whether a turn may
 * leave its history out, and assembles the turn body. buildTurnBody ties these together:
 * mayOmitHistory decides first, and that one decision picks the history for both
 * composeTurnMessage and typedCut, so the message and the recorded cut always come from the same
 * list, which is empty when history is omitted. capabilityForSend lets a send wait briefly for a
 * feature-flag load before it reads the capability.
 */
#include "core/server_transcript.h"

#include "core/text_util.h"

#include "core/history_compose.h"

#include <QObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <openssl/rand.h>

namespace server_transcript {

namespace {

QByteArray secureRandomBytes(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    // RAND_bytes answers 1 on success; on any other answer the whole buffer is refilled from the
    // system generator, so no uninitialized byte reaches an id.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), n) != 1) {
        // The system source of the platform is also cryptographically secure.
        QRandomGenerator *rng = QRandomGenerator::system();
        for (char &b : bytes)
            b = char(rng->bounded(256));
    }
    return bytes;
}

QCoro::Task<> wakeWhenLoaded(Completion<Json> pending, Completion<bool> wake)
{
    try {
        co_await pending.wait();
    } catch (...) {
        // A failed load leaves the answer to the reader.
    }
    // Reached whether the load succeeded or threw, so the waiter is always woken.
    wake.complete(true);
}

} // namespace

QString clientTurnIdFrom(const QByteArray &bytes)
{
    return QStringLiteral("ct-") + QString::fromLatin1(bytes.toHex());
}

QString mintClientTurnId()
{
    return clientTurnIdFrom(secureRandomBytes(16));
}

std::optional<int> capabilityFrom(const Json &features)
{
    // An empty map counts as no answer yet (nullopt), unlike a map without the flag, which gives
    // 0.
    if (!features.is_object() || features.empty())
        return std::nullopt;
    const Json *v = json::member(features, "server_transcript");
    // Only the number 1 counts: 2, or the text "1", gives 0.
    if (v && v->is_number() && v->get<double>() == 1.0)
        return 1;
    return 0;
}

QCoro::Task<std::optional<int>> capabilityForSend(std::optional<Completion<Json>> pendingLoad,
                                                  std::function<std::optional<int>()> reader, int maxWaitMs)
{
    // With no load pending, or one already done, the reader is asked at once.
    if (pendingLoad && !pendingLoad->isDone()) {
        Completion<bool> wake;
        QObject timerContext; // ends the timer when this wait ends
        // The timer and the load both complete wake; whichever comes first ends the wait, and a
        // negative wait is treated as 0.
        QTimer::singleShot(std::max(0, maxWaitMs), &timerContext, [wake]() mutable { wake.complete(true); });
        async::spawn(wakeWhenLoaded(*pendingLoad, wake));
        co_await wake.wait();
    }
    // Without a reader the capability is unknown.
    co_return reader ? reader() : std::nullopt;
}

bool mayOmitHistory(std::optional<int> capability, const QList<ChatMessage> &history, const QString &server)
{
    if (capability != 1)
        return false;
    qsizetype lastUser = -1;
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        if (history.at(i).role == QLatin1String("user")) {
            lastUser = i;
            break;
        }
    }
    if (lastUser < 0)
        return false;
    const ChatMessage &user = history.at(lastUser);
    // The newest user message must carry a valid turn id, be marked complete and have gone to this
    // same server.
    if (!isTurnId(user.userTurnId) || user.transcript != QLatin1String("complete") || user.server != server)
        return false;
    // The first later message with a valid assistant turn id decides; messages without one are
    // skipped. Example: user(complete), assistant(no id), assistant(id, persisted) gives true.
    for (qsizetype i = lastUser + 1; i < history.size(); ++i) {
        const ChatMessage &m = history.at(i);
        if (m.role == QLatin1String("user") || !isTurnId(m.assistantTurnId))
            continue;
        return m.transcript == QLatin1String("persisted");
    }
    return false;
}

std::optional<QString> parentTurnIdFor(const QList<ChatMessage> &history)
{
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        const ChatMessage &m = history.at(i);
        // User messages offer their client turn id, all others their assistant turn id; the newest
        // valid one is the parent.
        const std::optional<QString> &id = m.role == QLatin1String("user") ? m.clientTurnId : m.assistantTurnId;
        if (isTurnId(id))
            return id;
    }
    return std::nullopt;
}

QString composeTurnMessage(const QList<ChatMessage> &history, const QString &text, const QList<Json> &documents,
                           bool omitHistory)
{
    return appendDocuments(history_compose::composeWithHistory(omitHistory ? QList<ChatMessage>() : history, text),
                           documents);
}

QString appendDocuments(const QString &message, const QList<Json> &documents)
{
    if (documents.isEmpty())
        return message;
    QStringList texts;
    texts.reserve(documents.size());
    for (const Json &doc : documents) {
        const Json *t = json::member(doc, "text");
        // A document without "text" still adds an empty entry and its separator.
        texts << (t ? json::textForm(*t) : QString());
    }
    QString docs = texts.join(QStringLiteral("\n\n"));
    // Example: a 45,700-unit message leaves 300, under 500, so documents are dropped; a
    // 40,000-unit message leaves 6,000, and 8,000 units of documents are cut to 6,000 plus the
    // marker. The separator and marker come on top of the budget.
    const qsizetype budget = messageBudget - message.size();
    if (budget < minDocumentBudget)
        return message;
    if (docs.size() > budget)
        docs = text::headUnits(docs, budget) + QStringLiteral("\n…[attachments truncated]");
    if (docs.isEmpty())
        return message;
    return message + QStringLiteral("\n\n") + docs;
}

TurnBody buildTurnBody(std::optional<int> capability, const QString &clientTurnId, const QList<Json> &documents,
                       const QList<ChatMessage> &history, const QString &server, const QString &text)
{
    TurnBody body;
    body.historyOmitted = mayOmitHistory(capability, history, server);
    body.message = composeTurnMessage(history, text, documents, body.historyOmitted);
    body.clientTurnId = clientTurnId;
    body.parentTurnId = parentTurnIdFor(history);
    // Judged on the full history, even when it was omitted from the message.
    body.conversationStart = history.isEmpty();
    body.cut = history_compose::typedCut(body.historyOmitted ? QList<ChatMessage>() : history, text);
    return body;
}

bool historyNotSent(bool completed, bool historyOmitted, const std::optional<QString> &userTurnId)
{
    return completed && historyOmitted && !isTurnId(userTurnId);
}

std::optional<QString> ackFor(const FinalPayload &payload, bool chatExists)
{
    if (chatExists && isTurnId(payload.assistantTurnId))
        return payload.assistantTurnId;
    return std::nullopt;
}

} // namespace server_transcript
