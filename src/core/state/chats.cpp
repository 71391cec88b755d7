#include "core/state/chats.h"

#include "core/i18n/strings.h"
#include "core/prefs.h"
#include "core/text_util.h"
#include "platform/memory.h"

#include <QDebug>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace {

const QString chatsPrefix = QStringLiteral("bx_chats_v1::");
const QString modelPrefix = QStringLiteral("bx_chat_model::");

// Roles, verdicts, model names, transcript states and server addresses repeat in nearly every
// message, and each was read as a copy of its own. One shared copy per distinct text keeps a
// large history in memory close to the size of its contents. Done as each conversation is read,
// so that the copies it frees are reused by the next one.
void shareRepeatedTexts(Conversation &c, QSet<QString> &seen)
{
    const auto share = [&seen](QString &s) {
        if (const auto it = seen.constFind(s); it != seen.cend())
            s = *it;
        else
            seen.insert(s);
    };
    const auto shareSome = [&share](std::optional<QString> &s) {
        if (s)
            share(*s);
    };
    shareSome(c.workspace);
    shareSome(c.model);
    for (ChatMessage &m : c.messages) {
        share(m.role);
        shareSome(m.verdict);
        shareSome(m.modelUsed);
        shareSome(m.mentorModel);
        shareSome(m.transcript);
        shareSome(m.server);
    }
}

} // namespace

// ---- ChatStore ----

struct ChatStore::Decoded {
    bool empty = true; // nothing stored, or an empty text
    QByteArray raw;    // what was read, for the salvage
    std::optional<QString> readError;
    bool isList = false;
    QList<Conversation> conversations;
    int unreadable = 0;
};

ChatStore::ChatStore(QObject *parent) : QObject(parent)
{
    connect(prefs::writeReports(), &prefs::WriteReports::written, this, &ChatStore::onWritten);
}

void ChatStore::onWritten(const QString &key, const QString &failure)
{
    if (!m_accountKey || key != chatsKeyFor(*m_accountKey))
        return;
    const bool failed = !failure.isEmpty();
    if (failed == m_saveFailing)
        return; // told once per streak
    m_saveFailing = failed;
    if (failed) {
        // It stays until dismissed: every change from now on may be lost.
        Notice notice =
            Notice::of(L10nX::tr(QStringLiteral("chats_save_failed"), {{QStringLiteral("reason"), failure}}), 10'000);
        notice.persistent = true;
        Q_EMIT snackRequested(notice);
    } else {
        Q_EMIT snackRequested(Notice::of(L10nX::tr(QStringLiteral("chats_saved_again"))));
    }
}

ChatStore::~ChatStore() = default;

QString ChatStore::chatsKeyFor(const QString &account)
{
    return chatsPrefix + account;
}

QString ChatStore::modelKeyFor(const QString &account)
{
    return modelPrefix + account;
}

qint64 ChatStore::nowMs()
{
    using namespace std::chrono;
    const qint64 us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return us / 1000;
}

QString ChatStore::newId()
{
    // Two chats made within one microsecond would share an id, and deleting one would delete both.
    static std::atomic<qint64> last{0};
    using namespace std::chrono;
    qint64 us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    qint64 prev = last.load();
    do {
        if (us <= prev)
            us = prev + 1;
    } while (!last.compare_exchange_weak(prev, us));
    return QString::number(us);
}

QString ChatStore::titleFrom(const QString &content)
{
    QString t = text::trimmed(content);
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (t.size() <= titleLimit)
        return t;
    return text::headUnits(t, titleLimit) + QStringLiteral("…");
}

QByteArray ChatStore::serializeUtf8(const QList<Conversation> &conversations)
{
    // The same bytes as the whole list dumped at once: the writer is compact.
    QByteArray out;
    out += '[';
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        if (i > 0)
            out += ',';
        out += json::dump(conversations.at(i).toJson());
    }
    out += ']';
    return out;
}

QString ChatStore::serialize(const QList<Conversation> &conversations)
{
    return QString::fromUtf8(serializeUtf8(conversations));
}

ChatStore::Decoded ChatStore::decode(std::optional<QByteArray> raw)
{
    Decoded d;
    if (!raw || raw->isEmpty())
        return d;
    d.empty = false;
    d.raw = std::move(*raw);
    Json value;
    try {
        value = json::parse(d.raw);
    } catch (...) {
        return d;
    }
    if (!value.is_array())
        return d;
    d.isList = true;
    d.conversations.reserve(qsizetype(value.size()));
    QSet<QString> seen;
    for (const Json &item : value) {
        if (!item.is_object()) {
            ++d.unreadable;
            continue;
        }
        try {
            d.conversations.append(Conversation::fromJson(item));
            shareRepeatedTexts(d.conversations.last(), seen);
        } catch (...) {
            ++d.unreadable;
        }
    }
    // The JSON tree was several times the history's size; without handing its memory back the
    // process would keep it.
    value = Json();
    if (d.unreadable == 0)
        d.raw.clear(); // kept only for the salvage
    platform::releaseFreedMemory();
    return d;
}

