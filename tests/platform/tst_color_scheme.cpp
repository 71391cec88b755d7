// The desktop's light/dark preference: the value readers, and the Linux watcher against a stand-in
// for the desktop portal on a private session bus of its own.
#include "platform/color_scheme.h"
#include "waits.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

// Registers ColorScheme with Qt's meta-type system so it can serve as a QTest data column, be
// fetched with QFETCH, and be read back from a QSignalSpy argument with
// value<platform::ColorScheme>().
Q_DECLARE_METATYPE(platform::ColorScheme)

namespace {

// The fake portal registers its object and well-known name under these, and emitChange sends
// SettingChanged from this path and interface.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The Settings interface of the desktop portal, as far as the watcher uses it.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Value the fake returns for the color-scheme key; by the portalValues table, the default of 1
    // reads as Dark.
    uint value = 1;
    bool hasReadOne = true; // portals before version 2 know only Read
    // Counts calls to ReadOne and Read alike, refused ones included; readsThePortal expects one
    // call when ReadOne works and two when the watcher has to fall back to Read.
    int reads = 0;

public Q_SLOTS:
    // Returns the bare uint in one variant. After sendErrorReply, QtDBus sends the error as the
    // reply, so the empty value returned next is not what the caller receives.
    QDBusVariant ReadOne(const QString &ns, const QString &key)
    {
        ++reads;
        if (!hasReadOne) {
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
            return {};
        }
        // known has already sent the NotFound error for any other namespace or key.
        if (!known(ns, key))
            return {};
        return QDBusVariant(QVariant::fromValue(value));
    }

    // Still exported when hasReadOne is false, so an old portal answers here. It counts and checks
    // the key the same way ReadOne does.
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        ++reads;
        if (!known(ns, key))
            return {};
        // The old call wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
    }

private:
    // Accepts only color-scheme in the appearance namespace. For any other pair it sends the
    // portal's NotFound error as the reply before returning false.
    bool known(const QString &ns, const QString &key)
    {
        if (ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return true;
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                       QStringLiteral("Requested setting not found"));
        return false;
    }
};

// Pid of the dbus-daemon started in main, kept as text. It is empty when the daemon could not be
// started or its output could not be read, and then initTestCase, cleanup and every bus case do
// nothing or skip.
std::string g_busPid;

} // namespace

class TestThemeDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void portalValues_data();
    void portalValues();
    void windowsValues_data();
    void windowsValues();

    void withoutAPortalTheSchemeStaysUnknown();
    void readsThePortal_data();
    void readsThePortal();
    void followsTheDesktopsChanges();

private:
    bool startPortal(FakePortal *portal);
    void emitChange(const QString &ns, const QString &key, uint value);

    // Starts as an unconnected connection named "none". initTestCase replaces it with a separately
    // named connection to the private bus, so the fake portal is served from a connection of its
    // own, apart from QDBusConnection::sessionBus().
    QDBusConnection m_portalBus{QStringLiteral("none")};
};

void TestThemeDesktop::initTestCase()
{
    if (g_busPid.empty())
        return; // the bus cases skip themselves
    // sessionBus() reads the DBUS_SESSION_BUS_ADDRESS that main set, so this checks that the
    // private daemon is reachable.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    m_portalBus = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                QStringLiteral("fake-portal"));
    QVERIFY(m_portalBus.isConnected());
}

// The do/while(false) wrapper makes the macro a single statement. QSKIP returns from the calling
// test function.
#define REQUIRE_BUS()                                                                                                  \
    do {                                                                                                               \
        if (g_busPid.empty())                                                                                          \
            QSKIP("dbus-daemon could not be started");                                                                 \
    } while (false)

void TestThemeDesktop::cleanup()
{
    if (g_busPid.empty())
        return;
    // Removes the fake after each case, so the next case, and withoutAPortalTheSchemeStaysUnknown
    // in particular, finds no portal service on the bus.
    m_portalBus.unregisterObject(kPath);
    m_portalBus.unregisterService(kService);
}

