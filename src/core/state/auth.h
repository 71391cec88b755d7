#pragma once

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
// session when the server rejects the token.
class AuthStore : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 renewalWindowMs = 7'200'000;
    static constexpr qint64 deferralWindowMs = 120'000;
    static constexpr int pollPeriodMs = 250;

    explicit AuthStore(QObject *parent = nullptr);
    ~AuthStore() override;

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

    QCoro::Task<> init();
    QCoro::Task<> login(QString backend, QString username, QString password, std::optional<QString> domain);
    QCoro::Task<> logout();
    QCoro::Task<> setBackend(QString backend);
    QCoro::Task<> setEmail(QString email);
    QCoro::Task<QString> resolveUserId();
    QCoro::Task<> ensureFreshToken();

    // The chat page's probe: is any run working right now?
    using RunProbe = std::function<bool()>;
    // Returns an id to withdraw the probe with.
    int setRunInFlight(RunProbe probe);
    void clearRunInFlight(int probeId);

    // Where the token is kept protected; tests give their own.
    void setTokenVault(TokenVault *vault);

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> runRenewal(QPointer<AuthStore> self, Completion<bool> done);
    QCoro::Task<> renew();
    TokenVault &vault();
    void handleSessionExpired();
    void signOutExpired();
    void onExpiryTick();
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
    std::optional<Completion<bool>> m_pendingRenewal;
    TokenVault *m_vault = nullptr;
    std::unique_ptr<TokenVault> m_ownVault;
};
