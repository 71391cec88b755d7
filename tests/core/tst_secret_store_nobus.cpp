// The system's protected store on a machine where none runs: its session bus cannot be reached.
// The token then lives for this run only and never reaches the preferences file.

#include "core/prefs.h"
#include "core/state/token_vault.h"
#include "platform/secret_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "run_task.h"
#include <qcorotask.h>

using platform::SecretStatus;

namespace {
const QString kToken = QStringLiteral("nobus-token-5d1e8c2a7b");
const QString kKey = QStringLiteral("bx_token");
} // namespace

class TestSecretStoreNoBus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void storeReportsUnavailable();
    void tokenKeptInMemoryOnly();

private:
    QByteArray iniBytes() const;
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSecretStoreNoBus::initTestCase()
{
#ifndef Q_OS_LINUX
    QSKIP("the Secret Service exists on Linux only");
#endif
    QVERIFY(m_home.isValid());
    // Before anything in this process touches the session bus: point it at nothing, and leave no
    // display through which a bus could be started on demand.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_home.filePath(QStringLiteral("no-bus")).toLocal8Bit());
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XDG_CURRENT_DESKTOP");
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toLocal8Bit());
}

void TestSecretStoreNoBus::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
    prefs::store().setString(QStringLiteral("bx_backend"), QStringLiteral("http://127.0.0.1:7000"));
}

void TestSecretStoreNoBus::cleanup()
{
    prefs::install(nullptr);
    m_dir.reset();
}

QByteArray TestSecretStoreNoBus::iniBytes() const
{
    prefs::flushBlocking(); // the preferences' writer first
    QFile f(m_dir->filePath(QStringLiteral("prefs.ini")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestSecretStoreNoBus::storeReportsUnavailable()
{
    auto store = TokenVault::systemStore(QStringLiteral("Brindlet test"));
    const auto w = waitTask(store->write(kKey, kToken.toUtf8()));
    QCOMPARE(w.status, SecretStatus::Unavailable);
    QVERIFY(!w.error.contains(kToken));
    QCOMPARE(waitTask(store->read(kKey)).status, SecretStatus::Unavailable);
    QCOMPARE(waitTask(store->remove(kKey)).status, SecretStatus::Unavailable);
}

void TestSecretStoreNoBus::tokenKeptInMemoryOnly()
{
    {
        TokenVault vault(TokenVault::systemStore(QStringLiteral("Brindlet test")));
        QCOMPARE(waitTask(vault.load()), std::nullopt);
        waitTask(vault.save(kToken));
        QVERIFY(vault.memoryOnly());
        QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    }
    const QByteArray ini = iniBytes();
    QVERIFY(ini.contains("127.0.0.1")); // the file is there and written
    QVERIFY(!ini.contains(kToken.toUtf8()));
    QVERIFY(!ini.contains("bx_token"));

    // The next run begins signed out.
    TokenVault next(TokenVault::systemStore(QStringLiteral("Brindlet test")));
    QCOMPARE(waitTask(next.load()), std::nullopt);
}

QTEST_GUILESS_MAIN(TestSecretStoreNoBus)
#include "tst_secret_store_nobus.moc"
