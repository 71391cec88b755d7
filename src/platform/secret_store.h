#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace platform {

// How an operation of a secret store ended.
enum class SecretStatus {
    Ok,          // done; a read carries the value
    NotFound,    // a read found nothing stored under the key
    Unavailable, // there is no protected store on this machine (no Secret Service on the session bus)
    Failed,      // the store is there but refused or failed (locked, denied, a value it cannot unprotect)
};

struct SecretResult {
    SecretStatus status = SecretStatus::Ok;
    QByteArray value; // the secret, for a successful read
    QString error;    // the platform's message when the status is not Ok
    bool ok() const { return status == SecretStatus::Ok; }
};

// Secrets of the current user, protected by the operating system. Operations never throw; they
// report how they ended. Removing a key that holds nothing succeeds.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual QCoro::Task<SecretResult> read(QString key) = 0;
    virtual QCoro::Task<SecretResult> write(QString key, QByteArray secret) = 0;
    virtual QCoro::Task<SecretResult> remove(QString key) = 0;
};

// Where a store that protects data without keeping it (Windows' DPAPI) keeps the protected blob.
// The platform layer cannot reach the preferences, so the caller hands it these three callbacks.
struct BlobStorage {
    std::function<std::optional<QString>(const QString &key)> get;
    std::function<void(const QString &key, const QString &value)> set;
    std::function<void(const QString &key)> remove;
};

struct SecretStoreOptions {
    QString service = QStringLiteral("Brindlet"); // the name the secrets are filed under
    BlobStorage blobs;                            // used only where the system keeps no data itself
};

// The system's protected store: the Secret Service on Linux, DPAPI (current user) on Windows.
std::unique_ptr<SecretStore> createSecretStore(SecretStoreOptions options);

// Protects bytes for the current user without keeping them (DPAPI). The entropy must be the same to
// unprotect. A refusal, or a blob that does not unprotect, gives Failed.
struct BlobProtector {
    std::function<SecretResult(const QByteArray &plain, const QByteArray &entropy)> protect;  // value: the blob
    std::function<SecretResult(const QByteArray &blob, const QByteArray &entropy)> unprotect; // value: the plain bytes
};

// A store that keeps each secret as a protected blob in the blob storage, under the key, as
// "protected:" and the blob in base64. A value without that marker is not one of its own: a read
// reports nothing stored and a removal leaves it alone. The service and the key are the entropy,
// so a blob moved to another key does not unprotect. (The Windows store; built everywhere so that
// its format is tested everywhere.)
std::unique_ptr<SecretStore> createBlobSecretStore(SecretStoreOptions options, BlobProtector protector);

// A store in memory, for tests: every operation completes on a later turn of the event loop, as a
// real one does, and any operation can be made to fail.
class MemorySecretStore : public SecretStore {
public:
    enum class Op { Read, Write, Remove };

    QCoro::Task<SecretResult> read(QString key) override;
    QCoro::Task<SecretResult> write(QString key, QByteArray secret) override;
    QCoro::Task<SecretResult> remove(QString key) override;

    // Every later operation of this kind ends with the status (Ok stops the failure).
    void setFailure(Op op, SecretStatus status, QString message = QStringLiteral("injected failure"));
    // The value under the key can no longer be read back (as a blob that no longer unprotects).
    void corrupt(const QString &key);

    bool contains(const QString &key) const;
    std::optional<QByteArray> value(const QString &key) const;
    int count(Op op) const;

private:
    // Shared with the running operations, so that one still waiting can finish after the store went.
    struct Data;
    std::shared_ptr<Data> m_d = makeData();
    static std::shared_ptr<Data> makeData();
};

} // namespace platform