QCoro::Task<> ChatStore::loadFor(QString account)
{
    const quint64 generation = ++m_loadGeneration;
    const QString key = text::trimmed(account);
    m_accountKey = key.isEmpty() ? std::nullopt : std::optional<QString>(key);
    m_conversations.clear();
    m_unreadableCount = 0;
    m_loading = false;
    m_reading = false;

    if (!m_accountKey) {
        m_activeId.reset();
        m_rememberedModel.reset();
        Q_EMIT listChanged();
        Q_EMIT activeChanged();
        co_return;
    }

    Prefs &prefs = prefs::store();
    const std::optional<QString> model = prefs.getString(modelKeyFor(key));
    m_rememberedModel = (model && !model->isEmpty()) ? model : std::nullopt;

    const QString chatsKey = chatsKeyFor(key);
    // The key the history is read from; the machine-wide one when its move to the account failed.
    QString readKey = chatsKey;
    bool keepInMemory = false;
    QPointer<ChatStore> self(this);
    if (!prefs.contains(chatsKey)) {
        const std::optional<QString> legacy = prefs.getString(legacyKey);
        if (legacy && !legacy->isEmpty()) {
            prefs.setString(chatsKey, *legacy);
            // The machine-wide history goes only once the account's copy is on disk: a write that
            // fails (a full disk) would otherwise lose both. Nothing is written meanwhile.
            m_loading = true;
            auto written = prefs.flush();
            co_await std::move(written);
            if (!self || self->m_loadGeneration != generation)
                co_return;
            if (prefs::store().contains(chatsKey)) {
                prefs::store().remove(legacyKey);
                qDebug().noquote() << "ChatStore: migrated machine-wide history to the signed-in account";
            } else {
                qWarning().noquote() << "ChatStore: machine-wide history not moved to the account, kept in memory only";
                readKey = legacyKey;
                keepInMemory = true;
            }
        }
    }

    Prefs &store = prefs::store();
    QList<Conversation> loaded;
    if (store.contains(readKey)) {
        // Reading and decoding a large history takes a while; both happen on a worker and the UI
        // stays live meanwhile. Whatever is changed during the wait is not written: the list is
        // not whole yet.
        m_loading = true;
        // A named task, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
        auto decodeTask = async::runOnWorker([read = store.readerFor(readKey)] {
            try {
                return decode(read());
            } catch (const std::exception &e) {
                Decoded failed;
                failed.readError = QString::fromUtf8(e.what());
                return failed;
            }
        });
        m_reading = true;
        Decoded decoded = co_await std::move(decodeTask);
        if (!self || self->m_loadGeneration != generation)
            co_return; // a newer load or a sign-out took over
        m_reading = false;
        // A history that is there but cannot be read is never saved over with a partial list:
        // the store stays as while loading, keeping what is changed in memory only.
        m_loading = decoded.readError.has_value() || keepInMemory;
        const auto salvage = [bytes = decoded.raw] {
            prefs::store().setStringLater(salvageKey, [bytes] { return bytes; });
        };
        if (decoded.readError) {
            qWarning().noquote() << "ChatStore: stored history not read, and not saved over:" << *decoded.readError;
        } else if (decoded.empty) {
            // Nothing to read.
        } else if (!decoded.isList) {
            salvage();
            qDebug().noquote() << "ChatStore: stored history unreadable — original salvaged to bx_chats_v1.salvage";
        } else {
            m_unreadableCount = decoded.unreadable;
            if (m_unreadableCount > 0) {
                salvage();
                qDebug().noquote() << QStringLiteral("ChatStore: %1 conversation(s) unreadable — original salvaged")
                                          .arg(m_unreadableCount);
            }
            loaded = std::move(decoded.conversations);
        }
    }

    // Chats started while the history was being read are kept beside it.
    const bool addedMeanwhile = !m_conversations.isEmpty();
    if (addedMeanwhile)
        m_conversations.append(loaded);
    else
        m_conversations = std::move(loaded);
    sortNewestFirst();
    m_activeId = m_conversations.isEmpty() ? std::nullopt : std::optional<QString>(m_conversations.first().id);
    Q_EMIT listChanged();
    Q_EMIT activeChanged();
    if (addedMeanwhile)
        persist();
}

