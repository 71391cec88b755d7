#pragma once

#include <QObject>
#include <QString>

class AuthStore;
class ChatStore;

// Keeps the chat store on the signed-in account: a change of account loads that account's
// chats, and the chats are emptied whenever the session token goes away, so no account's chats
// stay in memory for the next one.
class AccountListener : public QObject {
    Q_OBJECT
public:
    AccountListener(AuthStore *auth, ChatStore *chats, QObject *parent = nullptr);

    // Starts listening; the last-seen account is the store's current user id.
    void start();
    QString lastSeen() const { return m_lastSeen; }

    // Records an account whose chats start-up loads itself (an id fetched from the server when
    // only a token was stored), so the next notification does not take it for a change.
    void recordSeen(const QString &account) { m_lastSeen = account; }

private:
    void onAuthChanged();

    AuthStore *m_auth;
    ChatStore *m_chats;
    QString m_lastSeen;
    bool m_wasAuthed = false;
};
