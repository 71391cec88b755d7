#include "core/state/token_vault.h"

#include "core/prefs.h"

#include <QStringDecoder>

using platform::SecretResult;
using platform::SecretStatus;

struct TokenVault::State {
    std::shared_ptr<platform::SecretStore> store;
    QString key;
    std::optional<QString> memory;     // the token of this run that the protected store refused
    std::optional<QString> clearValue; // a token found unprotected in the preferences
    bool scanned = false;
    QString lastError;
    // Orders the saves and sign-outs of this run, so that a save which lands after a later
    // sign-out is taken back.
    quint64 epoch = 0;
    quint64 lastClear = 0;
    int savesInFlight = 0;

    static QCoro::Task<SecretResult> scan(std::shared_ptr<State> s);
    // Removes the token from the protected store; the sign-out record goes once the removal is
    // confirmed and no save is still on its way.
    static QCoro::Task<bool> removeStored(std::shared_ptr<State> s);
    void dropClearValue();

    // A sign-out that the protected store has not confirmed yet, kept in the preferences: while it
    // is there, no token left in the store is restored.
    QString signedOutKey() const { return key + QStringLiteral("_signed_out"); }
    bool signedOutPending() const { return prefs::store().getBool(signedOutKey()).value_or(false); }
    void recordSignOut() { prefs::store().setBool(signedOutKey(), true); }
    void dropSignOut() { prefs::store().remove(signedOutKey()); }
};

namespace {

// A token is non-empty UTF-8 text; anything else read back is no token.
std::optional<QString> decodeToken(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError() || text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

// Reads the protected store and notes a token kept unprotected under the key in the preferences.
// Only when the store holds nothing of ours: a store that keeps its blob under the same key
// (Windows) reports a value it did not write as not found, and its own blob never as clear text.
QCoro::Task<SecretResult> TokenVault::State::scan(std::shared_ptr<State> s)
{
    SecretResult r = co_await s->store->read(s->key);
    s->scanned = true;
    s->clearValue.reset();
    if (r.status == SecretStatus::NotFound || r.status == SecretStatus::Unavailable) {
        const std::optional<QString> stored = prefs::store().getString(s->key);
        if (stored && !stored->isEmpty())
            s->clearValue = stored;
    }
    co_return r;
}

// Removes the unprotected token from the preferences, unless the key now holds something else
// (the protected blob that replaced it).
void TokenVault::State::dropClearValue()
{
    if (clearValue && prefs::store().getString(key) == clearValue)
        prefs::store().remove(key);
    clearValue.reset();
}

QCoro::Task<bool> TokenVault::State::removeStored(std::shared_ptr<State> s)
{
    if (!s->scanned)
        co_await scan(s);
    const SecretResult r = co_await s->store->remove(s->key);
    s->dropClearValue();
    if (!r.ok()) {
        s->lastError = r.error;
        co_return false;
    }
    if (s->savesInFlight == 0)
        s->dropSignOut();
    co_return true;
}

TokenVault::TokenVault(std::shared_ptr<platform::SecretStore> store, QString key) : m_s(std::make_shared<State>())
{
    m_s->store = std::move(store);
    m_s->key = std::move(key);
}

std::shared_ptr<platform::SecretStore> TokenVault::systemStore(QString service)
{
    platform::SecretStoreOptions options;
    options.service = service;
    options.blobs.get = [](const QString &key) { return prefs::store().getString(key); };
    options.blobs.set = [](const QString &key, const QString &value) { prefs::store().setString(key, value); };
    options.blobs.remove = [](const QString &key) { prefs::store().remove(key); };
    return platform::createSecretStore(std::move(options));
}

QCoro::Task<std::optional<QString>> TokenVault::load()
{
    auto s = m_s;
    if (s->memory)
        co_return std::optional<QString>(s->memory); // a copy: QCoro moves from an lvalue given to co_return
    if (s->signedOutPending()) {
        // The last sign-out was never confirmed: what the store may still hold is not restored,
        // and it is removed now.
        co_await State::removeStored(s);
        co_return std::nullopt;
    }
    const SecretResult r = co_await State::scan(s);
    if (r.ok()) {
        auto token = decodeToken(r.value);
        if (!token)
            s->lastError = QStringLiteral("the stored token cannot be read back");
        co_return token;
    }
    if (r.status == SecretStatus::Failed) {
        s->lastError = r.error;
        co_return std::nullopt;
    }
    if (r.status == SecretStatus::Unavailable)
        s->lastError = r.error;
    if (!s->clearValue)
        co_return std::nullopt;
    const QString token = *s->clearValue;
    // Protect it now rather than at its next save; without a protected store it stays where it
    // was until then (dropping it would sign the user out for good).
    const SecretResult w = co_await s->store->write(s->key, token.toUtf8());
    if (w.ok())
        s->dropClearValue();
    else
        s->lastError = w.error;
    co_return token;
}

QCoro::Task<> TokenVault::save(QString token)
{
    auto s = m_s;
    const quint64 mine = ++s->epoch;
    ++s->savesInFlight;
    if (!s->scanned)
        co_await State::scan(s);
    const SecretResult w = co_await s->store->write(s->key, token.toUtf8());
    --s->savesInFlight;
    if (s->lastClear > mine) {
        // Signed out while this was written: the token belongs to a session that is gone.
        if (w.ok())
            co_await State::removeStored(s);
        co_return;
    }
    if (w.ok()) {
        s->memory.reset();
        // The store now holds this token in place of any that a sign-out left behind.
        if (s->epoch == mine)
            s->dropSignOut();
    } else {
        s->memory = token;
        s->lastError = w.error;
        // An older token must not come back at the next start in place of this one.
        const SecretResult r = co_await s->store->remove(s->key);
        if (r.ok() && s->savesInFlight == 0 && s->lastClear < mine)
            s->dropSignOut();
    }
    s->dropClearValue();
}

QCoro::Task<bool> TokenVault::clear()
{
    auto s = m_s;
    s->lastClear = ++s->epoch;
    s->memory.reset();
    // Recorded before the store is asked: a store that never confirms cannot bring the token back.
    s->recordSignOut();
    co_return co_await State::removeStored(s);
}

bool TokenVault::memoryOnly() const
{
    return m_s->memory.has_value();
}

QString TokenVault::lastError() const
{
    return m_s->lastError;
}
