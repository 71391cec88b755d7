// The download of the documents artifact links name, against the fake server: from the configured
// server with the session's token whatever host the link names, never for a link that climbs out
// of the artifacts, and a failure told by its status.

#include "chat/artifact_fetch.h"
#include "core/api_session.h"
#include "fake_server.h"
#include "run_task.h"

#include <QTest>

namespace {

const QByteArray kGet = QByteArrayLiteral("GET");

} // namespace

class TestArtifactFetch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void fetchesFromTheConfiguredServer_data();
    void fetchesFromTheConfiguredServer();
    void refusedLinksAskNothing();
    void failuresGiveTheirStatus_data();
    void failuresGiveTheirStatus();

private:
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
};

void TestArtifactFetch::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl());
    m_session->setToken(QStringLiteral("tok-1"));
}

void TestArtifactFetch::cleanup()
{
    m_session.reset();
    m_server.reset();
}

void TestArtifactFetch::fetchesFromTheConfiguredServer_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("a path") << QStringLiteral("/api/artifacts/r1/report.pdf");
    QTest::newRow("another host") << QStringLiteral("http://elsewhere.example/api/artifacts/r1/report.pdf");
}

void TestArtifactFetch::fetchesFromTheConfiguredServer()
{
    QFETCH(QString, link);
    m_server->setDefault(kGet, QByteArrayLiteral("/api/artifacts/r1/report.pdf"),
                         FakeAnswer::raw(200, "%PDF-1.4", "application/pdf"));
    // Through the download the thread and the panel are handed.
    const artifact_fetch::Download download = artifact_fetch::downloadOn(m_session.get());
    const api::BytesStatus got = waitTask(download(link));
    QCOMPARE(got.status, 200);
    QCOMPARE(got.bytes, std::optional<QByteArray>("%PDF-1.4"));
    const QList<FakeRequest> asked = m_server->requests(kGet, QByteArrayLiteral("/api/artifacts/r1/report.pdf"));
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).header("Authorization"), QByteArray("Bearer tok-1"));
}

void TestArtifactFetch::refusedLinksAskNothing()
{
    const api::BytesStatus got = waitTask(
        artifact_fetch::fetch(m_session.get(), QStringLiteral("/api/artifacts/r1/%2e%2e/%2e%2e/etc/passwd")));
    QCOMPARE(got.status, 404);
    QVERIFY(!got.bytes);
    // A link asked after it reaches the server; the refused one did not, before it.
    waitTask(artifact_fetch::fetch(m_session.get(), QStringLiteral("/api/artifacts/r1/next.md")));
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->requests().at(0).path(), QByteArray("/api/artifacts/r1/next.md"));
}

void TestArtifactFetch::failuresGiveTheirStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("refused") << 403;
    QTest::newRow("gone") << 404;
    QTest::newRow("no server") << 0;
}

void TestArtifactFetch::failuresGiveTheirStatus()
{
    QFETCH(int, status);
    if (status == 0) {
        // A port nobody listens on.
        FakeServer gone;
        QVERIFY(gone.start());
        m_session->setAddress(gone.baseUrl());
    } else {
        m_server->setDefault(kGet, QByteArrayLiteral("/api/artifacts/r1/report.pdf"),
                             FakeAnswer::raw(status, R"({"detail":"no"})", "application/json"));
    }
    const api::BytesStatus got = waitTask(
        artifact_fetch::fetch(m_session.get(), QStringLiteral("/api/artifacts/r1/report.pdf")));
    QCOMPARE(got.status, status);
    QVERIFY(!got.bytes);
}

QTEST_GUILESS_MAIN(TestArtifactFetch)
#include "tst_artifact_fetch.moc"
