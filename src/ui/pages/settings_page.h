#pragma once

#include <QPointer>
#include <QWidget>

class AccountSettings;
class AuthStore;
class ChatPrompts;
class LocaleController;
class McpSection;
class McpStore;
class PageScaffold;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class ServerStatus;
class SettingsCard;
class SovereigntySection;
class SovereigntyStore;
class StatusIcon;
class ThemeController;
class FieldLabel;

// The settings page: the account (e-mail and password), the theme and the language, the
// capability-check options, the MCP servers, the connection with signing out and, for an
// administrator, the server's health. It stores nothing of its own: every value goes to its
// store, or to the server through AccountSettings and ServerStatus. The shell builds it each time
// the settings view opens.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    struct Services {
        AuthStore *auth = nullptr; // required: the account, the server address, signing out
        ThemeController *theme = nullptr;
        LocaleController *locale = nullptr;
        SovereigntyStore *sovereignty = nullptr;
        McpStore *mcp = nullptr;
        // Asks for the folder a filesystem MCP server may serve.
        ChatPrompts *prompts = nullptr;
        // The running app's version and build number; "…" shows while the version is empty.
        QString appVersion = QStringLiteral(BX_APP_VERSION);
        QString appBuild;
        // Required; the page takes both as its children.
        AccountSettings *account = nullptr; // the e-mail and the password
        ServerStatus *status = nullptr;     // the server's health
    };

    explicit SettingsPage(Services services, QWidget *parent = nullptr);
    ~SettingsPage() override;

    // What the tests and the shell look at.
    PageScaffold *scaffold() const { return m_scaffold; }
    McpSection *mcpSection() const { return m_mcp; }
    AccountSettings *account() const { return m_account; }
    ServerStatus *serverStatus() const { return m_status; }

    // The account card's actions, as its buttons run them.
    void saveEmail();
    void savePassword();
    // Asks the server's health again (the status card's refresh button).
    void reloadHealth();

Q_SIGNALS:
    // The close button was pressed.
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    // The page's cards, one each, in the order they are shown and walked.
    void buildAccountCard();
    void buildAppearanceCard();
    void buildSectionCards();
    void buildConnectionCard();
    void buildStatusCard();
    void refresh();
    void retranslate();
    // The drawn icons of the page's own buttons, in the theme's colours.
    void applyIcons();

    Services m_services;
    QPointer<AuthStore> m_auth;
    AccountSettings *m_account;
    ServerStatus *m_status;
    QString m_appVersion;

    PageScaffold *m_scaffold = nullptr;
    SettingsCard *m_accountCard = nullptr;
    FieldLabel *m_signedInLabel = nullptr;
    QLabel *m_accountLine = nullptr;
    FieldLabel *m_emailLabel = nullptr;
    QLineEdit *m_email = nullptr;
    QPushButton *m_emailSave = nullptr;
    QLabel *m_emailMsg = nullptr;
    FieldLabel *m_passwordLabel = nullptr;
    QLineEdit *m_currentPassword = nullptr;
    QLineEdit *m_newPassword = nullptr;
    QPushButton *m_passwordSave = nullptr;
    QLabel *m_passwordMsg = nullptr;

    SettingsCard *m_appearanceCard = nullptr;
    FieldLabel *m_themeLabel = nullptr;
    class Selector;
    Selector *m_themeSelector = nullptr;
    FieldLabel *m_languageLabel = nullptr;
    Selector *m_languageSelector = nullptr;

    SettingsCard *m_sovereigntyCard = nullptr;
    SovereigntySection *m_sovereignty = nullptr;
    SettingsCard *m_mcpCard = nullptr;
    McpSection *m_mcp = nullptr;

    SettingsCard *m_connectionCard = nullptr;
    FieldLabel *m_desktopLabel = nullptr;
    QLabel *m_version = nullptr;
    FieldLabel *m_serverLabel = nullptr;
    QLabel *m_backend = nullptr;
    QLabel *m_signOutHint = nullptr;
    QPushButton *m_signOut = nullptr;

    SettingsCard *m_statusCard = nullptr;
    QToolButton *m_healthRefresh = nullptr;
    StatusIcon *m_healthIcon = nullptr;
    QLabel *m_healthLine = nullptr;
};
