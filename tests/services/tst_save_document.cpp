// save_document against the fake server: what is saved and where, what the agent is told, and
// that the session's token never leaves the server's origin.
#include "core/api_session.h"
#include "core/json_util.h"
#include "fake_server.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestSaveDocument : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void saves_data();
    void saves();
    void replacesAnOldFile();
    void refusals_data();
    void refusals();
    void httpFailures_data();
    void httpFailures();
    void unauthorizedEndsTheSession();
    void tokenStaysWithTheServer();
    void unreachableServer();
    void slowOrStalledDownload_data();
    void slowOrStalledDownload();

private:
    ToolExecResult call(const Json &args)
    {
        LocalToolExecutor executor(m_root->path(), {}, {}, m_session.get());
        return waitTask(executor.execute(QStringLiteral("save_document"), args));
    }
    QString inside(const QString &name) const { return QDir(m_root->path()).filePath(name); }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
};

void TestSaveDocument::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl() + QStringLiteral("/"));
    m_session->setToken(QStringLiteral("tok-123"));
}

void TestSaveDocument::saves_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("kb");
    QTest::newRow("one byte is 1 KB") << 200 << QByteArray("x") << "report.pdf"
                                      << "1";
    QTest::newRow("empty body is 1 KB") << 200 << QByteArray() << "empty.txt"
                                        << "1";
    QTest::newRow("1024 bytes") << 200 << QByteArray(1024, 'a') << "a.bin"
                                << "1";
    QTest::newRow("2049 bytes are 3 KB") << 200 << QByteArray(2049, 'b') << "b.bin"
                                         << "3";
    QTest::newRow("missing folders made") << 201 << QByteArray("doc") << "out/new/deep/doc.docx"
                                          << "1";
    QTest::newRow("binary kept byte for byte") << 200 << QByteArray("\x00\xFF\r\n\x1A", 5) << "raw.bin"
                                               << "1";
}

void TestSaveDocument::saves()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, path);
    QFETCH(QString, kb);
    m_server->enqueue("GET", "/api/artifacts/7/file", FakeAnswer::raw(status, body, "application/octet-stream"));
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/7/file"}, {"path", json::toStd(path)}});
    const QString target = QDir(QDir(m_root->path()).canonicalPath()).filePath(path);
    QCOMPARE(result.observation,
             QStringLiteral("Saved %1 to %2 (%3 KB)").arg(QFileInfo(target).fileName(), target, kb));
    QCOMPARE(result.success, true);
    QCOMPARE(readBytes(target), body);
    const QList<FakeRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).rawPath, QByteArray("/api/artifacts/7/file"));
    QCOMPARE(requests.at(0).header("Authorization"), QByteArray("Bearer tok-123"));
}

void TestSaveDocument::replacesAnOldFile()
{
    QFile old(inside(QStringLiteral("doc.txt")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(5000, 'o'));
    old.close();
    m_server->enqueue("GET", "/api/artifacts/1", FakeAnswer::raw(200, "new", "text/plain"));
    QVERIFY(call(Json{{"url", "/api/artifacts/1"}, {"path", "doc.txt"}}).success);
    QCOMPARE(readBytes(inside(QStringLiteral("doc.txt"))), QByteArray("new"));
}

void TestSaveDocument::refusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    const QString needs = QStringLiteral("ERROR: save_document requires \"url\" and \"path\"");
    QTest::newRow("nothing") << QByteArray("{}") << needs;
    QTest::newRow("no path") << QByteArray(R"({"url":"/api/artifacts/1"})") << needs;
    QTest::newRow("empty url") << QByteArray(R"({"url":"","path":"a.txt"})") << needs;
    QTest::newRow("url without the leading slash")
        << QByteArray(R"({"url":"api/artifacts/1","path":"a.txt"})")
        << QString::fromUtf8("ERROR: save_document needs the /api/artifacts/… url create_document returned");
    QTest::newRow("whole address")
        << QByteArray(R"({"url":"http://elsewhere/x","path":"a.txt"})")
        << QString::fromUtf8("ERROR: save_document needs the /api/artifacts/… url create_document returned");
    QTest::newRow("path outside the workspace") << QByteArray(R"({"url":"/api/artifacts/1","path":"../a.txt"})")
                                                << "ERROR: path escapes the workspace folder ({root})";
}

void TestSaveDocument::refusals()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    observation.replace(QStringLiteral("{root}"), m_root->path());
    m_server->setDefault("GET", "/api/artifacts/1", FakeAnswer::raw(200, "x", "text/plain"));
    const ToolExecResult result = call(json::parse(args));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QCOMPARE(m_server->requestCount(), 0); // refused without a request
    QCOMPARE(QDir(m_root->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestSaveDocument::httpFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("observation");
    QTest::newRow("404") << 404 << QByteArray() << "ERROR: server returned 404 fetching /api/artifacts/9";
    QTest::newRow("500") << 500 << QByteArray() << "ERROR: server returned 500 fetching /api/artifacts/9";
    QTest::newRow("403") << 403 << QByteArray() << "ERROR: server returned 403 fetching /api/artifacts/9";
    // Only a 2xx body is a document: a redirect that cannot be followed, or another status below
    // 400, saves nothing.
    QTest::newRow("redirect without a target")
        << 302 << QByteArray() << "ERROR: server returned 302 fetching /api/artifacts/9";
    QTest::newRow("304") << 304 << QByteArray() << "ERROR: server returned 304 fetching /api/artifacts/9";
}

void TestSaveDocument::httpFailures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QString, observation);
    FakeAnswer answer = FakeAnswer::raw(status, "<html>moved or failed</html>", "text/html");
    if (!location.isEmpty())
        answer = answer.withHeader("Location", location);
    m_server->enqueue("GET", "/api/artifacts/9", answer);
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/9"}, {"path", "doc.html"}});
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QVERIFY(!QFile::exists(inside(QStringLiteral("doc.html"))));
}