void TestThemeDesktop::portalValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<platform::ColorScheme>("expected");
    using S = platform::ColorScheme;
    // Only 1 and 2 map to a scheme. 0 and any higher number, such as 3, give Unknown.
    QTest::newRow("no preference") << QVariant::fromValue(0u) << S::Unknown;
    QTest::newRow("prefer dark") << QVariant::fromValue(1u) << S::Dark;
    QTest::newRow("prefer light") << QVariant::fromValue(2u) << S::Light;
    QTest::newRow("future value") << QVariant::fromValue(3u) << S::Unknown;
    // A value wrapped once or twice in QDBusVariant gives the same result as the bare number.
    // These are the shapes that ReadOne and Read send.
    QTest::newRow("in a variant") << QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u))) << S::Dark;
    QTest::newRow("in two variants") << QVariant::fromValue(
        QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(2u)))))
                                     << S::Light;
    // The text "1" is not taken as a number, and neither is an invalid QVariant.
    QTest::newRow("text") << QVariant(QStringLiteral("1")) << S::Unknown;
    QTest::newRow("nothing") << QVariant() << S::Unknown;
}

void TestThemeDesktop::portalValues()
{
    QFETCH(QVariant, value);
    QFETCH(platform::ColorScheme, expected);
    QCOMPARE(platform::colorSchemeFromPortal(value), expected);
}

void TestThemeDesktop::windowsValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<platform::ColorScheme>("expected");
    using S = platform::ColorScheme;
    // 0 gives Dark and 1 gives Light. Any other number, a missing value or text gives Unknown.
    QTest::newRow("dark apps") << QVariant(0) << S::Dark;
    QTest::newRow("light apps") << QVariant(1) << S::Light;
    QTest::newRow("missing") << QVariant() << S::Unknown;
    QTest::newRow("other number") << QVariant(7) << S::Unknown;
    QTest::newRow("not a number") << QVariant(QStringLiteral("yes")) << S::Unknown;
}

void TestThemeDesktop::windowsValues()
{
    QFETCH(QVariant, value);
    QFETCH(platform::ColorScheme, expected);
    QCOMPARE(platform::colorSchemeFromAppsUseLightTheme(value), expected);
}

// Exports every public slot of the fake at kPath before claiming the well-known name, so the
// object is in place by the time the name appears. Returns false if either step fails.
bool TestThemeDesktop::startPortal(FakePortal *portal)
{
    return m_portalBus.registerObject(kPath, portal, QDBusConnection::ExportAllSlots)
           && m_portalBus.registerService(kService);
}

// Broadcasts SettingChanged from the fake's connection, with no destination. The value is wrapped
// in a QDBusVariant so that it goes out as a D-Bus variant, as the portal's signal carries it.
void TestThemeDesktop::emitChange(const QString &ns, const QString &key, uint value)
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    signal << ns << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    QVERIFY(m_portalBus.send(signal));
}

// With no portal on the bus, the watcher still settles, at Unknown, and emits nothing.
void TestThemeDesktop::withoutAPortalTheSchemeStaysUnknown()
{
    REQUIRE_BUS();
    platform::ColorSchemeWatcher watcher;
    QSignalSpy changed(&watcher, &platform::ColorSchemeWatcher::schemeChanged);
    QVERIFY(waits::until([&] { return watcher.isSettled(); }));
    QCOMPARE(watcher.scheme(), platform::ColorScheme::Unknown);
    QCOMPARE(changed.count(), 0);
}

void TestThemeDesktop::readsThePortal_data()
{
    QTest::addColumn<bool>("hasReadOne");
    QTest::addColumn<uint>("value");
    QTest::addColumn<platform::ColorScheme>("expected");
    QTest::newRow("ReadOne dark") << true << 1u << platform::ColorScheme::Dark;
    QTest::newRow("ReadOne light") << true << 2u << platform::ColorScheme::Light;
    QTest::newRow("ReadOne no preference") << true << 0u << platform::ColorScheme::Unknown;
    QTest::newRow("old portal, Read dark") << false << 1u << platform::ColorScheme::Dark;
    QTest::newRow("old portal, Read light") << false << 2u << platform::ColorScheme::Light;
}

