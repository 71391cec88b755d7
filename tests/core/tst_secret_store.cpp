// The token vault over an in-memory protected store with failures injected, against real
// preferences files that the tests read back.

#include "core/prefs.h"
#include "core/state/token_vault.h"
#include "platform/secret_store.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <qcorotask.h>

#include "run_task.h"
#include <algorithm>

using platform::MemorySecretStore;
using platform::SecretStatus;
using Op = MemorySecretStore::Op;

Q_DECLARE_METATYPE(platform::SecretStatus)

namespace {
// Distinctive enough to be found anywhere in a file.
const QString kToken = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTQyIn0.sig-Q7xK2mZp");
const QString kOther = QStringLiteral("second-token-9f3b61d0c7");
const QString kKey = QStringLiteral("bx_token");

// Stands in for DPAPI: a blob that only unprotects with the same entropy, and that never shows
// the plain bytes. Refuses while `refuse` is set.
struct ToyProtector {
    bool refuse = false;
    static QByteArray scramble(QByteArray bytes)
    {
        for (char &c : bytes)
            c = char(c ^ 0x5a);
        std::reverse(bytes.begin(), bytes.end());
        return bytes;
    }
    platform::BlobProtector protector()
    {
        return platform::BlobProtector{
            [this](const QByteArray &plain, const QByteArray &entropy) {
                if (refuse)
                    return platform::SecretResult{SecretStatus::Failed, {}, QStringLiteral("refused")};
                return platform::SecretResult{SecretStatus::Ok, entropy + '\0' + scramble(plain), {}};
            },
            [](const QByteArray &blob, const QByteArray &entropy) {
                const qsizetype cut = blob.indexOf('\0');
                if (cut < 0 || blob.left(cut) != entropy)
                    return platform::SecretResult{SecretStatus::Failed, {}, QStringLiteral("bad blob")};
                return platform::SecretResult{SecretStatus::Ok, scramble(blob.mid(cut + 1)), {}};
            }};
    }
};

// The blob store keeping its blobs in the installed preferences, as the Windows build does.
std::shared_ptr<platform::SecretStore> blobStoreInPrefs(ToyProtector &toy)
{
    platform::SecretStoreOptions options;
    options.blobs.get = [](const QString &key) { return prefs::store().getString(key); };
    options.blobs.set = [](const QString &key, const QString &value) { prefs::store().setString(key, value); };
    options.blobs.remove = [](const QString &key) { prefs::store().remove(key); };
    return platform::createBlobSecretStore(options, toy.protector());
}

} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void memoryStoreOperations();
    void roundTrip();
    void unreadableValueIsNoToken_data();
    void unreadableValueIsNoToken();
    void writeRefusedKeepsTokenForThisRunOnly_data();
    void writeRefusedKeepsTokenForThisRunOnly();
    void laterSuccessfulWriteEndsMemoryOnly();
    void clearForgetsEverywhere();
    void clearReportsFailedRemoval();
    void clearTokenInPreferencesIsProtected();
    void clearTokenStaysWithoutProtectedStoreUntilSaved();
    void vaultMayGoWhileWorking();

    // The store that keeps its protected blob in the preferences under the token's own key.
    void blobStoreFormat();
    void blobStoreUnreadableBlobIsNoToken_data();
    void blobStoreUnreadableBlobIsNoToken();
    void blobStoreProtectsClearToken();
    void blobStoreRefusalKeepsTokenForThisRunOnly();

private:
    QString iniPath() const { return m_dir->filePath(QStringLiteral("prefs.ini")); }
    // Every file of the test folder, as bytes: the token must be in none of them.
    bool tokenInAnyFile(const QString &token) const;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<MemorySecretStore> m_store;
};

void TestSecretStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    prefs::install(std::make_unique<IniPrefs>(iniPath()));
    // Other settings live in the same file; the token must never join them.
    prefs::store().setString(QStringLiteral("bx_username"), QStringLiteral("alice"));
    m_store = std::make_shared<MemorySecretStore>();
}

void TestSecretStore::cleanup()
{
    prefs::install(nullptr);
    m_store.reset();
    m_dir.reset();
}

bool TestSecretStore::tokenInAnyFile(const QString &token) const
{
    prefs::flushBlocking(); // what the preferences' writer has yet to write counts too
    QDirIterator it(m_dir->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(token.toUtf8()))
            return true;
    }
    return false;
}

