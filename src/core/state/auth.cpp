#include "core/state/auth.h"
#include "core/text_util.h"

#include "core/api.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/prefs.h"
#include "core/report.h"
#include "core/state/token_vault.h"

#include <QDateTime>

namespace {

const QString kToken = QStringLiteral("bx_token");
const QString kUserId = QStringLiteral("bx_user_id");
const QString kUsername = QStringLiteral("bx_username");
const QString kRole = QStringLiteral("bx_role");
const QString kEmail = QStringLiteral("bx_email");
const QString kBackend = QStringLiteral("bx_backend");
const QString kDomain = QStringLiteral("bx_domain");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString readText(const QString &key, const QString &def = {})
{
    return prefs::store().getString(key).value_or(def);
}

void startFlush()
{
    async::spawn([]() -> QCoro::Task<> { co_await report::flushPendingReports(); }());
}

} // namespace

AuthStore::AuthStore(QObject *parent) : QObject(parent), m_backend(defaultBackend()) {}

AuthStore::~AuthStore() = default;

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
    m_username = readText(kUsername);
    m_userId = readText(kUserId);
    m_role = readText(kRole, QStringLiteral("user"));
    m_email = readText(kEmail);
    m_backend = readText(kBackend, defaultBackend());
    m_domain = readText(kDomain);

    api::setBackendBase(m_backend);
    api::setAuthToken(m_token);
    api::setOnSessionExpired([self]() {
        if (self)
            self->handleSessionExpired();
    });
    api::setRenewHook([self]() -> QCoro::Task<> {
        if (self)
            return self->ensureFreshToken();
        return []() -> QCoro::Task<> { co_return; }();
    });

    if (isAuthed())
        startFlush();
    Q_EMIT changed();
}

QCoro::Task<> AuthStore::login(QString backend, QString username, QString password, std::optional<QString> domain)
{
    QPointer<AuthStore> self(this);
    co_await setBackend(backend);
    if (!self)
        co_return;

    // An answer without a usable token fails here, before anything is kept.
    const TokenResponse response = co_await api::api().login(username, password, domain);
    if (!self)
        co_return;

    m_token = response.accessToken;
    m_userId = response.userId.value_or(QString());
    m_username = response.username.value_or(username);
    m_role = response.role.value_or(QStringLiteral("user"));
    m_email = response.email.value_or(QString());
    m_domain = domain.value_or(QString());
    api::setAuthToken(m_token);

    startFlush();

    co_await vault().save(*m_token);
    if (!self)
        co_return;
    Prefs &p = prefs::store();
    p.setString(kUserId, m_userId);
    p.setString(kUsername, m_username);
    p.setString(kRole, m_role);
    p.setString(kEmail, m_email);
    p.setString(kDomain, m_domain);

    m_sessionExpired = false;
    Q_EMIT changed();
}

QCoro::Task<> AuthStore::logout()
{
    QPointer<AuthStore> self(this);
    stopExpiryTimer();
    m_token.reset();
    m_userId.clear();
    api::setAuthToken(std::nullopt);

    co_await vault().clear();
    if (!self)
        co_return;
    prefs::store().remove(kUserId);
    Q_EMIT changed();
}

QCoro::Task<> AuthStore::setBackend(QString backend)
{
    m_backend = text::trimmed(backend);
    api::setBackendBase(m_backend);
    prefs::store().setString(kBackend, m_backend);
    Q_EMIT changed();
    co_return;
}

QCoro::Task<> AuthStore::setEmail(QString email)
{
    m_email = email;
    prefs::store().setString(kEmail, m_email);
    Q_EMIT changed();
    co_return;
}

QCoro::Task<QString> AuthStore::resolveUserId()
{
    if (!m_userId.isEmpty())
        co_return m_userId;
    if (!isAuthed())
        co_return QString();

    QPointer<AuthStore> self(this);
    const QString askedWith = *m_token;
    try {
        const Json me = co_await api::api().me();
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
        prefs::store().setString(kUserId, id);
        co_return id;
    } catch (...) {
        co_return QString();
    }
}

QCoro::Task<> AuthStore::ensureFreshToken()
{
    // One renewal at a time: every caller meanwhile waits for the same one.
    if (m_pendingRenewal) {
        const Completion<bool> shared = *m_pendingRenewal;
        co_await shared.wait();
        co_return;
    }
    Completion<bool> pending;
    m_pendingRenewal = pending;
    // The renewal may finish at once (nothing to renew) and clear the pending slot itself.
    async::spawn(runRenewal(QPointer<AuthStore>(this), pending));
    co_await pending.wait();
}

QCoro::Task<> AuthStore::runRenewal(QPointer<AuthStore> self, Completion<bool> done)
{
    try {
        co_await self->renew();
    } catch (...) {
        // A failed renewal keeps the old token; a later 401 ends the session.
    }
    if (self)
        self->m_pendingRenewal.reset();
    done.complete(true);
}

QCoro::Task<> AuthStore::renew()
{
    if (!isAuthed())
        co_return;
    const QString token = *m_token;
    const qint64 exp = api::tokenExpMs(token);
    const qint64 now = nowMs();
    if (!(now < exp && exp - now < renewalWindowMs))
        co_return;

    QPointer<AuthStore> self(this);
    const QString fresh = co_await api::api().refresh(token);
    if (!self)
        co_return;
    // A sign-out or another sign-in during the request wins over the renewal.
    if (m_token != token)
        co_return;
    m_token = fresh;
    api::setAuthToken(m_token);
    co_await vault().save(fresh);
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
