#include "ui/shell/startup.h"

#include "chat/chat_services.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/report.h"
#include "core/state/account_listener.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/locale.h"
#include "core/state/sovereignty.h"
#include "core/state/theme_mode.h"
#include "services/mcp/mcp_store.h"
#include "ui/shell/app_window.h"

namespace startup {

App::App() : settledRuns(std::make_unique<SettledRuns>())
{
}
App::~App() = default;

AppStores App::stores() const
{
    return AppStores{auth.get(),        chats.get(), theme.get(),      locale.get(),
                     sovereignty.get(), mcp.get(),   settledRuns.get()};
}

QCoro::Task<> run(App *app)
{
    // The session first: everything that talks to the server is handed it. Then reporting, so
    // that every later failure is reported (spooled until the session holds a token).
    app->session = std::make_unique<ApiSession>();
    report::setSession(app->session.get());
    co_await report::initReporting();
    report::installGlobalErrorReporting();

    // The window shows (empty) while the session and the settings are restored.
    app->window = std::make_unique<AppWindow>();
    app->window->prepare();

    app->auth = std::make_unique<AuthStore>(app->session.get());
    app->chats = std::make_unique<ChatStore>();
    app->theme = std::make_unique<ThemeController>();
    app->locale = std::make_unique<LocaleController>();
    app->mcp = std::make_unique<McpStore>();
    app->sovereignty = std::make_unique<SovereigntyStore>();
    AuthStore *auth = app->auth.get();
    ChatStore *chats = app->chats.get();
    if (app->tokenVault)
        auth->setTokenVault(app->tokenVault);

    co_await auth->init();
    // Whether or not a token is held: an empty id loads nothing. A long history is read on a
    // worker while the window is built and shown; the chats fill in when it is read.
    QCoro::Task<> history = chats->loadFor(auth->userId());

    // A token without an account id (a sign-in answer that had none): the id is fetched while
    // the signed-in home is already shown.
    app->listener = std::make_unique<AccountListener>(auth, chats);
    if (auth->userId().isEmpty() && auth->isAuthed())
        app->listener->resolveAccount();
    app->listener->start();

    app->theme->init();
    app->locale->init();
    app->sovereignty->init();
    // Not awaited: servers that are slow to start must not hold up the window.
    async::spawn(app->mcp->init());

    app->root = new BrindletApp(app->stores(), nullptr, app->watchDesktop);
    app->window->setRoot(app->root);
    co_await std::move(history);
}

} // namespace startup
