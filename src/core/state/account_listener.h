#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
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

    // When only a token was stored: fetches the account id from the server and loads that
    // account's chats, recording it as seen so the next notification does not take it for a
    // change. An id that comes after a sign-out or another sign-in is dropped.
    void resolveAccount();
    // True from resolveAccount until its id was dropped or its chats are loaded.
    bool isResolving() const { return m_resolving > 0; }

private:
    static QCoro::Task<> runResolve(QPointer<AccountListener> self, AuthStore *auth, ChatStore *chats);
    void onAuthChanged();

    AuthStore *m_auth;
    ChatStore *m_chats;
    QString m_lastSeen;
    bool m_wasAuthed = false;
    int m_resolving = 0;
};
