// The update offer in the assembled client: the signed-in chat view asks the server once, without
// the token, and shows a newer version in its banner until the user dismisses it; an offer that
// is not newer, or a failed check, shows nothing. Judged by what is on screen and what the server
// received.

#include "e2e_fixture.h"

#include "ui/chat/update_banner.h"

#include <QToolButton>

namespace {

const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kLatest = QByteArrayLiteral("/api/client/latest?platform=linux");

} // namespace

class TestUpdateOffer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void shownUntilDismissed();
    void nothingShownWithoutANewerVersion_data();
    void nothingShownWithoutANewerVersion();

private:
    UpdateBanner *banner() const;
    std::unique_ptr<Client> c;
};

void TestUpdateOffer::init()
{
    c = std::make_unique<Client>();
}

void TestUpdateOffer::cleanup()
{
    c.reset();
}

UpdateBanner *TestUpdateOffer::banner() const
{
    return c->page() ? c->page()->bannerSlot()->findChild<UpdateBanner *>() : nullptr;
}

void TestUpdateOffer::shownUntilDismissed()
{
    c->storeSession();
    c->server.enqueue(kGet, kLatest,
                      FakeAnswer::json(200, Json{{"available", true}, {"version", "v99.1"}, {"url", "/dl/b.msi"}}));
    c->start();
    QVERIFY(banner());
    BX_TRY_VERIFY(banner()->isVisible());
    QCOMPARE(banner()->accessibleName(), QStringLiteral("Update available"));
    QCOMPARE(banner()->accessibleDescription(), QStringLiteral("v99.1"));
    const QList<FakeRequest> asked = c->server.requests(kGet, kLatest);
    QCOMPARE(asked.size(), 1);
    QVERIFY(!asked.at(0).hasHeader("Authorization"));

    auto *close = banner()->findChild<QToolButton *>(QStringLiteral("updateBannerDismiss"));
    QVERIFY(close && close->isVisible());
    QCOMPARE(close->toolTip(), QStringLiteral("Dismiss"));
    close->click();
    QVERIFY(!banner()->isVisible());
    // Away to another page and back: still dismissed, and not asked again in this sign-in.
    c->shell()->go(AppView::Settings);
    c->shell()->go(AppView::Chat);
    QVERIFY(c->page()->isVisible());
    QVERIFY(!banner()->isVisible());
    QCOMPARE(c->server.requests(kGet, kLatest).size(), 1);
}

void TestUpdateOffer::nothingShownWithoutANewerVersion_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("this version") << 200 << QByteArray(R"({"available":true,"version":")" BX_APP_VERSION R"("})");
    QTest::newRow("not available") << 200 << QByteArray(R"({"available":false,"version":"99.0"})");
    QTest::newRow("server error") << 500 << QByteArray(R"({"detail":"no"})");
}

void TestUpdateOffer::nothingShownWithoutANewerVersion()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    c->storeSession();
    c->server.enqueue(kGet, kLatest, FakeAnswer::raw(status, body, "application/json"));
    c->start();
    QVERIFY(banner());
    BX_TRY_COMPARE(c->server.requests(kGet, kLatest).size(), 1);
    QVERIFY(c->page()->isVisible());
    // Nothing tells that an answer led nowhere: the banner is given ample time to come, and
    // must not.
    QVERIFY(!waits::until([this] { return banner() && banner()->isVisible(); }, 300));
}

QTEST_MAIN(TestUpdateOffer)
#include "tst_update_offer.moc"