void ChatStore::signOutClear()
{
    ++m_loadGeneration; // a load still reading must not fill the list afterwards
    m_loading = false;
    m_reading = false;
    m_conversations.clear();
    m_activeId.reset();
    m_accountKey.reset();
    m_rememberedModel.reset();
    m_unreadableCount = 0;
    m_saveFailing = false; // the next account's saves are news of their own
    // What the account's last change wrote is on disk before anyone hears of the sign-out.
    prefs::store().flushBlocking();
    Q_EMIT listChanged();
    Q_EMIT activeChanged();
}

void ChatStore::persist()
{
    // The key and the list are taken together, now: nothing that happens later (a sign-out, an
    // account switch, another change) can put this list under another key or another list here.
    // The snapshot shares the list's data; it is encoded on the preferences' writer, never here.
    if (!m_accountKey || m_loading)
        return;
    const QString key = chatsKeyFor(*m_accountKey);
    try {
        prefs::store().setStringLater(key, [snapshot = m_conversations] { return serializeUtf8(snapshot); });
    } catch (const std::exception &e) {
        qWarning() << "ChatStore: history not saved:" << e.what();
    }
}

void ChatStore::rememberModel(const std::optional<QString> &model)
{
    const std::optional<QString> value = (model && !model->isEmpty()) ? model : std::nullopt;
    m_rememberedModel = value;
    if (!m_accountKey)
        return;
    try {
        if (value)
            prefs::store().setString(modelKeyFor(*m_accountKey), *value);
        else
            prefs::store().remove(modelKeyFor(*m_accountKey));
    } catch (...) {
        // The remembered model is a convenience; a failed write is ignored.
    }
}

int ChatStore::indexOf(const QString &id) const
{
    for (qsizetype i = 0; i < m_conversations.size(); ++i) {
        if (m_conversations.at(i).id == id)
            return int(i);
    }
    return -1;
}

void ChatStore::sortNewestFirst()
{
    std::stable_sort(m_conversations.begin(), m_conversations.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updatedAt > b.updatedAt; });
}

Conversation ChatStore::newChat()
{
    Conversation c;
    c.id = newId();
    c.title = newChatTitle;
    c.model = m_rememberedModel;
    c.updatedAt = nowMs();
    m_conversations.prepend(c);
    m_activeId = c.id;
    Q_EMIT listChanged();
    Q_EMIT activeChanged();
    persist();
    return c;
}

std::optional<Conversation> ChatStore::active() const
{
    if (!m_activeId)
        return std::nullopt;
    return byId(*m_activeId);
}

std::optional<Conversation> ChatStore::byId(const QString &id) const
{
    const int i = indexOf(id);
    if (i < 0)
        return std::nullopt;
    return m_conversations.at(i);
}

void ChatStore::addMessageTo(const QString &chatId, const QString &role, const QString &content,
                             const std::optional<FinalPayload> &assurance, const std::optional<QString> &clientTurnId,
                             const std::optional<QStringList> &images)
{
    const bool isUser = role == QLatin1String("user");
    int i = indexOf(chatId);
    if (i < 0) {
        if (!isUser)
            return;
        const QString id = newChat().id;
        i = indexOf(id);
        if (i < 0)
            return;
    }

    ChatMessage m;
    m.role = role;
    m.content = content;
    m.at = nowMs();
    m.images = images;
    if (assurance) {
        if (!assurance->verdict.isEmpty())
            m.verdict = assurance->verdict;
        if (!assurance->modelUsed.isEmpty())
            m.modelUsed = assurance->modelUsed;
        m.mentorConsulted = assurance->mentorConsulted;
        m.mentorModel = assurance->mentorModel;
        m.confidence = assurance->confidence;
        if (!isUser) {
            if (!assurance->assistantTurnId.isEmpty())
                m.assistantTurnId = assurance->assistantTurnId;
            if (!assurance->transcript.isEmpty())
                m.transcript = assurance->transcript;
        }
    }
    if (isUser)
        m.clientTurnId = clientTurnId;

    Conversation &c = m_conversations[i];
    c.messages.append(m);
    if (isUser && c.title == newChatTitle) {
        const QString title = titleFrom(content);
        if (!title.isEmpty())
            c.title = title;
    }
    c.updatedAt = nowMs();
    const QString id = c.id; // a new chat's, when the message made one
    const int row = int(c.messages.size()) - 1;
    sortNewestFirst();
    Q_EMIT messageAdded(id, row);
    // The newest chat comes first: the list is told when that moved this one.
    if (indexOf(id) != i)
        Q_EMIT listChanged();
    persist();
}

