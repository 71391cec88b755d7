// The update banner on its own: when it shows, what a tap does, and pictures of it in the four
// looks (tests/screenshots/ in the build folder), where a misplaced or clipped part shows.

#include "kit_fixture.h"

#include "chat/chat_prompts.h"
#include "core/api_session.h"
#include "core/i18n/strings.h"
#include "fake_server.h"
#include "run_task.h"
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

const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kLatest = QByteArrayLiteral("/api/client/latest?platform=linux");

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

class Answers : public ChatPrompts {
public:
    bool agree = false;
    int asked = 0;
    QCoro::Task<bool> confirm(QString, QString) override
    {
        ++asked;
        co_return agree;
    }
    QCoro::Task<std::optional<QString>> askPassword(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<QStringList> pickFiles(QString, QString, QStringList) override { co_return {}; }
};

} // namespace

class TestUpdateBanner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void shownOnlyForANewerOffer_data();
    void shownOnlyForANewerOffer();
    void noServerAddressAsksNothing();
    void openWithoutProofUsesTheSystem_data();
    void openWithoutProofUsesTheSystem();
    void failedInstallLeavesBannerShown();
    void dismiss();
    void picture_data();
    void picture();

private:
    UpdateBanner::Services services();
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
    NoLauncher m_launcher;
    Answers m_answers;
    QStringList m_opened;
    QTemporaryDir m_temp;
};

void TestUpdateBanner::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl());
    m_launcher = NoLauncher();
    m_answers = Answers();
    m_opened.clear();
}

void TestUpdateBanner::cleanup()
{
    m_session.reset();
    m_server.reset();
    L10nX::setLanguage(QStringLiteral("en"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    theme::apply(theme::buildLightTheme());
}

UpdateBanner::Services TestUpdateBanner::services()
{
    UpdateBanner::Services s;
    s.session = m_session.get();
    s.prompts = &m_answers;
    s.launcher = &m_launcher;
    s.openAddress = [this](const QString &address) {
        m_opened << address;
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
    QTest::newRow("same with zeros") << 200 << QByteArray(R"({"available":true,"version":"1.4.0"})") << QString();
    QTest::newRow("404") << 404 << QByteArray("{}") << QString();
    QTest::newRow("not json") << 200 << QByteArray("nope") << QString();
}

void TestUpdateBanner::shownOnlyForANewerOffer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, subtitle);
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(status, body, "application/json"));
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *banner = new UpdateBanner(services());
    layout->addWidget(banner);
    host.show();
    BX_TRY_COMPARE(m_server->requests(kGet, kLatest).size(), 1);
    if (!subtitle.isEmpty())
        BX_TRY_VERIFY(banner->isVisible());
    QTest::qWait(20);
    QCOMPARE(banner->isVisible(), !subtitle.isEmpty());
    QCOMPARE(banner->subtitle(), subtitle);
}

void TestUpdateBanner::noServerAddressAsksNothing()
{
    m_session->setAddress(QString());
    UpdateBanner banner(services());
    QTest::qWait(50);
    QVERIFY(!banner.offer());
    QCOMPARE(m_server->requestCount(), 0);
}

void TestUpdateBanner::openWithoutProofUsesTheSystem_data()
{
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<QString>("opened");
    QTest::newRow("path, no sig") << QByteArray(R"({"available":true,"version":"2.0","url":"/dl/a.msi",
        "sha256":"ab","key_id":"k","filename":"a.msi"})")
                                  << "/dl/a.msi";
    QTest::newRow("absolute") << QByteArray(R"({"available":true,"version":"2.0","url":"https://cdn.example/a"})")
                              << "https://cdn.example/a";
    QTest::newRow("userinfo trick: nothing opened")
        << QByteArray(R"({"available":true,"version":"2.0","url":"@evil.host/x"})") << QString();
}

