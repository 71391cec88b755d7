/*
 * Two stores behind SecretStore. One encrypts each value with a supplied protector and keeps it as
 * marked base64 text in the caller's string storage. The other keeps values in memory and lets
 * callers script failures, mark values corrupt and read back call counts. Both answer only after a
 * turn of the event loop. The memory store's state sits in a shared Data that each operation
 * copies before suspending.
 */
#include "platform/secret_store.h"

#include <QHash>
#include <QSet>
#include <QTimer>

#include <QCoroTimer>

namespace platform {

// Held values, keys marked unreadable, one scripted failure per Op, and calls made per Op.
struct MemorySecretStore::Data {
    struct Failure {
        SecretStatus status = SecretStatus::Ok;
        QString message;
    };
    QHash<QString, QByteArray> values;
    QSet<QString> corrupt;
    QHash<int, Failure> failures;
    QHash<int, int> counts;

    // A failure set with status Ok counts as none, so setFailure(op, Ok) clears the scripted
    // failure.
    std::optional<SecretResult> failureFor(Op op) const
    {
        const auto it = failures.constFind(int(op));
        if (it == failures.constEnd() || it->status == SecretStatus::Ok)
            return std::nullopt;
        SecretResult r;
        r.status = it->status;
        r.error = it->message;
        return r;
    }
};

namespace {

// A real store answers later, never within the call; so does this one.
QCoro::Task<> nextTurn()
{
    // A zero-millisecond single-shot timer fires on a later turn of the loop, so a result never
    // arrives within the call.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

// Only values carrying this marker belong to the store: others read as NotFound, and remove leaves
// them alone.
const QString kBlobMarker = QStringLiteral("protected:");

// The same bytes go to both protect and unprotect; service "app" and key "token" give "app/token".
QByteArray entropyFor(const QString &service, const QString &key)
{
    return (service + QLatin1Char('/') + key).toUtf8();
}

SecretResult noStorage()
{
    return SecretResult{SecretStatus::Unavailable, {}, QStringLiteral("no storage for the protected value")};
}

class BlobSecretStore : public SecretStore {
public:
    BlobSecretStore(SecretStoreOptions options, BlobProtector protector)
        : m_options(std::move(options)), m_protector(std::move(protector))
    {
    }

    QCoro::Task<SecretResult> read(QString key) override
    {
        // A missing callback means the storage is absent, which is Unavailable rather than
        // NotFound.
        if (!m_options.blobs.get || !m_protector.unprotect)
            co_return noStorage();
        const std::optional<QString> stored = m_options.blobs.get(key);
        if (!stored || !stored->startsWith(kBlobMarker))
            co_return SecretResult{SecretStatus::NotFound, {}, {}};
        // Aborting on bad characters gives no result instead of a partial decode.
        const auto decoded = QByteArray::fromBase64Encoding(stored->mid(kBlobMarker.size()).toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            co_return SecretResult{SecretStatus::Failed, {}, QStringLiteral("the stored value is not base64")};
        SecretResult r = m_protector.unprotect(*decoded, entropyFor(m_options.service, key));
        // The entry exists, so any other answer from unprotect, NotFound included, becomes Failed.
        if (r.status != SecretStatus::Ok)
            r.status = SecretStatus::Failed;
        co_return r;
    }

    QCoro::Task<SecretResult> write(QString key, QByteArray secret) override
    {
        if (!m_options.blobs.set || !m_protector.protect)
            co_return noStorage();
        SecretResult r = m_protector.protect(secret, entropyFor(m_options.service, key));
        if (!r.ok()) {
            r.status = SecretStatus::Failed;
            // A failed protect returns no value, whatever the protector left in it.
            r.value.clear();
            co_return r;
        }
        m_options.blobs.set(key, kBlobMarker + QString::fromLatin1(r.value.toBase64()));
        co_return SecretResult{};
    }

    QCoro::Task<SecretResult> remove(QString key) override
    {
        if (!m_options.blobs.get || !m_options.blobs.remove)
            co_return noStorage();
        const std::optional<QString> stored = m_options.blobs.get(key);
        // Succeeds even when there was nothing of its own to remove.
        if (stored && stored->startsWith(kBlobMarker))
            m_options.blobs.remove(key);
        co_return SecretResult{};
    }

private:
    const SecretStoreOptions m_options;
    const BlobProtector m_protector;
};

} // namespace

std::unique_ptr<SecretStore> createBlobSecretStore(SecretStoreOptions options, BlobProtector protector)
{
    return std::make_unique<BlobSecretStore>(std::move(options), std::move(protector));
}

std::shared_ptr<MemorySecretStore::Data> MemorySecretStore::makeData()
{
    return std::make_shared<Data>();
}

QCoro::Task<SecretResult> MemorySecretStore::read(QString key)
{
    // The copied pointer keeps Data alive across the wait even if the store is destroyed
    // meanwhile.
    auto d = m_d;
    // The call is counted before the wait and before any scripted failure, so failed calls count
    // too.
    ++d->counts[int(Op::Read)];
    co_await nextTurn();
    if (auto failure = d->failureFor(Op::Read))
        co_return *failure;
    // A scripted failure takes precedence over the corrupt mark, which in turn takes precedence
    // over the lookup.
    if (d->corrupt.contains(key))
        co_return SecretResult{SecretStatus::Failed, {}, QStringLiteral("the stored value cannot be unprotected")};
    const auto it = d->values.constFind(key);
    if (it == d->values.constEnd())
        co_return SecretResult{SecretStatus::NotFound, {}, {}};
    co_return SecretResult{SecretStatus::Ok, *it, {}};
}

QCoro::Task<SecretResult> MemorySecretStore::write(QString key, QByteArray secret)
{
    auto d = m_d;
    ++d->counts[int(Op::Write)];
    co_await nextTurn();
    if (auto failure = d->failureFor(Op::Write))
        co_return *failure;
    d->values.insert(key, secret);
    // A new value replaces a corrupt one, so the key reads normally again.
    d->corrupt.remove(key);
    co_return SecretResult{};
}

QCoro::Task<SecretResult> MemorySecretStore::remove(QString key)
{
    auto d = m_d;
    ++d->counts[int(Op::Remove)];
    co_await nextTurn();
    if (auto failure = d->failureFor(Op::Remove))
        co_return *failure;
    d->values.remove(key);
    d->corrupt.remove(key);
    co_return SecretResult{};
}

void MemorySecretStore::setFailure(Op op, SecretStatus status, QString message)
{
    m_d->failures.insert(int(op), Data::Failure{status, message});
}

void MemorySecretStore::corrupt(const QString &key)
{
    // Only a held key can be marked; write and remove clear the mark.
    if (m_d->values.contains(key))
        m_d->corrupt.insert(key);
}

bool MemorySecretStore::contains(const QString &key) const
{
    return m_d->values.contains(key);
}

std::optional<QByteArray> MemorySecretStore::value(const QString &key) const
{
    const auto it = m_d->values.constFind(key);
    if (it == m_d->values.constEnd())
        return std::nullopt;
    return *it;
}

int MemorySecretStore::count(Op op) const
{
    return m_d->counts.value(int(op));
}

} // namespace platform