void TestSecretStore::memoryStoreOperations()
{
    MemorySecretStore store;
    auto r = waitTask(store.read(kKey));
    QCOMPARE(r.status, SecretStatus::NotFound);
    QVERIFY(waitTask(store.write(kKey, "v1")).ok());
    r = waitTask(store.read(kKey));
    QVERIFY(r.ok());
    QCOMPARE(r.value, QByteArray("v1"));
    QVERIFY(waitTask(store.remove(kKey)).ok());
    QVERIFY(waitTask(store.remove(kKey)).ok()); // removing nothing succeeds
    QCOMPARE(waitTask(store.read(kKey)).status, SecretStatus::NotFound);

    store.setFailure(Op::Write, SecretStatus::Failed, QStringLiteral("locked"));
    r = waitTask(store.write(kKey, "v2"));
    QCOMPARE(r.status, SecretStatus::Failed);
    QCOMPARE(r.error, QStringLiteral("locked"));
    QVERIFY(!store.contains(kKey));
    store.setFailure(Op::Write, SecretStatus::Ok);
    QVERIFY(waitTask(store.write(kKey, "v2")).ok());
    QCOMPARE(store.count(Op::Write), 3);
}

void TestSecretStore::roundTrip()
{
    {
        TokenVault vault(m_store);
        QCOMPARE(waitTask(vault.load()), std::nullopt);
        waitTask(vault.save(kToken));
        QVERIFY(!vault.memoryOnly());
        QCOMPARE(m_store->value(kKey), std::optional<QByteArray>(kToken.toUtf8()));
    }
    // The next run reads it back.
    TokenVault next(m_store);
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kToken));
    // Replaced by a renewal.
    waitTask(next.save(kOther));
    TokenVault third(m_store);
    QCOMPARE(waitTask(third.load()), std::optional<QString>(kOther));

    QVERIFY(!prefs::store().contains(kKey));
    QVERIFY(!tokenInAnyFile(kToken));
    QVERIFY(!tokenInAnyFile(kOther));
    QVERIFY(QFile::exists(iniPath()));
}

void TestSecretStore::unreadableValueIsNoToken_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("does not unprotect") << "corrupt";
    QTest::newRow("not UTF-8") << "binary";
    QTest::newRow("empty") << "empty";
    QTest::newRow("store refuses the read") << "refused";
    QTest::newRow("store unavailable") << "unavailable";
}

void TestSecretStore::unreadableValueIsNoToken()
{
    QFETCH(QString, how);
    QVERIFY(waitTask(m_store->write(kKey, kToken.toUtf8())).ok());
    if (how == QLatin1String("corrupt"))
        m_store->corrupt(kKey);
    else if (how == QLatin1String("binary"))
        QVERIFY(waitTask(m_store->write(kKey, QByteArray("\xff\xfe\x80tok", 6))).ok());
    else if (how == QLatin1String("empty"))
        QVERIFY(waitTask(m_store->write(kKey, QByteArray())).ok());
    else if (how == QLatin1String("refused"))
        m_store->setFailure(Op::Read, SecretStatus::Failed, QStringLiteral("access denied"));
    else
        m_store->setFailure(Op::Read, SecretStatus::Unavailable, QStringLiteral("no service"));

    TokenVault vault(m_store);
    QCOMPARE(waitTask(vault.load()), std::nullopt);
    QVERIFY(!vault.lastError().isEmpty());
    QVERIFY(!vault.lastError().contains(kToken));
    QVERIFY(!tokenInAnyFile(kToken));

    // Signing in again works and replaces the unreadable value.
    m_store->setFailure(Op::Read, SecretStatus::Ok);
    waitTask(vault.save(kOther));
    TokenVault next(m_store);
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kOther));
}

void TestSecretStore::writeRefusedKeepsTokenForThisRunOnly_data()
{
    QTest::addColumn<SecretStatus>("status");
    QTest::addColumn<bool>("removable"); // whether the store still removes the older token
    QTest::newRow("no protected store") << SecretStatus::Unavailable << false;
    QTest::newRow("store refuses, older token removable") << SecretStatus::Failed << true;
    QTest::newRow("store refuses everything") << SecretStatus::Failed << false;
}

