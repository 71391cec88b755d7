// What the server says of itself, without a screen, against the fake server: the feature flags
// and then the mentor status, asked once, with empty and failed answers; the health, asked again
// on request but never twice at once, with its failures; and answers that come after the object
// is gone.

#include "chat/server_status.h"
#include "fake_server.h"
#include "run_task.h"
#include "signed_in.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(FakeAnswer)

namespace {

const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kFeatures = QByteArrayLiteral("/api/governance/my-features");
const QByteArray kMentor = QByteArrayLiteral("/api/mentor/status");
const QByteArray kHealth = QByteArrayLiteral("/health");

FakeHeaders jsonHeaders()
{
    return {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
}

} // namespace

class TestServerStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void flags_data();
    void flags();
    void mentorAskedAfterTheFeatures();
    void flagsAskedOnce();
    void health_data();
    void health();
    void oneHealthCheckAtATime();
    void answersAfterTheObjectWentAreDropped();

private:
    std::unique_ptr<SignedIn> m_account;
    FakeServer *m_server = nullptr;
};

void TestServerStatus::init()
{
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    m_server = m_account->server.get();
}

void TestServerStatus::cleanup()
{
    m_server = nullptr;
    m_account.reset();
}

void TestServerStatus::flags_data()
{
    QTest::addColumn<FakeAnswer>("features");
    QTest::addColumn<FakeAnswer>("mentor");
    QTest::addColumn<bool>("hasFeatures");
    QTest::addColumn<bool>("hasMentor");
    const Json strict = {{"sovereignty_mode", "strict"}};
    const Json ready = {{"ready", true}, {"model", "m"}};
    QTest::newRow("both") << FakeAnswer::json(200, strict) << FakeAnswer::json(200, ready) << true << true;
    QTest::newRow("features refused, mentor still asked")
        << FakeAnswer::json(403, strict) << FakeAnswer::json(200, ready) << false << true;
    QTest::newRow("features empty") << FakeAnswer::json(200, Json::object()) << FakeAnswer::json(200, ready) << false
                                    << true;
    QTest::newRow("mentor fails") << FakeAnswer::json(200, strict) << FakeAnswer::json(500, ready) << true << false;
    QTest::newRow("no connection") << FakeAnswer::dropped() << FakeAnswer::dropped() << false << false;
}

void TestServerStatus::flags()
{
    QFETCH(FakeAnswer, features);
    QFETCH(FakeAnswer, mentor);
    QFETCH(bool, hasFeatures);
    QFETCH(bool, hasMentor);
    m_server->setDefault(kGet, kFeatures, features);
    m_server->setDefault(kGet, kMentor, mentor);
    ServerStatus status(m_account->session.get());
    QSignalSpy changes(&status, &ServerStatus::flagsChanged);
    QVERIFY(!status.flagsLoaded());
    waitTask(status.loadFlags());
    QVERIFY(status.flagsLoaded());
    QCOMPARE(status.features().has_value(), hasFeatures);
    QCOMPARE(status.mentor().has_value(), hasMentor);
    if (hasFeatures)
        QCOMPARE(status.features()->value("sovereignty_mode", std::string()), std::string("strict"));
    if (hasMentor)
        QCOMPARE(status.mentor()->value("ready", false), true);
    // Told once for the features when they came, once when both were answered.
    QCOMPARE(changes.size(), hasFeatures ? 2 : 1);
    // Both asked (a dropped connection may be asked again by the network layer itself).
    QVERIFY(!m_server->requests(kGet, kFeatures).isEmpty());
    QVERIFY(!m_server->requests(kGet, kMentor).isEmpty());
    if (!features.drop)
        QCOMPARE(m_server->requests(kGet, kFeatures).size(), 1);
    QVERIFY(!status.checkingHealth());
    QVERIFY(m_server->requests(kGet, kHealth).isEmpty());
}

void TestServerStatus::mentorAskedAfterTheFeatures()
{
    FakeStream *features = m_server->enqueueStream(kGet, kFeatures, 200, jsonHeaders());
    m_server->setDefault(kGet, kMentor, FakeAnswer::json(200, {{"ready", true}}));
    m_server->setDefault(kGet, kHealth, FakeAnswer::json(200, {{"status", "ok"}}));
    ServerStatus status(m_account->session.get());
    auto loading = status.loadFlags();
    BX_TRY_VERIFY(features->isStarted());
    // A later request reaches the server after a mentor request sent as early as the features'.
    waitTask(status.checkHealth());
    QVERIFY(m_server->requests(kGet, kMentor).isEmpty());
    features->write(json::dump(Json{{"sovereignty_mode", "strict"}}));
    features->finish();
    waitTask(std::move(loading));
    QCOMPARE(m_server->requests(kGet, kMentor).size(), 1);
    QVERIFY(status.mentor());
}

