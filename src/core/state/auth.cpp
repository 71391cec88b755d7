#include "core/state/auth.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/report.h"
#include "core/setting.h"
#include "core/state/token_vault.h"

#include <QDateTime>

namespace {

// The account shown while signed in; the token itself is kept by the vault, never here.
const Setting<QString> kUserId{QStringLiteral("bx_user_id"), QString()};
const Setting<QString> kUsername{QStringLiteral("bx_username"), QString()};
const Setting<QString> kRole{QStringLiteral("bx_role"), QStringLiteral("user")};
const Setting<QString> kEmail{QStringLiteral("bx_email"), QString()};
const Setting<QString> kBackend{QStringLiteral("bx_backend"), AuthStore::defaultBackend()};
const Setting<QString> kDomain{QStringLiteral("bx_domain"), QString()};

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void startFlush()
{
    async::spawn([]() -> QCoro::Task<> { co_await report::flushPendingReports(); }());
}

// Saves into the vault and then completes `done`. The vault's own state keeps the save going
// after the vault or the store that asked went away.
QCoro::Task<> saveToVault(TokenVault *vault, QString token, Completion<bool> done)
{
    co_await vault->save(std::move(token));
    done.complete(true);
}

// Clears the vault and then completes `done`; like a save, the clear goes on after a time-out.
QCoro::Task<> clearVault(TokenVault *vault, Completion<bool> done)
{
    co_await vault->clear();
    done.complete(true);
}

} // namespace

AuthStore::AuthStore(ApiSession *session, QObject *parent)
    : QObject(parent), m_backend(defaultBackend()), m_session(session)
{
    if (m_session) {
        m_session->setRenewer(this);
        connect(m_session, &ApiSession::expired, this, &AuthStore::handleSessionExpired);
    }
}

AuthStore::~AuthStore()
{
    // Another store may have taken the session over meanwhile (a test's second start).
    if (m_session && m_session->renewer() == this)
        m_session->setRenewer(nullptr);
}

QString AuthStore::defaultBackend()
{
    return QStringLiteral("http://127.0.0.1:7000");
}

void AuthStore::setTokenVault(TokenVault *vault)
{
    m_vault = vault;
}

TokenVault &AuthStore::vault()
{
    if (m_vault)
        return *m_vault;
    if (!m_ownVault)
        m_ownVault = std::make_unique<TokenVault>(TokenVault::systemStore());
    return *m_ownVault;
}

QCoro::Task<> AuthStore::init()
{
    QPointer<AuthStore> self(this);
    const std::optional<QString> token = co_await vault().load();
    if (!self)
        co_return;
    m_token = token;
    m_username = kUsername.read();
    m_userId = kUserId.read();
    m_role = kRole.read();
    m_email = kEmail.read();
    m_backend = kBackend.read();
    m_domain = kDomain.read();
    m_tokenForThisRunOnly = false;

    if (m_session) {
        m_session->setAddress(m_backend);
        m_session->setToken(m_token);
    }

    if (isAuthed())
        startFlush();
    Q_EMIT changed();
}

QCoro::Task<> AuthStore::login(QString backend, QString username, QString password, std::optional<QString> domain)
{
    QPointer<AuthStore> self(this);
    setBackend(backend);
    if (!self)
        co_return;

    // An answer without a usable token fails here, before anything is kept.
    ApiClient client(m_session);
    const TokenResponse response = co_await client.login(username, password, domain);
    if (!self)
        co_return;

    m_token = response.accessToken;
    m_userId = response.userId.value_or(QString());
    m_username = response.username.value_or(username);
    m_role = response.role.value_or(QStringLiteral("user"));
    m_email = response.email.value_or(QString());
    m_domain = domain.value_or(QString());
    if (m_session)
        m_session->setToken(m_token);

    startFlush();

    const bool stored = co_await storeToken(*m_token);
    if (!self)
        co_return;
    m_tokenForThisRunOnly = !stored || vault().memoryOnly();
    kUserId.write(m_userId);
    kUsername.write(m_username);
    kRole.write(m_role);
    kEmail.write(m_email);
    kDomain.write(m_domain);

    m_sessionExpired = false;
    Q_EMIT changed();
}

QCoro::Task<> AuthStore::logout()
{
    QPointer<AuthStore> self(this);
    stopExpiryTimer();
    m_token.reset();
    m_userId.clear();
    m_tokenForThisRunOnly = false;
    if (m_session)
        m_session->setToken(std::nullopt);

    // The vault records the sign-out before it asks the keyring, so a keyring prompt nobody
    // answers may not hold the sign-out up: after the limit the session ends all the same and no
    // token is restored at the next start.
    Completion<bool> cleared;
    async::spawn(clearVault(&vault(), cleared));
    QTimer::singleShot(m_vaultWaitMs, [cleared]() mutable { cleared.complete(false); });
    co_await cleared.wait();
    if (!self)
        co_return;
    kUserId.remove();
    Q_EMIT changed();
}

