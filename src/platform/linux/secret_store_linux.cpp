// The desktop's Secret Service (gnome-keyring, KWallet's secret service, KeePassXC ...) through
// QtKeychain. Its jobs are asynchronous; each is awaited on its finished signal.

#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>

#include <QCoroSignal>

#include <qt6keychain/keychain.h>

namespace platform {
namespace {

// Names under which a protected store answers on the session bus.
const QStringList &storeBusNames()
{
    static const QStringList names{
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("org.kde.kwalletd6"),
        QStringLiteral("org.kde.kwalletd5"),
        QStringLiteral("org.kde.kwalletd"),
    };
    return names;
}

QCoro::Task<std::optional<QStringList>> busNameList(QDBusConnection bus, QString method)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                             QStringLiteral("/org/freedesktop/DBus"),
                                                             QStringLiteral("org.freedesktop.DBus"), method);
    QDBusPendingCallWatcher watcher(bus.asyncCall(call));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QStringList> reply = watcher;
    if (reply.isError())
        co_return std::nullopt;
    co_return reply.value();
}

// Whether any protected store runs on the session bus or can be started by it. Asked only after a
// job failed, to tell "there is no store here" from "the store refused".
QCoro::Task<bool> storePresent()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    for (const QString &method : {QStringLiteral("ListNames"), QStringLiteral("ListActivatableNames")}) {
        const auto names = co_await busNameList(bus, method);
        if (!names)
            continue;
        for (const QString &name : storeBusNames()) {
            if (names->contains(name))
                co_return true;
        }
    }
    co_return false;
}

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<typename JobT>
using JobPtr = std::unique_ptr<JobT, DeleteLater>;

template<typename JobT>
JobPtr<JobT> makeJob(const QString &service, const QString &key)
{
    JobPtr<JobT> job(new JobT(service));
    job->setAutoDelete(false);       // it is read after finished; we delete it
    job->setInsecureFallback(false); // never a plain-text file instead of the protected store
    job->setKey(key);
    return job;
}

// Runs the job to its end. QCoro's signal awaiter connects only once it suspends, so an end that a
// backend announces within start() itself would be missed and the wait would never end; such an
// end is noted here instead. (QtKeychain 0.13 announces every end on a later turn of the loop.)
QCoro::Task<> runJob(QKeychain::Job *job)
{
    bool ended = false;
    const QMetaObject::Connection early = QObject::connect(job, &QKeychain::Job::finished, job,
                                                           [&ended] { ended = true; });
    job->start();
    QObject::disconnect(early);
    if (!ended)
        co_await qCoro(job, &QKeychain::Job::finished);
}

QCoro::Task<SecretResult> failure(QKeychain::Error error, QString message)
{
    SecretResult r;
    r.error = message;
    switch (error) {
    case QKeychain::NoError:
        r.status = SecretStatus::Ok;
        co_return r;
    case QKeychain::EntryNotFound:
        r.status = SecretStatus::NotFound;
        co_return r;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        r.status = SecretStatus::Unavailable;
        co_return r;
    default:
        break;
    }
    // QtKeychain reports a missing service and a refusing one alike (OtherError); the bus tells.
    r.status = (co_await storePresent()) ? SecretStatus::Failed : SecretStatus::Unavailable;
    co_return r;
}

class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(QString service) : m_service(std::move(service)) {}

    QCoro::Task<SecretResult> read(QString key) override
    {
        auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
        co_await runJob(job.get());
        if (job->error() == QKeychain::NoError)
            co_return SecretResult{SecretStatus::Ok, job->binaryData(), {}};
        co_return co_await failure(job->error(), job->errorString());
    }

    QCoro::Task<SecretResult> write(QString key, QByteArray secret) override
    {
        auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
        job->setBinaryData(secret);
        co_await runJob(job.get());
        if (job->error() == QKeychain::NoError)
            co_return SecretResult{};
        SecretResult r = co_await failure(job->error(), job->errorString());
        if (r.status == SecretStatus::NotFound) // cannot mean anything for a write
            r.status = SecretStatus::Failed;
        co_return r;
    }

    QCoro::Task<SecretResult> remove(QString key) override
    {
        auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
        co_await runJob(job.get());
        if (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound)
            co_return SecretResult{};
        co_return co_await failure(job->error(), job->errorString());
    }

private:
    const QString m_service;
};

} // namespace

std::unique_ptr<SecretStore> createSecretStore(SecretStoreOptions options)
{
    // The Secret Service keeps the values itself; options.blobs is not needed here.
    return std::make_unique<KeychainSecretStore>(options.service);
}

} // namespace platform
