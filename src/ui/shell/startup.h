#pragma once

#include "ui/shell/brindlet_app.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class AccountListener;
class ApiSession;
class AppWindow;
class AuthStore;
class ChatStore;
class SettledRuns;
class TokenVault;

namespace startup {

// Everything start-up creates; main owns it for the life of the process. Members are destroyed
// in reverse order: the window (whose pages read the stores) before the stores, the stores before
// the session they talk to the server with.
struct App {
    std::unique_ptr<ApiSession> session;
    std::unique_ptr<AuthStore> auth;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<ThemeController> theme;
    std::unique_ptr<LocaleController> locale;
    // Its servers are stopped when it goes, so none outlives the client.
    std::unique_ptr<McpStore> mcp;
    std::unique_ptr<SovereigntyStore> sovereignty;
    // Every chat page of the process, one per sign-in, skips the runs an earlier one followed.
    std::unique_ptr<SettledRuns> settledRuns;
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

// The start-up sequence after the application object exists: the session with the server, error
// reporting, the window, the stores and their restore, the account listener, then the root in the
// window.
QCoro::Task<> run(App *app);

} // namespace startup
