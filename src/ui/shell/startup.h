#pragma once

#include "ui/shell/brindlet_app.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class AppWindow;
class AuthStore;
class ChatStore;
class TokenVault;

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

namespace startup {

// Everything start-up creates; main owns it for the life of the process. Members are destroyed
// in reverse order: the window (whose pages read the stores) before the stores.
struct App {
    std::unique_ptr<AuthStore> auth;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<ThemeController> theme;
    std::unique_ptr<LocaleController> locale;
    std::unique_ptr<SovereigntyStore> sovereignty;
    std::unique_ptr<AccountListener> listener;
    std::unique_ptr<AppWindow> window;
    QPointer<BrindletApp> root;

    // For tests: where the session store keeps its token (the system's protected store when
    // null), and whether the theme follows the desktop's preference.
    TokenVault *tokenVault = nullptr;
    bool watchDesktop = true;

    App();
    ~App();
    AppStores stores() const;
};

// The start-up sequence after the application object exists: error reporting, the window, the
// stores and their restore, the account listener, then the root in the window.
QCoro::Task<> run(App *app);

// When only a token was stored, fetch the account id from the server and load its chats.
QCoro::Task<> resolveAccount(QPointer<AccountListener> listener, AuthStore *auth, ChatStore *chats);

} // namespace startup
