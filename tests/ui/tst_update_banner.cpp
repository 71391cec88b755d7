// The update banner over its updater: when it shows, what its close button does, and pictures of
// it in the four looks (tests/screenshots/ in the build folder), where a misplaced or clipped part
// shows. What a tap does is the updater's, tested in tests/services.

#include "kit_fixture.h"

#include "core/api_session.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "fake_server.h"
#include "services/updater.h"
#include "ui/chat/update_banner.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The method and path of the updater's version check; every test queues its answer under these.
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kLatest = QByteArrayLiteral("/api/client/latest?platform=linux");

// A launcher that starts and quits nothing and only counts the calls; start returns nullopt.
class NoLauncher : public InstallerLauncher {
public:
    int starts = 0;
    int quits = 0;
    std::optional<QString> start(const QString &) override
    {
        ++starts;
        return std::nullopt;
    }
    void quit() override { ++quits; }
};

} // namespace

class TestUpdateBanner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void shownOnlyForANewerOffer_data();
    void shownOnlyForANewerOffer();
    void dismiss();
    void tapHandsTheOfferOn_data();
    void tapHandsTheOfferOn();
    void picture_data();
    void picture();

private:
    Updater::Services services();
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
    NoLauncher m_launcher;
    // Addresses the updater asked to open, recorded by the openAddress in services().
    QStringList m_opened;
    QTemporaryDir m_temp;
};

void TestUpdateBanner::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl());
    // Assigning a fresh NoLauncher zeroes both counters in place, because services() hands out
    // this member's address.
    m_launcher = NoLauncher();
    m_opened.clear();
}

void TestUpdateBanner::cleanup()
{
    // Drops the session before the server it was addressed to.
    m_session.reset();
    m_server.reset();
    // Restores English, left-to-right and the light theme that picture() changes, so the next test
    // starts from the same look.
    L10nX::setLanguage(QStringLiteral("en"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    theme::apply(theme::buildLightTheme());
}

// Wiring shared by every Updater in these tests: the fake server's session, the counting launcher,
// an openAddress that records instead of opening, installed version 1.4, a 10 ms quit delay and a
// temporary folder.
Updater::Services TestUpdateBanner::services()
{
    Updater::Services s;
    s.session = m_session.get();
    s.launcher = &m_launcher;
    s.openAddress = [this](const QString &address) {
        m_opened << address;
        // Reports success, so the updater goes on as if the address had been opened.
        return true;
    };
    s.installedVersion = QStringLiteral("1.4");
    s.quitDelayMs = 10;
    s.tempRoot = m_temp.path();
    return s;
}

void TestUpdateBanner::shownOnlyForANewerOffer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("subtitle"); // empty: no banner
    QTest::newRow("newer") << 200 << QByteArray(R"({"available":true,"version":"v1.5","url":"/d/a.msi"})") << "v1.5";
    // 1.4.0 against the installed 1.4: the row expects trailing zeros to compare equal, so no
    // banner shows.
    QTest::newRow("same with zeros") << 200 << QByteArray(R"({"available":true,"version":"1.4.0"})") << QString();
    // A 404 and a body that is not JSON both leave the banner hidden with an empty subtitle.
    QTest::newRow("404") << 404 << QByteArray("{}") << QString();
    QTest::newRow("not json") << 200 << QByteArray("nope") << QString();
}

void TestUpdateBanner::shownOnlyForANewerOffer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, subtitle);
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(status, body, "application/json"));
    Updater updater(services());
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *banner = new UpdateBanner(&updater);
    layout->addWidget(banner);
    host.show();
    // The check reaches the server without any call from the test, once the updater and banner
    // exist.
    BX_TRY_COMPARE(m_server->requests(kGet, kLatest).size(), 1);
    // A newer offer may show the banner as soon as its answer is read, so that is awaited first.
    if (!subtitle.isEmpty())
        BX_TRY_VERIFY(banner->isVisible());
    // The answer has reached the updater: a banner it would show is shown by the sync's end.
    BX_TRY_VERIFY(m_server->requests(kGet, kLatest).at(0).answered());
    QVERIFY(m_server->sync(m_session->network()));
    // The banner is visible exactly when a subtitle is expected, and that subtitle is the version
    // as the server wrote it, "v" kept.
    QCOMPARE(banner->isVisible(), !subtitle.isEmpty());
    QCOMPARE(banner->subtitle(), subtitle);
}

