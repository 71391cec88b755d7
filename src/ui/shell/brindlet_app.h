#pragma once

#include <QPointer>
#include <QWidget>

class AuthStore;
class QTranslator;
class ThemeSwitcher;
class ChatStore;
class LocaleController;
class McpStore;
class SettledRuns;
class SovereigntyStore;
class ThemeController;

// The notifying stores that start-up creates once and every screen reads; they live as long as
// the process.
struct AppStores {
    AuthStore *auth = nullptr;
    ChatStore *chats = nullptr;
    ThemeController *theme = nullptr;
    LocaleController *locale = nullptr;
    SovereigntyStore *sovereignty = nullptr;
    McpStore *mcp = nullptr;
    // The runs this process followed, never re-attached by a later sign-in's chat page; none:
    // each shell's controller keeps its own.
    SettledRuns *settledRuns = nullptr;
};

// The root of the user interface. It applies the chosen theme and language to the whole
// application whenever their stores notify, and shows the home screen: the sign-in page while
// no session token is held, the signed-in home otherwise. The home is replaced only when that
// state flips, so a change that keeps the session (an e-mail, a server address) rebuilds nothing.
class BrindletApp : public QWidget {
    Q_OBJECT
public:
    enum class Home { SignIn, SignedIn };

    // watchDesktop: follow the desktop's light or dark preference while the mode is system
    // (tests turn it off and feed the preference to the switcher themselves).
    explicit BrindletApp(AppStores stores, QWidget *parent = nullptr, bool watchDesktop = true);
    ~BrindletApp() override;

    const AppStores &stores() const { return m_stores; }
    ThemeSwitcher *themeSwitcher() const { return m_switcher; }
    Home homeKind() const { return m_homeKind; }
    QWidget *home() const { return m_home; }

Q_SIGNALS:
    // The home screen was replaced.
    void homeChanged();

private:
    void onAuthChanged();
    void showHome(Home kind);
    void applyTheme();
    void applyLocale();

    AppStores m_stores;
    ThemeSwitcher *m_switcher = nullptr;
    QTranslator *m_qtTranslator = nullptr;
    QString m_language;
    Home m_homeKind = Home::SignIn;
    QPointer<QWidget> m_home;
};