void AuthStore::setBackend(const QString &backend)
{
    if (m_session) {
        m_session->setAddress(backend);
        m_backend = m_session->address();
    } else {
        m_backend = ApiSession::trimmedAddress(backend);
    }
    kBackend.write(m_backend);
    Q_EMIT changed();
}

void AuthStore::setEmail(const QString &email)
{
    m_email = email;
    kEmail.write(m_email);
    Q_EMIT changed();
}

QCoro::Task<QString> AuthStore::resolveUserId()
{
    if (!m_userId.isEmpty())
        co_return QString(m_userId); // a copy: QCoro moves from an lvalue given to co_return
    if (!isAuthed())
        co_return QString();

    QPointer<AuthStore> self(this);
    const QString askedWith = *m_token;
    try {
        ApiClient client(m_session);
        const Json me = co_await client.me();
        if (!self)
            co_return QString();
        const QString id = json::strictText(me, "user_id");
        if (id.isEmpty())
            co_return QString();
        // The user may have signed out, or in as somebody else, while we asked: the answer then
        // belongs to a session that is gone.
        if (m_token != askedWith)
            co_return QString();
        m_userId = id;
        kUserId.write(id);
        co_return id;
    } catch (...) {
        co_return QString();
    }
}

QCoro::Task<> AuthStore::ensureFreshToken()
{
    // The session shares one renewal among everyone who asks meanwhile.
    if (m_session)
        co_await m_session->renew();
}

QCoro::Task<bool> AuthStore::storeToken(QString token)
{
    Completion<bool> outcome;
    async::spawn(saveToVault(&vault(), std::move(token), outcome));
    QTimer::singleShot(m_vaultWaitMs, [outcome]() mutable { outcome.complete(false); });
    co_return co_await outcome.wait();
}

QCoro::Task<> AuthStore::renewToken()
{
    if (!isAuthed())
        co_return;
    const QString token = *m_token;
    const qint64 exp = api::tokenExpMs(token);
    const qint64 now = nowMs();
    if (!(now < exp && exp - now < renewalWindowMs))
        co_return;

    QPointer<AuthStore> self(this);
    ApiClient client(m_session);
    const QString fresh = co_await client.refresh(token);
    if (!self)
        co_return;
    // A sign-out or another sign-in during the request wins over the renewal.
    if (m_token != token)
        co_return;
    m_token = fresh;
    if (m_session)
        m_session->setToken(m_token);
    // A renewal that waits on an unanswered keyring must not hold up every run that waits for it.
    const bool stored = co_await storeToken(fresh);
    if (self && m_token == fresh)
        m_tokenForThisRunOnly = !stored || vault().memoryOnly();
}

int AuthStore::setRunInFlight(RunProbe probe)
{
    m_runInFlight = std::move(probe);
    return ++m_runProbeId;
}

void AuthStore::clearRunInFlight(int probeId)
{
    if (probeId == m_runProbeId)
        m_runInFlight = nullptr;
}

bool AuthStore::runWorking() const
{
    return m_runInFlight && m_runInFlight();
}

void AuthStore::handleSessionExpired()
{
    if (!isAuthed() || m_expiryTimer)
        return;
    m_expiryToken = *m_token;
    const qint64 exp = api::tokenExpMs(m_expiryToken);
    if (exp > 0 && exp - nowMs() < deferralWindowMs && runWorking()) {
        auto *timer = new QTimer(this);
        timer->setInterval(pollPeriodMs);
        connect(timer, &QTimer::timeout, this, &AuthStore::onExpiryTick);
        m_expiryTimer = timer;
        timer->start();
        return;
    }
    signOutExpired();
}

void AuthStore::onExpiryTick()
{
    const bool sameToken = m_token && *m_token == m_expiryToken;
    if (sameToken && runWorking())
        return;
    stopExpiryTimer();
    if (sameToken)
        signOutExpired();
}

void AuthStore::stopExpiryTimer()
{
    if (m_expiryTimer) {
        m_expiryTimer->stop();
        m_expiryTimer->deleteLater();
        m_expiryTimer = nullptr;
    }
}

void AuthStore::signOutExpired()
{
    if (!isAuthed())
        return;
    m_sessionExpired = true;
    async::spawn(logout());
}