void TestUpdateBanner::dismiss()
{
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"9.0","url":"/x"})", "application/json"));
    Updater updater(services());
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *banner = new UpdateBanner(&updater);
    layout->addWidget(banner);
    host.show();
    BX_TRY_VERIFY(banner->isVisible());
    // Found by object name, so renaming the button breaks this test.
    auto *close = banner->findChild<QToolButton *>(QStringLiteral("updateBannerDismiss"));
    QVERIFY(close);
    QCOMPARE(close->toolTip(), QStringLiteral("Dismiss"));
    QVERIFY(!close->accessibleName().isEmpty());
    QVERIFY(!banner->accessibleName().isEmpty());
    // The TabFocus bit lets the keyboard reach the banner itself, which the Return and Space rows
    // of tapHandsTheOfferOn rely on.
    QVERIFY(banner->focusPolicy() & Qt::TabFocus);
    close->click();
    QVERIFY(!banner->isVisible());
    QVERIFY(updater.isDismissed());
}

void TestUpdateBanner::tapHandsTheOfferOn_data()
{
    QTest::addColumn<int>("key"); // 0: a click
    QTest::newRow("click") << 0;
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

// The banner only forwards the tap: the updater opens an offer without proof with the system,
// and the banner follows it out of sight.
void TestUpdateBanner::tapHandsTheOfferOn()
{
    QFETCH(int, key);
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"9.0","url":"/d/x.msi"})",
                                      "application/json"));
    Updater updater(services());
    QWidget host;
    host.resize(560, 120);
    auto *layout = new QVBoxLayout(&host);
    auto *banner = new UpdateBanner(&updater);
    layout->addWidget(banner);
    host.show();
    // Mouse and key events need the window on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    BX_TRY_VERIFY(banner->isVisible());
    if (key == 0) {
        QTest::mouseClick(banner, Qt::LeftButton);
    } else {
        // Keys go to the focused widget, so focus is set before Return or Space is sent.
        banner->setFocus();
        QTest::keyClick(banner, Qt::Key(key));
    }
    // The offer's relative url is joined to the server's base address before it reaches
    // openAddress, so /d/x.msi becomes baseUrl plus /d/x.msi.
    BX_TRY_COMPARE(m_opened, QStringList{m_server->baseUrl() + QStringLiteral("/d/x.msi")});
    BX_TRY_VERIFY(!banner->isVisible());
    QVERIFY(updater.isDismissed());
    // The offer carries no checksum or signature fields, and the installer launcher is never
    // started.
    QCOMPARE(m_launcher.starts, 0);
}

void TestUpdateBanner::picture_data()
{
    // Adds the dark and language columns that picture() fetches.
    addLookRows();
}

void TestUpdateBanner::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    L10nX::setLanguage(language);
    // Only "ar" turns the layout right-to-left.
    QApplication::setLayoutDirection(language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"v1.5.2","url":"/d/a.msi"})",
                                      "application/json"));
    // Each updater sends its own check, so one answer is queued for each. The second one adds
    // sha256, sig, key_id and filename fields.
    Updater shownUpdater(services());
    QWidget host;
    host.setAutoFillBackground(true);
    host.resize(560, 200);
    auto *layout = new QVBoxLayout(&host);
    auto *shown = new UpdateBanner(&shownUpdater);
    layout->addWidget(shown);
    // A second one with a status line and the spinner.
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"v1.5.2","url":"/d/a.msi",
                          "sha256":"00","sig":"AAAA","key_id":"k","filename":"a.msi"})",
                                      "application/json"));
    // The file's answer is held back three seconds, keeping busyUpdater busy while the picture is
    // taken.
    m_server->setDefault(kGet, "/d/a.msi", FakeAnswer::raw(200, "p", "application/octet-stream").delayed(3000));
    Updater busyUpdater(services());
    auto *busy = new UpdateBanner(&busyUpdater);
    layout->addWidget(busy);
    layout->addStretch();
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    BX_TRY_VERIFY(shown->isVisible() && busy->isVisible());
    // Spawning the open() task starts it without waiting for its end, so the busy state can be
    // photographed.
    async::spawn(busyUpdater.open());
    BX_TRY_VERIFY(busy->isVisible() && busyUpdater.isBusy());
    // A short wait lets the spinner and status line paint before the grab.
    QTest::qWait(60);
    const QImage shot = host.grab().toImage();
    const QString name = QStringLiteral("update_banner_%1_%2.png")
                             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(shot.save(screenshotPath(name)));
    QCOMPARE(shown->subtitle(), QStringLiteral("v1.5.2"));
    // While downloading, the subtitle becomes a status line naming the version.
    QCOMPARE(busy->subtitle(), QString::fromUtf8("Downloading v1.5.2…"));
}

QTEST_MAIN(TestUpdateBanner)
#include "tst_update_banner.moc"
