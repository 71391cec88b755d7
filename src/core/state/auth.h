#pragma once

#include "core/api_session.h"
#include "core/async.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class TokenVault;

// The signed-in session: token and profile, server address and sign-in domain. Restores itself
// from the preferences, signs in and out, renews the token before it runs out and ends the
// session when the server rejects the token. It keeps the ApiSession it is given up to date and
// is that session's renewer.
class AuthStore : public QObject, private ApiSession::Renewer {
    Q_OBJECT
public:
    static constexpr qint64 renewalWindowMs = 7'200'000;
    static constexpr qint64 deferralWindowMs = 120'000;
    static constexpr int pollPeriodMs = 250;
    // How long a sign-in or a renewal waits for the protected store (a keyring prompt nobody
    // answers) before it keeps the token for this run only.
    static constexpr int vaultWaitMs = 10'000;

    explicit AuthStore(ApiSession *session, QObject *parent = nullptr);
    ~AuthStore() override;

    ApiSession *session() const { return m_session; }

    static QString defaultBackend();

    std::optional<QString> token() const { return m_token; }
    QString userId() const { return m_userId; }
    QString username() const { return m_username; }
    QString role() const { return m_role; }
    QString email() const { return m_email; }
    QString backend() const { return m_backend; }
    QString domain() const { return m_domain; }
    bool isAuthed() const { return m_token && !m_token->isEmpty(); }
    bool isAdmin() const { return m_role == QLatin1String("admin"); }

    // Set when the session was ended by a rejected token; the sign-in page reads and clears it.
    bool sessionExpired() const { return m_sessionExpired; }
    void clearSessionExpired() { m_sessionExpired = false; }
    // True when the token of this session is kept for this run only: the protected store refused
    // it or did not answer in time, so the next start begins signed out.
    bool tokenForThisRunOnly() const { return m_tokenForThisRunOnly; }

    QCoro::Task<> init();
    QCoro::Task<> login(QString backend, QString username, QString password, std::optional<QString> domain);
    QCoro::Task<> logout();
    void setBackend(const QString &backend);
    void setEmail(const QString &email);
    QCoro::Task<QString> resolveUserId();
    QCoro::Task<> ensureFreshToken();

    // The chat page's probe: is any run working right now?
    using RunProbe = std::function<bool()>;
    // Returns an id to withdraw the probe with.
    int setRunInFlight(RunProbe probe);
    void clearRunInFlight(int probeId);

    // Where the token is kept protected; tests give their own.
    void setTokenVault(TokenVault *vault);
    // Tests shorten the wait for the protected store.
    void setVaultWaitMs(int ms) { m_vaultWaitMs = ms; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> renewToken() override;
    // Stores the token, waiting for the protected store at most m_vaultWaitMs; false when it did
    // not answer in time (it may still store the token later).
    QCoro::Task<bool> storeToken(QString token);
    TokenVault &vault();
    void handleSessionExpired();
    void signOutExpired();
    void onExpiryTick();
    // Cancels and forgets the poll of a deferred sign-out.
    void stopExpiryTimer();
    bool runWorking() const;

    std::optional<QString> m_token;
    QString m_userId;
    QString m_username;
    QString m_role = QStringLiteral("user");
    QString m_email;
    QString m_backend;
    QString m_domain;
    bool m_sessionExpired = false;
    QPointer<QTimer> m_expiryTimer;
    QString m_expiryToken;
    RunProbe m_runInFlight;
    int m_runProbeId = 0;
    QPointer<ApiSession> m_session;
    bool m_tokenForThisRunOnly = false;
    int m_vaultWaitMs = vaultWaitMs;
    TokenVault *m_vault = nullptr;
    std::unique_ptr<TokenVault> m_ownVault;
};
