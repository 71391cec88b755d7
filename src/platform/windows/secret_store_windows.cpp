// The user's data protection (DPAPI, current user scope). DPAPI protects bytes but keeps nothing,
// so the blob store keeps the protected blob in the caller's storage (the preferences). Only this
// user account on this machine can unprotect it.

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

SecretResult protect(const QByteArray &plain, const QByteArray &entropy)
{
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    // Without CRYPTPROTECT_LOCAL_MACHINE only the current user can unprotect; no UI is ever shown.
    if (!CryptProtectData(&in, L"Brindlet", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return SecretResult{SecretStatus::Failed, {}, systemMessage(GetLastError())};
    SecretResult r;
    r.value = QByteArray(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    LocalFree(out.pbData);
    return r;
}

SecretResult unprotect(const QByteArray &blob, const QByteArray &entropy)
{
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return SecretResult{SecretStatus::Failed, {}, systemMessage(GetLastError())};
    SecretResult r;
    r.value = QByteArray(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return r;
}

} // namespace

std::unique_ptr<SecretStore> createSecretStore(SecretStoreOptions options)
{
    return createBlobSecretStore(std::move(options), BlobProtector{&protect, &unprotect});
}

} // namespace platform
