#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class ApiClient;
class AuthStore;

// The sign-in form's work with the server, without a widget: the sign-in domains of the address
// typed, and the sign-in itself through the session store. The sign-in page shows it and hands it
// what the user types. It reads the store once, when made: the address and domain of the last
// sign-in, and whether the last session expired (which it clears, so no later form shows it).
class SignIn : public QObject {
    Q_OBJECT
public:
    struct Domain {
        QString id;
        QString name;
    };
    enum class ErrorKind { None, InvalidCredentials, ServerUnreachable, Message };

    explicit SignIn(AuthStore *auth, QObject *parent = nullptr);
    ~SignIn() override;

    // The server address as typed.
    QString server() const { return m_server; }
    // The user typed another address: a message about the last sign-in, which spoke of the
    // address it went to, goes.
    void setServer(const QString &typed);

    bool showsSessionExpired() const { return m_sessionExpired; }
    bool isBusy() const { return m_busy; }
    ErrorKind errorKind() const { return m_errorKind; }
    // The message of the last failed sign-in, in the current language; empty when none.
    QString errorText() const;

    QList<Domain> domains() const { return m_domains; }
    // The chosen domain id; empty for the local account.
    QString domain() const { return m_domain; }
    void chooseDomain(const QString &id) { m_domain = id; }
    // True while any domain list asked for has not come back yet (a stale one included).
    bool isListingDomains() const { return m_domainsInFlight > 0; }

    // Asks the server at the typed address for its sign-in domains; nothing for a blank address.
    void loadDomains();
    // The edit of the address is finished: asks again only for an address not yet asked.
    void finishServerEdit();
    // Signs in with the typed address, the user name (trimmed) and the password (as typed);
    // does nothing while a sign-in runs.
    void submit(const QString &username, const QString &password);

Q_SIGNALS:
    // The busy flag or the message changed.
    void statusChanged();
    // A domain list was applied; the chosen domain may have fallen back to the local account.
    void domainsChanged();

private:
    static QCoro::Task<> runSubmit(QPointer<SignIn> self, AuthStore *auth, QString backend, QString username,
                                   QString password, std::optional<QString> domain);
    static QCoro::Task<> runLoadDomains(QPointer<SignIn> self, QString address, quint64 request);
    void applyDomains(const QList<Domain> &domains);

    AuthStore *m_auth;
    std::unique_ptr<ApiClient> m_api;
    QString m_server;
    QList<Domain> m_domains;
    QString m_domain;
    bool m_busy = false;
    ErrorKind m_errorKind = ErrorKind::None;
    QString m_errorMessage;
    bool m_sessionExpired = false;

    // The address the newest domain request went to, and its number: only its answer lands.
    QString m_domainsAddress;
    quint64 m_domainsRequest = 0;
    int m_domainsInFlight = 0;
};
