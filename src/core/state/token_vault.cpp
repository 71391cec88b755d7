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

    static QCoro::Task<SecretResult> scan(std::shared_ptr<State> s);
    void dropClearValue();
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

TokenVault::TokenVault(std::shared_ptr<platform::SecretStore> store, QString key)
    : m_s(std::make_shared<State>())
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
        co_return s->memory;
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
    if (!s->scanned)
        co_await State::scan(s);
    const SecretResult w = co_await s->store->write(s->key, token.toUtf8());
    if (w.ok()) {
        s->memory.reset();
    } else {
        s->memory = token;
        s->lastError = w.error;
        // An older token must not come back at the next start in place of this one.
        co_await s->store->remove(s->key);
    }
    s->dropClearValue();
}

QCoro::Task<bool> TokenVault::clear()
{
    auto s = m_s;
    if (!s->scanned)
        co_await State::scan(s);
    s->memory.reset();
    const SecretResult r = co_await s->store->remove(s->key);
    s->dropClearValue();
    if (!r.ok())
        s->lastError = r.error;
    co_return r.ok();
}

bool TokenVault::memoryOnly() const
{
    return m_s->memory.has_value();
}

QString TokenVault::lastError() const
{
    return m_s->lastError;
}