void TestSaveDocument::unauthorizedEndsTheSession()
{
    QSignalSpy expired(m_session.get(), &ApiSession::expired);
    m_server->enqueue("GET", "/api/artifacts/3", FakeAnswer::json(401, Json{{"detail", "expired"}}));
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/3"}, {"path", "doc.pdf"}});
    QCOMPARE(result.observation,
             QString::fromUtf8("ERROR: not authorized to fetch /api/artifacts/3 — the session expired"));
    QCOMPARE(result.success, false);
    QCOMPARE(expired.count(), 1);
    QVERIFY(!QFile::exists(inside(QStringLiteral("doc.pdf"))));
}

void TestSaveDocument::tokenStaysWithTheServer()
{
    FakeServer elsewhere;
    QVERIFY(elsewhere.start());
    elsewhere.enqueue("GET", "/blob/5", FakeAnswer::raw(200, "from the store", "application/pdf"));
    m_server->enqueue(
        "GET", "/api/artifacts/5",
        FakeAnswer::raw(302, {}, "text/plain").withHeader("Location", (elsewhere.baseUrl() + "/blob/5").toUtf8()));
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/5"}, {"path", "doc.pdf"}});
    QVERIFY2(result.success, qPrintable(result.observation));
    QCOMPARE(readBytes(inside(QStringLiteral("doc.pdf"))), QByteArray("from the store"));
    QCOMPARE(m_server->requests().at(0).header("Authorization"), QByteArray("Bearer tok-123"));
    QCOMPARE(elsewhere.requestCount(), 1);
    QVERIFY(!elsewhere.requests().at(0).hasHeader("Authorization"));

    // Signed out: no header at all.
    m_session->setToken(std::nullopt);
    m_server->enqueue("GET", "/api/artifacts/6", FakeAnswer::raw(200, "x", "text/plain"));
    QVERIFY(call(Json{{"url", "/api/artifacts/6"}, {"path", "six.txt"}}).success);
    QVERIFY(!m_server->requests().last().hasHeader("Authorization"));
}

void TestSaveDocument::unreachableServer()
{
    const QString base = m_server->baseUrl();
    m_server.reset(); // nothing listens there any more
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/1"}, {"path", "doc.pdf"}});
    QVERIFY2(result.observation.startsWith(QStringLiteral("ERROR: could not fetch /api/artifacts/1 from the server ("))
                 && result.observation.endsWith(QLatin1Char(')')),
             qPrintable(result.observation));
    QVERIFY(!result.observation.contains(QStringLiteral("tok-123")));
    QCOMPARE(result.success, false);
    QVERIFY(!QFile::exists(inside(QStringLiteral("doc.pdf"))));

    // Without a session there is nothing to fetch with.
    LocalToolExecutor executor(m_root->path(), {}, {});
    const ToolExecResult none = waitTask(
        executor.execute(QStringLiteral("save_document"), Json{{"url", "/api/artifacts/1"}, {"path", "doc.pdf"}}));
    QCOMPARE(none.observation,
             QStringLiteral(
                 "ERROR: could not fetch /api/artifacts/1 from the server (no session to send the request with)"));
    Q_UNUSED(base);
}

void TestSaveDocument::slowOrStalledDownload_data()
{
    QTest::addColumn<int>("chunks");  // written one every 50 ms after the headers
    QTest::addColumn<bool>("finish"); // false: the server goes silent after the chunks
    QTest::addColumn<bool>("saved");
    // Shortened here: the old limit in total (200 ms) and the longest silence (400 ms).
    QTest::newRow("slow but steady past the old total limit") << 12 << true << true;
    QTest::newRow("stalled after the first bytes") << 1 << false << false;
    QTest::newRow("stalled before any byte") << 0 << false << false;
}

void TestSaveDocument::slowOrStalledDownload()
{
    QFETCH(int, chunks);
    QFETCH(bool, finish);
    QFETCH(bool, saved);
    m_session->limits().fetchMs = 200;
    m_session->limits().documentIdleMs = 400;
    FakeStream *stream = m_server->enqueueStream("GET", "/api/artifacts/8", 200,
                                                 {{"Content-Type", "application/octet-stream"}});
    QTimer pace;
    int written = 0;
    connect(&pace, &QTimer::timeout, stream, [&] {
        if (written < chunks) {
            stream->write(QByteArray(100, char('a' + written)));
            ++written;
        } else if (finish) {
            stream->finish();
            pace.stop();
        }
    });
    connect(stream, &FakeStream::started, &pace, [&pace] { pace.start(50); });
    QElapsedTimer took;
    took.start();
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/8"}, {"path", "big.bin"}});
    pace.stop();
    QCOMPARE(result.success, saved);
    if (saved) {
        QVERIFY(took.elapsed() > 200);
        QCOMPARE(readBytes(inside(QStringLiteral("big.bin"))).size(), chunks * 100);
        QCOMPARE(result.observation.left(14), QStringLiteral("Saved big.bin "));
    } else {
        QVERIFY2(result.observation.startsWith(
                     QStringLiteral("ERROR: could not fetch /api/artifacts/8 from the server (nothing received")),
                 qPrintable(result.observation));
        QVERIFY(!QFile::exists(inside(QStringLiteral("big.bin"))));
    }
}

QTEST_GUILESS_MAIN(TestSaveDocument)
#include "tst_save_document.moc"