void TestSecretStore::writeRefusedKeepsTokenForThisRunOnly()
{
    QFETCH(SecretStatus, status);
    QFETCH(bool, removable);
    // An older session of an earlier run is stored.
    QVERIFY(waitTask(m_store->write(kKey, kOther.toUtf8())).ok());

    TokenVault vault(m_store);
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kOther));
    m_store->setFailure(Op::Write, status, QStringLiteral("cannot store"));
    if (!removable)
        m_store->setFailure(Op::Remove, status, QStringLiteral("cannot remove"));

    waitTask(vault.save(kToken));
    QVERIFY(vault.memoryOnly());
    QCOMPARE(vault.lastError(), QStringLiteral("cannot store"));
    // This run goes on with the new token, as often as it asks ...
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    // ... which is nowhere on disk, in the clear or otherwise.
    QVERIFY(!prefs::store().contains(kKey));
    QVERIFY(!tokenInAnyFile(kToken));
    prefs::flushBlocking();
    QFile ini(iniPath());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    QVERIFY(text.contains("alice"));
    QVERIFY(!text.contains(kToken.toUtf8()));
    QVERIFY(!text.contains("bx_token"));

    // The next run: the older token was removed where the store allowed it; never the new one.
    m_store->setFailure(Op::Write, SecretStatus::Ok);
    m_store->setFailure(Op::Remove, SecretStatus::Ok);
    TokenVault next(m_store);
    QCOMPARE(waitTask(next.load()), removable ? std::nullopt : std::optional<QString>(kOther));
}

void TestSecretStore::laterSuccessfulWriteEndsMemoryOnly()
{
    TokenVault vault(m_store);
    waitTask(vault.load());
    m_store->setFailure(Op::Write, SecretStatus::Failed, QStringLiteral("locked"));
    waitTask(vault.save(kToken));
    QVERIFY(vault.memoryOnly());
    m_store->setFailure(Op::Write, SecretStatus::Ok); // the keyring was unlocked meanwhile
    waitTask(vault.save(kOther));
    QVERIFY(!vault.memoryOnly());
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kOther));
    TokenVault next(m_store);
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kOther));
}

void TestSecretStore::clearForgetsEverywhere()
{
    TokenVault vault(m_store);
    waitTask(vault.save(kToken));
    QVERIFY(waitTask(vault.clear()));
    QVERIFY(!m_store->contains(kKey));
    QCOMPARE(waitTask(vault.load()), std::nullopt);

    // A token held for this run only goes too.
    m_store->setFailure(Op::Write, SecretStatus::Unavailable);
    waitTask(vault.save(kOther));
    QVERIFY(vault.memoryOnly());
    QVERIFY(waitTask(vault.clear()));
    QVERIFY(!vault.memoryOnly());
    QCOMPARE(waitTask(vault.load()), std::nullopt);
    QVERIFY(prefs::store().contains(QStringLiteral("bx_username"))); // nothing else is touched
}

void TestSecretStore::clearReportsFailedRemoval()
{
    TokenVault vault(m_store);
    waitTask(vault.save(kToken));
    m_store->setFailure(Op::Remove, SecretStatus::Failed, QStringLiteral("locked"));
    QVERIFY(!waitTask(vault.clear()));
    QCOMPARE(vault.lastError(), QStringLiteral("locked"));
}

// A token an earlier version left unprotected in the preferences is read as it is and moved under
// protection at once.
void TestSecretStore::clearTokenInPreferencesIsProtected()
{
    prefs::store().setString(kKey, kToken);
    QVERIFY(tokenInAnyFile(kToken));
    TokenVault vault(m_store);
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    QCOMPARE(m_store->value(kKey), std::optional<QByteArray>(kToken.toUtf8()));
    QVERIFY(!prefs::store().contains(kKey));
    QVERIFY(!tokenInAnyFile(kToken));
    TokenVault next(m_store);
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kToken));
}

void TestSecretStore::clearTokenStaysWithoutProtectedStoreUntilSaved()
{
    prefs::store().setString(kKey, kToken);
    m_store->setFailure(Op::Read, SecretStatus::Unavailable);
    m_store->setFailure(Op::Write, SecretStatus::Unavailable);
    m_store->setFailure(Op::Remove, SecretStatus::Unavailable);
    {
        TokenVault vault(m_store);
        QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
        // Left where it was (dropping it would end the session for good), but never rewritten.
        QCOMPARE(prefs::store().getString(kKey), std::optional<QString>(kToken));
        // Its next save drops it from the preferences and holds the new token for this run only.
        waitTask(vault.save(kOther));
        QVERIFY(vault.memoryOnly());
        QVERIFY(!prefs::store().contains(kKey));
        QVERIFY(!tokenInAnyFile(kToken));
        QVERIFY(!tokenInAnyFile(kOther));
    }
    // A clear token of an earlier version is dropped on sign-out too.
    prefs::store().setString(kKey, kToken);
    TokenVault vault(m_store);
    QVERIFY(!waitTask(vault.clear())); // the protected store could not confirm
    QVERIFY(!prefs::store().contains(kKey));
}

