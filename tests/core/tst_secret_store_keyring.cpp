// The system's protected store against a real Secret Service: gnome-keyring-daemon on a private
// D-Bus session (dbus-run-session), unlocked with a known password, in a temporary home. Skipped,
// saying why, where that cannot be started.

#include "core/prefs.h"
#include "core/state/token_vault.h"
#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "run_task.h"
#include "waits.h"
#include <qcorotask.h>

using platform::SecretStatus;

namespace {

const QByteArray kPassword = "keyring-test-password";
const QString kService = QStringLiteral("Brindlet keyring test");
const QString kKey = QStringLiteral("bx_token");
const QString kToken = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJrZXlyaW5nIn0.c2lnLXJlYWw");

// Runs in the private session: starts the keyring daemon, waits until it owns the Secret Service
// name (so the bus never starts a second, locked one on demand), says "ready <address>", and
// keeps the session up until its standard input closes.
const char *kSessionScript = R"sh(
printf '%s' "$BX_KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$BX_KEYRING_LOG" 2>&1 &
daemon=$!
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1))
  if [ "$i" -gt 400 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "fail gnome-keyring-daemon did not take the Secret Service name"
    kill "$daemon" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
echo "ready $DBUS_SESSION_BUS_ADDRESS"
read -r _ignored
kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null
exit 0
)sh";

} // namespace

class TestSecretStoreKeyring : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void missingKeyIsNotFound();
    void vaultKeepsTokenOutOfPreferences();
    void servicesAreSeparate();
    void lockedKeyringKeepsTokenForThisRunOnly(); // last: the keyring stays locked

private:
    // Starts the private service; gives why it could not, or nothing.
    QString startService();
    bool tokenInAnyFile(const QString &token) const;
    QTemporaryDir m_root;
    QProcess m_session;
    QString m_skip; // why the real service could not be started
    std::unique_ptr<QTemporaryDir> m_prefsDir;
};

QString TestSecretStoreKeyring::startService()
{
#ifndef Q_OS_LINUX
    return QStringLiteral("the Secret Service exists on Linux only");
#endif
    if (!m_root.isValid())
        return QStringLiteral("no temporary folder");
    for (const char *program : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send", "sh"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            return QStringLiteral("%1 is not installed (packages dbus, dbus-x11, gnome-keyring)")
                .arg(QString::fromLatin1(program));
        }
    }

    // A home of its own: the keyring files land here, not in the user's.
    QDir root(m_root.path());
    for (const char *sub : {"home", "run", "data", "config", "cache"}) {
        if (!root.mkpath(QString::fromLatin1(sub)))
            return QStringLiteral("cannot make a temporary home");
    }
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const auto setDir = [&](const char *var, const char *sub) {
        qputenv(var, root.filePath(QString::fromLatin1(sub)).toLocal8Bit());
    };
    setDir("HOME", "home");
    setDir("XDG_RUNTIME_DIR", "run");
    setDir("XDG_DATA_HOME", "data");
    setDir("XDG_CONFIG_HOME", "config");
    setDir("XDG_CACHE_HOME", "cache");
    // QtKeychain picks KWallet on a KDE desktop; this test wants the Secret Service.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("DISPLAY");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BX_KEYRING_PASSWORD"), QString::fromLatin1(kPassword));
    env.insert(QStringLiteral("BX_KEYRING_LOG"), root.filePath(QStringLiteral("keyring.log")));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_session.setProcessEnvironment(env);
    m_session.setProcessChannelMode(QProcess::SeparateChannels);
    m_session.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("sh"),
                                                         QStringLiteral("-c"), QString::fromLatin1(kSessionScript)});
    if (!m_session.waitForStarted(waits::kLimitMs)) {
        return QStringLiteral("dbus-run-session could not be started: ") + m_session.errorString();
    }
    if (!waits::until([&] { return m_session.canReadLine() || m_session.state() == QProcess::NotRunning; })) {
        return QStringLiteral("a private Secret Service did not answer within 30 s");
    }
    const QString line = QString::fromLocal8Bit(m_session.readLine()).trimmed();
    if (!line.startsWith(QLatin1String("ready "))) {
        QFile log(root.filePath(QStringLiteral("keyring.log")));
        const QString logText = log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()).trimmed()
                                                              : QString();
        QString reason = QStringLiteral("a private Secret Service could not be started (%1; %2; %3)")
                             .arg(line.isEmpty() ? QStringLiteral("no answer") : line,
                                  QString::fromLocal8Bit(m_session.readAllStandardError()).trimmed(), logText);
        return reason.replace(QLatin1Char('\n'), QStringLiteral("; "));
    }
    // Before anything in this process opens the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", line.mid(6).toLocal8Bit());
    if (!QDBusConnection::sessionBus().isConnected()
        || !QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")))
        return QStringLiteral("the private session bus does not offer the Secret Service");
    return {};
}

void TestSecretStoreKeyring::initTestCase()
{
    m_skip = startService();
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
}

void TestSecretStoreKeyring::cleanupTestCase()
{
    if (m_session.state() == QProcess::NotRunning)
        return;
    m_session.closeWriteChannel(); // the script stops the daemon and ends the session
    if (!m_session.waitForFinished(waits::kLimitMs)) {
        m_session.kill();
        m_session.waitForFinished(5000);
    }
}

void TestSecretStoreKeyring::init()
{
    m_prefsDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_prefsDir->isValid());
    prefs::install(std::make_unique<IniPrefs>(m_prefsDir->filePath(QStringLiteral("prefs.ini"))));
    prefs::store().setString(QStringLiteral("bx_username"), QStringLiteral("bob"));
}