void TestServerStatus::flagsAskedOnce()
{
    m_server->setDefault(kGet, kFeatures, FakeAnswer::json(200, {{"sovereignty_mode", "strict"}}));
    m_server->setDefault(kGet, kMentor, FakeAnswer::json(200, {{"ready", false}}));
    m_server->setDefault(kGet, kHealth, FakeAnswer::json(200, {{"status", "ok"}}));
    ServerStatus status(m_account->session.get());
    auto first = status.loadFlags();
    // A second ask while the first runs, and one after it, both end at once.
    waitTask(status.loadFlags());
    waitTask(std::move(first));
    QSignalSpy changes(&status, &ServerStatus::flagsChanged);
    waitTask(status.loadFlags());
    QCOMPARE(changes.size(), 0);
    // Anything they had sent would have reached the server before this later request.
    waitTask(status.checkHealth());
    QCOMPARE(m_server->requests(kGet, kFeatures).size(), 1);
    QCOMPARE(m_server->requests(kGet, kMentor).size(), 1);
}

void TestServerStatus::health_data()
{
    QTest::addColumn<FakeAnswer>("answer");
    QTest::addColumn<bool>("answered");
    QTest::newRow("ok") << FakeAnswer::json(200, {{"status", "ok"}, {"version", "1.4.2"}}) << true;
    QTest::newRow("nothing said") << FakeAnswer::json(200, Json::object()) << true;
    QTest::newRow("not a map") << FakeAnswer::json(200, Json::array({1})) << false;
    QTest::newRow("server error") << FakeAnswer::json(500, {{"detail", "boom"}}) << false;
    QTest::newRow("no connection") << FakeAnswer::dropped() << false;
}

void TestServerStatus::health()
{
    QFETCH(FakeAnswer, answer);
    QFETCH(bool, answered);
    m_server->enqueue(kGet, kHealth, FakeAnswer::json(200, {{"status", "ok"}}));
    m_server->setDefault(kGet, kHealth, answer);
    ServerStatus status(m_account->session.get());
    QSignalSpy changes(&status, &ServerStatus::healthChanged);
    waitTask(status.checkHealth());
    QVERIFY(status.health());
    // Asked again: the newer answer replaces the older, a failure leaves none.
    auto checking = status.checkHealth();
    QVERIFY(status.checkingHealth());
    QCOMPARE(changes.size(), 3);
    waitTask(std::move(checking));
    QVERIFY(!status.checkingHealth());
    QCOMPARE(changes.size(), 4);
    QCOMPARE(status.health().has_value(), answered);
    if (answered)
        QCOMPARE(json::dumpText(*status.health()), json::dumpText(json::parse(answer.body)));
    QVERIFY(m_server->requests(kGet, kFeatures).isEmpty());
}

void TestServerStatus::oneHealthCheckAtATime()
{
    FakeStream *answer = m_server->enqueueStream(kGet, kHealth, 200, jsonHeaders());
    m_server->setDefault(kGet, kFeatures, FakeAnswer::json(200, {{"sovereignty_mode", "strict"}}));
    m_server->setDefault(kGet, kMentor, FakeAnswer::json(200, {{"ready", false}}));
    ServerStatus status(m_account->session.get());
    auto first = status.checkHealth();
    BX_TRY_VERIFY(answer->isStarted());
    QSignalSpy changes(&status, &ServerStatus::healthChanged);
    waitTask(status.checkHealth());
    QCOMPARE(changes.size(), 0);
    QVERIFY(status.checkingHealth());
    // The flags' requests go after anything the second check could have sent.
    waitTask(status.loadFlags());
    QCOMPARE(m_server->requests(kGet, kHealth).size(), 1);
    answer->write(json::dump(Json{{"status", "ok"}}));
    answer->finish();
    waitTask(std::move(first));
    QVERIFY(!status.checkingHealth());
    QVERIFY(status.health());
}

void TestServerStatus::answersAfterTheObjectWentAreDropped()
{
    FakeStream *features = m_server->enqueueStream(kGet, kFeatures, 200, jsonHeaders());
    FakeStream *health = m_server->enqueueStream(kGet, kHealth, 200, jsonHeaders());
    auto status = std::make_unique<ServerStatus>(m_account->session.get());
    QSignalSpy flags(status.get(), &ServerStatus::flagsChanged);
    QSignalSpy checks(status.get(), &ServerStatus::healthChanged);
    auto loading = status->loadFlags();
    auto checking = status->checkHealth();
    BX_TRY_VERIFY(features->isStarted() && health->isStarted());
    // The title bar or the page went, and the object with it (a sign-out takes the shell).
    status.reset();
    features->write(json::dump(Json{{"sovereignty_mode", "strict"}}));
    features->finish();
    health->write(json::dump(Json{{"status", "ok"}}));
    health->finish();
    waitTask(std::move(loading));
    waitTask(std::move(checking));
    QCOMPARE(flags.size(), 0);
    QCOMPARE(checks.size(), 1);
    // Nothing more was asked for it.
    QVERIFY(m_server->requests(kGet, kMentor).isEmpty());
}

QTEST_GUILESS_MAIN(TestServerStatus)
#include "tst_server_status.moc"
