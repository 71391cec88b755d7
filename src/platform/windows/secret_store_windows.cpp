// The user's data protection (DPAPI, current user scope). DPAPI protects bytes but keeps nothing,
// so the protected blob is kept, base64 with a marker, in the caller's blob storage (the
// preferences). Only this user account on this machine can unprotect it.

#include "platform/secret_store.h"

#include <QByteArray>

#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>

namespace platform {
namespace {

// Marks a value written by this store, so that a value from elsewhere (an old clear token) is
// never taken for a blob, nor a blob for a token.
const QString kMarker = QStringLiteral("dpapi:");

QString systemMessage(DWORD code)
{
    return QString::fromStdString(std::system_category().message(int(code)));
}

DATA_BLOB blobOf(const QByteArray &bytes)
{
    DATA_BLOB b;
    b.cbData = DWORD(bytes.size());
    b.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(bytes.constData()));
    return b;
}

// The key is the optional entropy: a blob moved to another key does not unprotect.
QByteArray entropyFor(const QString &service, const QString &key)
{
    return (service + QLatin1Char('/') + key).toUtf8();
}

SecretResult protect(const QByteArray &plain, const QByteArray &entropy, QByteArray *blob)
{
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    // No CRYPTPROTECT_LOCAL_MACHINE: only the current user can unprotect.
    if (!CryptProtectData(&in, L"Brindlet", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return SecretResult{SecretStatus::Failed, {}, systemMessage(GetLastError())};
    *blob = QByteArray(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    LocalFree(out.pbData);
    return SecretResult{};
}

SecretResult unprotect(const QByteArray &blob, const QByteArray &entropy)
{
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return SecretResult{SecretStatus::Failed, {}, systemMessage(GetLastError())};
    SecretResult r;
    r.value = QByteArray(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return r;
}

class DpapiSecretStore : public SecretStore {
public:
    explicit DpapiSecretStore(SecretStoreOptions options) : m_options(std::move(options)) {}

    QCoro::Task<SecretResult> read(QString key) override
    {
        if (!m_options.blobs.get)
            co_return SecretResult{SecretStatus::Unavailable, {}, QStringLiteral("no blob storage")};
        const std::optional<QString> stored = m_options.blobs.get(key);
        // Nothing, or a value this store did not write: nothing of ours is stored.
        if (!stored || !stored->startsWith(kMarker))
            co_return SecretResult{SecretStatus::NotFound, {}, {}};
        const auto decoded = QByteArray::fromBase64Encoding(stored->mid(kMarker.size()).toLatin1(),
            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            co_return SecretResult{SecretStatus::Failed, {}, QStringLiteral("the stored value is not base64")};
        co_return unprotect(*decoded, entropyFor(m_options.service, key));
    }

    QCoro::Task<SecretResult> write(QString key, QByteArray secret) override
    {
        if (!m_options.blobs.set)
            co_return SecretResult{SecretStatus::Unavailable, {}, QStringLiteral("no blob storage")};
        QByteArray blob;
        SecretResult r = protect(secret, entropyFor(m_options.service, key), &blob);
        if (!r.ok())
            co_return r;
        m_options.blobs.set(key, kMarker + QString::fromLatin1(blob.toBase64()));
        co_return r;
    }

    QCoro::Task<SecretResult> remove(QString key) override
    {
        if (!m_options.blobs.get || !m_options.blobs.remove)
            co_return SecretResult{SecretStatus::Unavailable, {}, QStringLiteral("no blob storage")};
        // Only a blob of ours; a value from elsewhere under the key is the caller's to handle.
        const std::optional<QString> stored = m_options.blobs.get(key);
        if (stored && stored->startsWith(kMarker))
            m_options.blobs.remove(key);
        co_return SecretResult{};
    }

private:
    SecretStoreOptions m_options;
};

} // namespace

std::unique_ptr<SecretStore> createSecretStore(SecretStoreOptions options)
{
    return std::make_unique<DpapiSecretStore>(std::move(options));
}

} // namespace platform