void TestSecretStoreKeyring::cleanup()
{
    if (m_skip.isEmpty()) {
        auto store = TokenVault::systemStore(kService);
        waitTask(store->remove(kKey));
    }
    prefs::install(nullptr);
    m_prefsDir.reset();
}

bool TestSecretStoreKeyring::tokenInAnyFile(const QString &token) const
{
    prefs::flushBlocking(); // what the preferences' writer has yet to write counts too
    for (const QString &dir : {m_root.path(), m_prefsDir->path()}) {
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(token.toUtf8()))
                return true;
        }
    }
    return false;
}

void TestSecretStoreKeyring::roundTrip_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::newRow("token") << kToken.toUtf8();
    QTest::newRow("non-ASCII text") << QStringLiteral("جلسة-токен-✓").toUtf8();
    QTest::newRow("bytes") << QByteArray("\x00\x01\xff\xfe binary\n", 12);
}

void TestSecretStoreKeyring::roundTrip()
{
    QFETCH(QByteArray, secret);
    auto store = TokenVault::systemStore(kService);
    auto w = waitTask(store->write(kKey, secret));
    QVERIFY2(w.ok(), qPrintable(w.error));
    // A store of its own (a next run) reads it back.
    auto again = TokenVault::systemStore(kService);
    auto r = waitTask(again->read(kKey));
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.value, secret);

    // Overwritten, then removed.
    w = waitTask(store->write(kKey, "replaced"));
    QVERIFY2(w.ok(), qPrintable(w.error));
    QCOMPARE(waitTask(again->read(kKey)).value, QByteArray("replaced"));
    auto d = waitTask(store->remove(kKey));
    QVERIFY2(d.ok(), qPrintable(d.error));
    QCOMPARE(waitTask(again->read(kKey)).status, SecretStatus::NotFound);
    QVERIFY(waitTask(store->remove(kKey)).ok()); // nothing left to remove
}

void TestSecretStoreKeyring::missingKeyIsNotFound()
{
    auto store = TokenVault::systemStore(kService);
    const auto r = waitTask(store->read(QStringLiteral("never_written")));
    QCOMPARE(r.status, SecretStatus::NotFound);
}

void TestSecretStoreKeyring::vaultKeepsTokenOutOfPreferences()
{
    {
        TokenVault vault(TokenVault::systemStore(kService));
        QCOMPARE(waitTask(vault.load()), std::nullopt);
        waitTask(vault.save(kToken));
        QVERIFY2(!vault.memoryOnly(), qPrintable(vault.lastError()));
    }
    // Neither the preferences nor the keyring's own files hold it in the clear.
    prefs::flushBlocking();
    QFile ini(m_prefsDir->filePath(QStringLiteral("prefs.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    QVERIFY(text.contains("bob"));
    QVERIFY(!text.contains("bx_token"));
    QVERIFY(!tokenInAnyFile(kToken));

    TokenVault next(TokenVault::systemStore(kService));
    QCOMPARE(waitTask(next.load()), std::optional<QString>(kToken));
    QVERIFY(waitTask(next.clear()));
    TokenVault third(TokenVault::systemStore(kService));
    QCOMPARE(waitTask(third.load()), std::nullopt);
}

void TestSecretStoreKeyring::servicesAreSeparate()
{
    auto mine = TokenVault::systemStore(kService);
    auto other = TokenVault::systemStore(kService + QStringLiteral(" (other)"));
    QVERIFY(waitTask(mine->write(kKey, "mine")).ok());
    QCOMPARE(waitTask(other->read(kKey)).status, SecretStatus::NotFound);
    QVERIFY(waitTask(other->remove(kKey)).ok());
    QCOMPARE(waitTask(mine->read(kKey)).value, QByteArray("mine"));
}

// A locked keyring (the user's session locked it, no prompt can be shown): the stored token cannot
// be read back, so there is none; a new one is kept for this run only, still not in the clear.
void TestSecretStoreKeyring::lockedKeyringKeepsTokenForThisRunOnly()
{
    {
        TokenVault vault(TokenVault::systemStore(kService));
        waitTask(vault.save(QStringLiteral("before-the-lock-token")));
        QVERIFY(!vault.memoryOnly());
    }
    QDBusMessage alias = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                        QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage aliasReply = QDBusConnection::sessionBus().call(alias);
    QCOMPARE(aliasReply.type(), QDBusMessage::ReplyMessage);
    const QDBusObjectPath collection = aliasReply.arguments().value(0).value<QDBusObjectPath>();
    QVERIFY(collection.path().startsWith(QLatin1String("/org/freedesktop/secrets/collection/")));
    QDBusMessage lock = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{collection});
    QCOMPARE(QDBusConnection::sessionBus().call(lock).type(), QDBusMessage::ReplyMessage);

    TokenVault vault(TokenVault::systemStore(kService));
    QCOMPARE(waitTask(vault.load()), std::nullopt);
    waitTask(vault.save(kToken));
    QVERIFY(vault.memoryOnly());
    QCOMPARE(waitTask(vault.load()), std::optional<QString>(kToken));
    prefs::flushBlocking();
    QFile ini(m_prefsDir->filePath(QStringLiteral("prefs.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(!ini.readAll().contains("bx_token"));
    QVERIFY(!tokenInAnyFile(kToken));
}

QTEST_GUILESS_MAIN(TestSecretStoreKeyring)
#include "tst_secret_store_keyring.moc"