void TestSecretStore::vaultMayGoWhileWorking()
{
    auto vault = std::make_unique<TokenVault>(m_store);
    auto saving = vault->save(kToken);
    vault.reset();
    waitTask(std::move(saving));
    QCOMPARE(m_store->value(kKey), std::optional<QByteArray>(kToken.toUtf8()));
}

void TestSecretStore::blobStoreFormat()
{
    ToyProtector toy;
    auto store = blobStoreInPrefs(toy);
    QVERIFY(waitTask(store->write(kKey, kToken.toUtf8())).ok());
    const QString stored = prefs::store().getString(kKey).value_or(QString());
    QVERIFY(stored.startsWith(QLatin1String("protected:")));
    QVERIFY(!stored.contains(kToken));
    QVERIFY(!tokenInAnyFile(kToken));
    auto r = waitTask(store->read(kKey));
    QVERIFY(r.ok());
    QCOMPARE(r.value, kToken.toUtf8());

    // Moved to another key, the blob does not unprotect.
    prefs::store().setString(QStringLiteral("bx_other"), stored);
    QCOMPARE(waitTask(store->read(QStringLiteral("bx_other"))).status, SecretStatus::Failed);

    // Removal takes only its own blobs.
    prefs::store().setString(QStringLiteral("bx_plain"), QStringLiteral("not a blob"));
    QCOMPARE(waitTask(store->read(QStringLiteral("bx_plain"))).status, SecretStatus::NotFound);
    QVERIFY(waitTask(store->remove(QStringLiteral("bx_plain"))).ok());
    QVERIFY(prefs::store().contains(QStringLiteral("bx_plain")));
    QVERIFY(waitTask(store->remove(kKey)).ok());
    QVERIFY(!prefs::store().contains(kKey));
    QCOMPARE(waitTask(store->read(kKey)).status, SecretStatus::NotFound);
}

void TestSecretStore::blobStoreUnreadableBlobIsNoToken_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("not base64") << "protected:%%%not-base64%%%";
    QTest::newRow("does not unprotect") << (QStringLiteral("protected:")
                                            + QString::fromLatin1(QByteArray("garbage").toBase64()));
    QTest::newRow("empty blob") << "protected:";
}

// A blob that does not unprotect is no token, and is never taken for a token in the clear.
void TestSecretStore::blobStoreUnreadableBlobIsNoToken()
{
    QFETCH(QString, stored);
    ToyProtector toy;
    prefs::store().setString(kKey, stored);
    TokenVault vault(blobStoreInPrefs(toy));
    QCOMPARE(waitTask(vault.load()), std::nullopt);
    waitTask(vault.save(kToken)); // a new sign-in replaces it
    QVERIFY(!vault.memoryOnly());
    TokenVault next(blobStoreInPrefs(toy));
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kToken));
    QVERIFY(!tokenInAnyFile(kToken));
}

// A clear token under the same key is replaced by its blob; the blob is not removed as if it were
// the clear token.
void TestSecretStore::blobStoreProtectsClearToken()
{
    ToyProtector toy;
    prefs::store().setString(kKey, kToken);
    {
        TokenVault vault(blobStoreInPrefs(toy));
        QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    }
    QVERIFY(prefs::store().getString(kKey).value_or(QString()).startsWith(QLatin1String("protected:")));
    QVERIFY(!tokenInAnyFile(kToken));
    TokenVault next(blobStoreInPrefs(toy));
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kToken));
    QVERIFY(waitTask(next.clear()));
    QVERIFY(!prefs::store().contains(kKey));
}

void TestSecretStore::blobStoreRefusalKeepsTokenForThisRunOnly()
{
    ToyProtector toy;
    TokenVault vault(blobStoreInPrefs(toy));
    waitTask(vault.save(kOther));
    toy.refuse = true;
    waitTask(vault.save(kToken));
    QVERIFY(vault.memoryOnly());
    QCOMPARE(vault.lastError(), QStringLiteral("refused"));
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    QVERIFY(!prefs::store().contains(kKey)); // the older blob went, and nothing replaced it
    QVERIFY(!tokenInAnyFile(kToken));
    toy.refuse = false;
    TokenVault next(blobStoreInPrefs(toy));
    QCOMPARE(waitTask(next.load()), std::nullopt);
}

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store.moc"