void TestThemeDesktop::readsThePortal()
{
    REQUIRE_BUS();
    QFETCH(bool, hasReadOne);
    QFETCH(uint, value);
    QFETCH(platform::ColorScheme, expected);
    FakePortal portal;
    portal.hasReadOne = hasReadOne;
    portal.value = value;
    QVERIFY(startPortal(&portal));

    platform::ColorSchemeWatcher watcher;
    QVERIFY(!watcher.isSettled()); // the answer comes later: nothing waits for the bus here
    QVERIFY(waits::until([&] { return watcher.isSettled(); }));
    QCOMPARE(watcher.scheme(), expected);
    // With hasReadOne true, ReadOne answers and there is one call. Otherwise ReadOne fails with
    // UnknownMethod and Read follows, for two calls.
    QCOMPARE(portal.reads, hasReadOne ? 1 : 2);
}

void TestThemeDesktop::followsTheDesktopsChanges()
{
    REQUIRE_BUS();
    FakePortal portal;
    portal.value = 2;
    QVERIFY(startPortal(&portal));
    platform::ColorSchemeWatcher watcher;
    QSignalSpy changed(&watcher, &platform::ColorSchemeWatcher::schemeChanged);
    QVERIFY(waits::until([&] { return watcher.isSettled(); }));
    QCOMPARE(watcher.scheme(), platform::ColorScheme::Light);
    // The first reading counts as a change: one emission with Light.
    QCOMPARE(changed.count(), 1);

    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
    // The watcher handles the signal asynchronously, so this waits for the second emission.
    QVERIFY(waits::until([&] { return changed.count() == 2; }));
    QCOMPARE(changed.last().at(0).value<platform::ColorScheme>(), platform::ColorScheme::Dark);
    QCOMPARE(watcher.scheme(), platform::ColorScheme::Dark);

    // Other settings of the portal change nothing; the same value again is no change.
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 2);
    // Same key, but in another namespace.
    emitChange(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2);
    // 1 is the current value already, so no emission is expected.
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
    emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 0);
    // The signals come from one connection and arrive in order. The third emission, caused by the
    // 0, therefore means the three signals before it were handled without emitting, and the count
    // check that follows confirms nothing more came.
    QVERIFY(waits::until([&] { return changed.count() == 3; }));
    QCOMPARE(watcher.scheme(), platform::ColorScheme::Unknown);
    QCOMPARE(changed.count(), 3);
}

// The watcher must see a bus of the test's own, so the bus starts before Qt reads the address.
int main(int argc, char *argv[])
{
    // The daemon forks and prints its address, then its pid, one per line, into the pipe; its
    // stderr is discarded. If popen or either read fails, the environment is left as it was and
    // g_busPid stays empty.
    if (FILE *bus = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r")) {
        char address[1024] = {};
        char pid[64] = {};
        if (fgets(address, sizeof address, bus) && fgets(pid, sizeof pid, bus)) {
            std::string a(address), p(pid);
            // Strips the trailing line ending, so the address can be used and the pid parsed.
            while (!a.empty() && (a.back() == '\n' || a.back() == '\r'))
                a.pop_back();
            while (!p.empty() && (p.back() == '\n' || p.back() == '\r'))
                p.pop_back();
            // The final argument of 1 overwrites any address inherited from the user's own
            // session.
            setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
            g_busPid = p;
        }
        // The daemon has forked into the background, so it keeps running after the pipe is closed.
        pclose(bus);
    }
    int status = 0;
    {
        // The inner scope destroys the application and the test object, along with their bus
        // connections, before the daemon is stopped.
        QCoreApplication app(argc, argv);
        TestThemeDesktop test;
        status = QTest::qExec(&test, argc, argv);
    }
    // Stops the daemon this main started, with SIGTERM.
    if (!g_busPid.empty())
        ::kill(static_cast<pid_t>(std::stol(g_busPid)), SIGTERM);
    return status;
}

#include "tst_color_scheme.moc"
