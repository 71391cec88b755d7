#pragma once

#include "core/async.h"
#include "core/chat_records.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/notice.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// The conversations of the signed-in account, newest first, stored per account in the
// preferences. Its signals say what changed, so that a listener updates only that: a message
// added, a status, another field of one chat, the list itself, the active chat. A change is saved
// off the UI thread: the store hands the preferences a snapshot of the list, which is encoded and
// written by their writer.
class ChatStore : public QObject {
    Q_OBJECT
public:
    static inline const QString newChatTitle = Conversation::newChatTitle;
    static constexpr int titleLimit = 48;

    explicit ChatStore(QObject *parent = nullptr);
    ~ChatStore() override;

    std::optional<QString> rememberedModel() const { return m_rememberedModel; }
    std::optional<QString> accountKey() const { return m_accountKey; }
    int unreadableCount() const { return m_unreadableCount; }
    const QList<Conversation> &conversations() const { return m_conversations; }
    std::optional<QString> activeId() const { return m_activeId; }
    // True while a load is reading; nothing is written then.
    bool isLoading() const { return m_loading; }
    // The stored history is still being read: the list is not all there is yet.
    bool isReading() const { return m_reading; }

    // Loads the account's history; a newer load or a sign-out makes a running one drop its result.
    QCoro::Task<> loadFor(QString account);
    void signOutClear();

    Conversation newChat();
    std::optional<Conversation> active() const;
    std::optional<Conversation> byId(const QString &id) const;
    // Of the assurance (the answer's final payload) the message keeps the verdict, the model used,
    // the mentor, the confidence and, for answers, the assistant turn id and transcript state.
    void addMessageTo(const QString &chatId, const QString &role, const QString &content,
                      const std::optional<FinalPayload> &assurance = std::nullopt,
                      const std::optional<QString> &clientTurnId = std::nullopt,
                      const std::optional<QStringList> &images = std::nullopt);
    void recordTurnEcho(const QString &chatId, const QString &clientTurnId, const std::optional<QString> &server,
                        const std::optional<QString> &transcript, const std::optional<QString> &userTurnId);
    // Marks the user turn of that client turn id with what the cap left out of it when it was
    // sent. Held in memory only: the stored history keeps its form.
    void recordSentCut(const QString &chatId, const QString &clientTurnId, const SentCut &cut);
    void setStatus(const QString &chatId, const std::optional<QString> &status);
    void setWorkspace(const QString &chatId, const std::optional<QString> &path);
    void setModel(const QString &chatId, const std::optional<QString> &model);
    QList<std::pair<QString, QString>> unpinGone(const QStringList &offered);
    void forgetModelIfGone(const QStringList &offered);
    void renameChat(const QString &chatId, const QString &title);
    void togglePin(const QString &chatId);
    void setActive(const std::optional<QString> &id);
    bool deleteChat(const QString &chatId);

    // The chat page's probe: does one of its runs hold this chat? setRunProbe returns an id that
    // withdraws exactly that probe, so a newer page's probe survives an older page's disposal.
    using RunProbe = std::function<bool(const QString &chatId)>;
    int setRunProbe(RunProbe probe);
    void clearRunProbe(int probeId);
    bool runHolds(const QString &chatId) const;

    // The preference keys.
    static QString chatsKeyFor(const QString &account);
    static QString modelKeyFor(const QString &account);
    static inline const QString legacyKey = QStringLiteral("bx_chats_v1");
    static inline const QString salvageKey = QStringLiteral("bx_chats_v1.salvage");

    // The title a first user message gives: trimmed, line feeds as blanks, at most 48 units and
    // "…", never half a surrogate pair. Empty when the content is blank.
    static QString titleFrom(const QString &content);
    // The whole list as stored: one conversation's JSON at a time, so that only one of them is
    // held as a JSON tree at once.
    static QByteArray serializeUtf8(const QList<Conversation> &conversations);
    static QString serialize(const QList<Conversation> &conversations);

    // Milliseconds and microseconds since the epoch; ids grow strictly within the process.
    static qint64 nowMs();
    static QString newId();

Q_SIGNALS:
    // A message was appended to the chat as its `row`-th. The chat's time changed with it, and a
    // first user message may have given it its title.
    void messageAdded(const QString &chatId, int row);
    // The chat's run status changed.
    void statusChanged(const QString &chatId);
    // Another field of the chat changed: its title, pin, workspace, model, or what was cut from a
    // sent turn. Also told for an id the list lacks.
    void chatChanged(const QString &chatId);
    // Chats were added, removed or reordered, or the whole list was loaded or cleared.
    void listChanged();
    // Another chat, or none, is the active one (also told when the same one is chosen again).
    void activeChanged();
    // For the window's snack bar: the first failed save of the account's history in a row (the
    // last good file stays), and the first save that works again after them.
    void snackRequested(const Notice &notice);

private:
    struct Decoded;
    static Decoded decode(std::optional<QByteArray> raw);
    void persist();
    void onWritten(const QString &key, const QString &failure);
    void rememberModel(const std::optional<QString> &model);
    int indexOf(const QString &id) const;
    void sortNewestFirst();

    std::optional<QString> m_rememberedModel;
    std::optional<QString> m_accountKey;
    int m_unreadableCount = 0;
    QList<Conversation> m_conversations;
    std::optional<QString> m_activeId;
    RunProbe m_runProbe;
    int m_runProbeId = 0;
    quint64 m_loadGeneration = 0;
    bool m_loading = false;
    bool m_reading = false;
    bool m_saveFailing = false; // the latest save of the history failed
};