void TestUpdateBanner::openWithoutProofUsesTheSystem()
{
    QFETCH(QByteArray, offer);
    QFETCH(QString, opened);
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(200, offer, "application/json"));
    UpdateBanner banner(services());
    BX_TRY_VERIFY(banner.offer());
    waitTask(banner.open());
    const QString expected = opened.startsWith(QLatin1Char('/')) ? m_server->baseUrl() + opened : opened;
    QCOMPARE(m_opened, expected.isEmpty() ? QStringList() : QStringList{expected});
    QCOMPARE(banner.isDismissed(), !opened.isEmpty());
    QVERIFY(!banner.isBusy());
    QCOMPARE(m_launcher.starts, 0);
}

void TestUpdateBanner::failedInstallLeavesBannerShown()
{
    const QByteArray offer = R"({"available":true,"version":"v2.0","url":"/dl/a.msi","sha256":"00","sig":"AAAA",
        "key_id":"k","filename":"a.msi"})";
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(200, offer, "application/json"));
    m_server->setDefault(kGet, "/dl/a.msi", FakeAnswer::raw(200, "package", "application/octet-stream"));
    UpdateBanner banner(services());
    BX_TRY_VERIFY(banner.offer());
    waitTask(banner.open());
    QCOMPARE(banner.status(), QStringLiteral("Verification failed: the downloaded file does not match what the "
                                             "server advertised. Not installing."));
    QVERIFY(!banner.isBusy());
    QVERIFY(!banner.isDismissed());
    QCOMPARE(m_launcher.starts, 0);
    QCOMPARE(m_launcher.quits, 0);
}

void TestUpdateBanner::dismiss()
{
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"9.0","url":"/x"})", "application/json"));
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *banner = new UpdateBanner(services());
    layout->addWidget(banner);
    host.show();
    BX_TRY_VERIFY(banner->isVisible());
    auto *close = banner->findChild<QToolButton *>(QStringLiteral("updateBannerDismiss"));
    QVERIFY(close);
    QCOMPARE(close->toolTip(), QStringLiteral("Dismiss"));
    QVERIFY(!close->accessibleName().isEmpty());
    QVERIFY(!banner->accessibleName().isEmpty());
    QVERIFY(banner->focusPolicy() & Qt::TabFocus);
    close->click();
    QVERIFY(!banner->isVisible());
    QVERIFY(banner->isDismissed());
}

void TestUpdateBanner::picture_data()
{
    addLookRows();
}

void TestUpdateBanner::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    L10nX::setLanguage(language);
    QApplication::setLayoutDirection(language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"v1.5.2","url":"/d/a.msi"})",
                                      "application/json"));
    QWidget host;
    host.setAutoFillBackground(true);
    host.resize(560, 200);
    auto *layout = new QVBoxLayout(&host);
    auto *shown = new UpdateBanner(services());
    layout->addWidget(shown);
    // A second one with a status line and the spinner.
    m_server->enqueue(kGet, kLatest,
                      FakeAnswer::raw(200, R"({"available":true,"version":"v1.5.2","url":"/d/a.msi",
                          "sha256":"00","sig":"AAAA","key_id":"k","filename":"a.msi"})",
                                      "application/json"));
    m_server->setDefault(kGet, "/d/a.msi", FakeAnswer::raw(200, "p", "application/octet-stream").delayed(3000));
    auto *busy = new UpdateBanner(services());
    layout->addWidget(busy);
    layout->addStretch();
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    BX_TRY_VERIFY(shown->isVisible() && busy->isVisible());
    async::spawn(busy->open());
    BX_TRY_VERIFY(busy->isBusy());
    QTest::qWait(60);
    const QImage shot = host.grab().toImage();
    const QString name = QStringLiteral("update_banner_%1_%2.png")
                             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(shot.save(screenshotPath(name)));
    QCOMPARE(shown->subtitle(), QStringLiteral("v1.5.2"));
    QCOMPARE(busy->subtitle(), QString::fromUtf8("Downloading v1.5.2…"));
}

QTEST_MAIN(TestUpdateBanner)
#include "tst_update_banner.moc"
