#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class ApiSession;
class AuthStore;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class BusyRing;
class FieldLabel;

// The sign-in page: the window's content while no session token is held. It asks for the
// server address, the user name, the password and, when the server lists any, the sign-in
// domain, then signs in through AuthStore; the root swaps it for the signed-in home when the
// store reports the new session. It also shows, once, that the previous session expired.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    struct Domain {
        QString id;
        QString name;
    };
    enum class ErrorKind { None, InvalidCredentials, ServerUnreachable, Message };
    static constexpr int cardWidth = 380;
    static constexpr int cardRadius = 14;

    explicit LoginPage(AuthStore *auth, QWidget *parent = nullptr);
    ~LoginPage() override;

    bool isBusy() const { return m_busy; }
    // The message under the form, in the current language; empty when none is shown.
    QString errorText() const;
    ErrorKind errorKind() const { return m_errorKind; }
    bool showsSessionExpired() const { return m_sessionExpired; }
    QList<Domain> domains() const { return m_domains; }
    // The chosen domain id; empty for the local account.
    QString domain() const { return m_domain; }

    QLineEdit *serverField() const { return m_server; }
    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *passwordField() const { return m_password; }
    QComboBox *domainBox() const { return m_domainBox; }
    QPushButton *signInButton() const { return m_signIn; }

    // Signs in with what the form holds; does nothing while a sign-in runs.
    void submit();
    // Asks the server at the address in the server field for its sign-in domains.
    void loadDomains();

Q_SIGNALS:
    // After each answer of the domain list was applied (or dropped as stale).
    void domainsSettled();
    // After a sign-in attempt ended while the page was still shown.
    void submitSettled();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<> runSubmit(QPointer<LoginPage> self, AuthStore *auth, QString backend, QString username,
                                   QString password, std::optional<QString> domain);
    static QCoro::Task<> runLoadDomains(QPointer<LoginPage> self, ApiSession *session, QString address,
                                        quint64 request);
    void applyDomains(const QList<Domain> &domains);
    void chooseDomain(int index);
    void retranslate();
    void refresh();
    void applyLook();

    AuthStore *m_auth;
    QLineEdit *m_server = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    QList<Domain> m_domains;
    QString m_domain;
    bool m_busy = false;
    ErrorKind m_errorKind = ErrorKind::None;
    QString m_errorMessage;
    bool m_sessionExpired = false;

    // The address the newest domain request went to, and its number: only its answer lands.
    QString m_domainsAddress;
    quint64 m_domainsRequest = 0;
    bool m_focusedOnce = false;

    QWidget *m_card = nullptr;
    QLabel *m_tagline = nullptr;
    QLabel *m_notice = nullptr;
    FieldLabel *m_serverLabel = nullptr;
    FieldLabel *m_usernameLabel = nullptr;
    FieldLabel *m_passwordLabel = nullptr;
    FieldLabel *m_domainLabel = nullptr;
    QWidget *m_domainGroup = nullptr;
    QComboBox *m_domainBox = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_signIn = nullptr;
    BusyRing *m_ring = nullptr;
};