void ChatStore::recordTurnEcho(const QString &chatId, const QString &clientTurnId, const std::optional<QString> &server,
                               const std::optional<QString> &transcript, const std::optional<QString> &userTurnId)
{
    const int i = indexOf(chatId);
    if (i < 0)
        return;
    QList<ChatMessage> &messages = m_conversations[i].messages;
    for (qsizetype k = messages.size() - 1; k >= 0; --k) {
        const ChatMessage &m = messages.at(k);
        if (m.role == QLatin1String("user") && m.clientTurnId == clientTurnId) {
            messages[k] = m.withEcho(server, transcript, userTurnId);
            persist();
            return;
        }
    }
}

void ChatStore::recordSentCut(const QString &chatId, const QString &clientTurnId, const SentCut &cut)
{
    const int i = indexOf(chatId);
    if (i < 0)
        return;
    QList<ChatMessage> &messages = m_conversations[i].messages;
    for (qsizetype k = messages.size() - 1; k >= 0; --k) {
        if (messages.at(k).role == QLatin1String("user") && messages.at(k).clientTurnId == clientTurnId) {
            messages[k].sentCut = cut;
            Q_EMIT chatChanged(chatId);
            return;
        }
    }
}

void ChatStore::setStatus(const QString &chatId, const std::optional<QString> &status)
{
    if (const int i = indexOf(chatId); i >= 0)
        m_conversations[i].status = status;
    Q_EMIT statusChanged(chatId);
}

void ChatStore::setWorkspace(const QString &chatId, const std::optional<QString> &path)
{
    if (const int i = indexOf(chatId); i >= 0)
        m_conversations[i].workspace = path;
    Q_EMIT chatChanged(chatId);
    persist();
}

void ChatStore::setModel(const QString &chatId, const std::optional<QString> &model)
{
    if (const int i = indexOf(chatId); i >= 0)
        m_conversations[i].model = model;
    rememberModel(model);
    Q_EMIT chatChanged(chatId);
    persist();
}

QList<std::pair<QString, QString>> ChatStore::unpinGone(const QStringList &offered)
{
    QList<std::pair<QString, QString>> cleared;
    for (Conversation &c : m_conversations) {
        if (c.model && !c.model->isEmpty() && !offered.contains(*c.model)) {
            cleared.append({c.id, *c.model});
            c.model.reset();
        }
    }
    for (const auto &[chatId, old] : cleared)
        Q_EMIT chatChanged(chatId);
    if (!cleared.isEmpty())
        persist();
    return cleared;
}

void ChatStore::forgetModelIfGone(const QStringList &offered)
{
    if (!m_rememberedModel || offered.contains(*m_rememberedModel))
        return;
    // No chat shows the remembered model: only the next new chat takes it.
    rememberModel(std::nullopt);
}

void ChatStore::renameChat(const QString &chatId, const QString &title)
{
    const QString t = text::trimmed(title);
    if (const int i = indexOf(chatId); i >= 0 && !t.isEmpty())
        m_conversations[i].title = t;
    Q_EMIT chatChanged(chatId);
    persist();
}

void ChatStore::togglePin(const QString &chatId)
{
    if (const int i = indexOf(chatId); i >= 0)
        m_conversations[i].pinned = !m_conversations[i].pinned;
    Q_EMIT chatChanged(chatId);
    persist();
}

void ChatStore::setActive(const std::optional<QString> &id)
{
    m_activeId = id;
    Q_EMIT activeChanged();
}

bool ChatStore::deleteChat(const QString &chatId)
{
    if (runHolds(chatId))
        return false;
    m_conversations.removeIf([&](const Conversation &c) { return c.id == chatId; });
    const bool wasActive = m_activeId == chatId;
    if (wasActive)
        m_activeId = m_conversations.isEmpty() ? std::nullopt : std::optional<QString>(m_conversations.first().id);
    Q_EMIT listChanged();
    if (wasActive)
        Q_EMIT activeChanged();
    persist();
    return true;
}

int ChatStore::setRunProbe(RunProbe probe)
{
    m_runProbe = std::move(probe);
    return ++m_runProbeId;
}

void ChatStore::clearRunProbe(int probeId)
{
    if (probeId == m_runProbeId)
        m_runProbe = nullptr;
}

bool ChatStore::runHolds(const QString &chatId) const
{
    return m_runProbe ? m_runProbe(chatId) : false;
}

#include "moc_chats.cpp"
