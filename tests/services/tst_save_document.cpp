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
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

#include <sys/resource.h>

namespace {

// Returns the marker "<missing>" when the file cannot be opened, so a missing file never compares
// equal to an expected empty body such as the one in the "empty body is 1 KB" row.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Everything in the folder, hidden entries (a temporary file) included.
QStringList listing(const QString &folder)
{
    // QDir::Hidden and QDir::System bring in a leftover temporary file whatever its name, and
    // sorting by name keeps comparisons against fixed lists deterministic.
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
}

// The temporary files in the folder and their sizes.
QList<qint64> temporaries(const QString &folder)
{
    // Any file other than doc.bin is taken for the download's temporary file, so this is only
    // meaningful in tests whose target is doc.bin; an empty list means none exists yet.
    QList<qint64> sizes;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        if (entry.fileName() != QLatin1String("doc.bin"))
            sizes << entry.size();
    return sizes;
}

// A body that no shorter or shuffled copy of itself would pass for.
QByteArray noise(qsizetype size, quint32 seed)
{
    // fillRange writes size / 4 words, so only a size that is a multiple of 4 is filled to its
    // end; each size used here (5000, 6 MiB, 32 MiB) is. A seeded generator gives the same bytes
    // for the same seed, and the different seeds keep an old file and a new body apart.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Files of this process may not grow past `bytes` while it lives: a write past it really fails
// (EFBIG, the signal that would end the process ignored). Both are put back afterwards.
class FileSizeLimit {
public:
    // Only the soft limit is lowered; the hard limit stays as getrlimit returned it.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // SIGXFSZ is ignored before the limit is lowered, so a write past the limit returns an
        // error instead of ending the test process.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        // The test asserts isSet(), so a refused limit shows up as a failure rather than as a
        // download that unexpectedly succeeds.
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Puts back both the saved limit and the saved handler, so files written after the test are no
    // longer capped.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool isSet() const { return m_set; }

private:
    // Filled by getrlimit in the constructor and written back unchanged in the destructor.
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_set = false;
};

} // namespace

// Each test function gets a fresh workspace, fake server and signed-in session from init();
// save_document runs through call(), and the tests check the observation, the success flag, the
// files left in the workspace and the requests the server saw.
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
    void largeBodyGoesThroughATemporaryFile();
    void failedDownloadKeepsTheOldFile_data();
    void failedDownloadKeepsTheOldFile();

private:
    // A new executor for each call, rooted in the workspace and given the current session;
    // waitTask blocks until the tool's task delivers its result.
    ToolExecResult call(const Json &args)
    {
        LocalToolExecutor executor(m_root->path(), {}, {}, m_session.get());
        return waitTask(executor.execute(QStringLiteral("save_document"), args));
    }
    // The expected location of a workspace-relative name, built from the root as QTemporaryDir
    // gives it, not canonicalised.
    QString inside(const QString &name) const { return QDir(m_root->path()).filePath(name); }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
};

// Runs before every test function, so each one starts with an empty folder, a server with nothing
// queued or recorded, and a session holding "tok-123", which the header checks expect as "Bearer
// tok-123".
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

// The kb column reflects sizes rounded up to whole kilobytes with a minimum of 1: 0 and 1 bytes
// give 1, 1024 gives 1, and 2049 gives 1024 + 1024 + 1, so 3.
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
    // Status 201 counts as success as well, and none of the folders out/new/deep exists
    // beforehand.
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
    // The observation is expected to name the canonical path, so the target is built from the
    // root's canonical path, which may differ from m_root->path().
    const QString target = QDir(QDir(m_root->path()).canonicalPath()).filePath(path);
    QCOMPARE(result.observation,
             QStringLiteral("Saved %1 to %2 (%3 KB)").arg(QFileInfo(target).fileName(), target, kb));
    QCOMPARE(result.success, true);
    QCOMPARE(readBytes(target), body);
    // Exactly one request is made, to the url as given, and it carries the session's token as a
    // bearer header.
    const QList<FakeRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).rawPath, QByteArray("/api/artifacts/7/file"));
    QCOMPARE(requests.at(0).header("Authorization"), QByteArray("Bearer tok-123"));
}

void TestSaveDocument::replacesAnOldFile()
{
    // The old file is 5000 bytes, longer than the 3-byte replacement, so a file overwritten in
    // place without being truncated would show leftover bytes.
    QFile old(inside(QStringLiteral("doc.txt")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(5000, 'o'));
    old.close();
    // Owner read/write plus group read is set explicitly so that carrying the permissions over can
    // be told apart from a new file getting default permissions.
    QVERIFY(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QFile::Permissions permissions = old.permissions();
    m_server->enqueue("GET", "/api/artifacts/1", FakeAnswer::raw(200, "new", "text/plain"));
    QVERIFY(call(Json{{"url", "/api/artifacts/1"}, {"path", "doc.txt"}}).success);
    QCOMPARE(readBytes(inside(QStringLiteral("doc.txt"))), QByteArray("new"));
    // The new file keeps the old one's permissions, and nothing else is left in the folder.
    QCOMPARE(QFile::permissions(inside(QStringLiteral("doc.txt"))), permissions);
    QCOMPARE(listing(m_root->path()), QStringList{QStringLiteral("doc.txt")});
}

void TestSaveDocument::refusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    // A missing path, a missing url and an empty url all give this same message.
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
    // "{root}" is replaced with the workspace path in refusals(), since the temporary folder's
    // path is only known at run time.
    QTest::newRow("path outside the workspace") << QByteArray(R"({"url":"/api/artifacts/1","path":"../a.txt"})")
                                                << "ERROR: path escapes the workspace folder ({root})";
}

void TestSaveDocument::refusals()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    observation.replace(QStringLiteral("{root}"), m_root->path());
    // An answer that would succeed if asked for, so the zero request count below shows the refusal
    // came before any request, not that a request failed.
    m_server->setDefault("GET", "/api/artifacts/1", FakeAnswer::raw(200, "x", "text/plain"));
    const ToolExecResult result = call(json::parse(args));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QCOMPARE(m_server->requestCount(), 0); // refused without a request
    // No visible entry is created, not even a folder named in the path.
    QCOMPARE(QDir(m_root->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestSaveDocument::httpFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("observation");
    // A failing status is expected to be reported with its number and the url.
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
    // Each status comes with an HTML body so that saving it would be noticed; Location is added
    // only when a row gives one, and none of the rows above does.
    FakeAnswer answer = FakeAnswer::raw(status, "<html>moved or failed</html>", "text/html");
    if (!location.isEmpty())
        answer = answer.withHeader("Location", location);
    m_server->enqueue("GET", "/api/artifacts/9", answer);
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/9"}, {"path", "doc.html"}});
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QVERIFY(!QFile::exists(inside(QStringLiteral("doc.html"))));
    // Besides the target, no temporary file may be left behind.
    QCOMPARE(listing(m_root->path()), QStringList());
}

void TestSaveDocument::unauthorizedEndsTheSession()
{
    // A 401 must emit ApiSession::expired exactly once.
    QSignalSpy expired(m_session.get(), &ApiSession::expired);
    m_server->enqueue("GET", "/api/artifacts/3", FakeAnswer::json(401, Json{{"detail", "expired"}}));
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/3"}, {"path", "doc.pdf"}});
    QCOMPARE(result.observation,
             QString::fromUtf8("ERROR: not authorized to fetch /api/artifacts/3 — the session expired"));
    QCOMPARE(result.success, false);
    QCOMPARE(expired.count(), 1);
    QVERIFY(!QFile::exists(inside(QStringLiteral("doc.pdf"))));
    QCOMPARE(listing(m_root->path()), QStringList());
}

void TestSaveDocument::tokenStaysWithTheServer()
{
    // A second server on its own port is a different origin from the session's server.
    FakeServer elsewhere;
    QVERIFY(elsewhere.start());
    elsewhere.enqueue("GET", "/blob/5", FakeAnswer::raw(200, "from the store", "application/pdf"));
    // The artifact url redirects to the other server; the save must follow it and store that
    // server's body.
    m_server->enqueue(
        "GET", "/api/artifacts/5",
        FakeAnswer::raw(302, {}, "text/plain").withHeader("Location", (elsewhere.baseUrl() + "/blob/5").toUtf8()));
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/5"}, {"path", "doc.pdf"}});
    QVERIFY2(result.success, qPrintable(result.observation));
    QCOMPARE(readBytes(inside(QStringLiteral("doc.pdf"))), QByteArray("from the store"));
    // The token goes to the session's server, while the other server sees exactly one request with
    // no Authorization header at all.
    QCOMPARE(m_server->requests().at(0).header("Authorization"), QByteArray("Bearer tok-123"));
    QCOMPARE(elsewhere.requestCount(), 1);
    QVERIFY(!elsewhere.requests().at(0).hasHeader("Authorization"));

    // Signed out: no header at all.
    m_session->setToken(std::nullopt);
    // After the token is cleared, even a request to the session's own server carries no
    // Authorization header.
    m_server->enqueue("GET", "/api/artifacts/6", FakeAnswer::raw(200, "x", "text/plain"));
    QVERIFY(call(Json{{"url", "/api/artifacts/6"}, {"path", "six.txt"}}).success);
    QVERIFY(!m_server->requests().last().hasHeader("Authorization"));
}

void TestSaveDocument::unreachableServer()
{
    const QString base = m_server->baseUrl();
    // Destroying the server closes its port, so the fetch fails to connect.
    m_server.reset(); // nothing listens there any more
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/1"}, {"path", "doc.pdf"}});
    // Only the prefix and the closing parenthesis are fixed; what lies between is the network
    // error's own text.
    QVERIFY2(result.observation.startsWith(QStringLiteral("ERROR: could not fetch /api/artifacts/1 from the server ("))
                 && result.observation.endsWith(QLatin1Char(')')),
             qPrintable(result.observation));
    // The error text must not carry the token.
    QVERIFY(!result.observation.contains(QStringLiteral("tok-123")));
    QCOMPARE(result.success, false);
    QVERIFY(!QFile::exists(inside(QStringLiteral("doc.pdf"))));

    // Without a session there is nothing to fetch with.
    LocalToolExecutor executor(m_root->path(), {}, {});
    // This executor is built without a session argument.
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
    // The first row writes 12 chunks 50 ms apart, about 600 ms in all and three times the 200 ms
    // total, yet no gap nears the 400 ms silence, so it must succeed; the stalled rows go silent
    // for longer than 400 ms and must fail.
    QTest::newRow("stalled after the first bytes") << 1 << false << false;
    QTest::newRow("stalled before any byte") << 0 << false << false;
}

void TestSaveDocument::slowOrStalledDownload()
{
    QFETCH(int, chunks);
    QFETCH(bool, finish);
    QFETCH(bool, saved);
    // Both limits are set on the session this test's calls use, and are lowered so that each row
    // finishes in about a second.
    m_session->limits().fetchMs = 200;
    m_session->limits().documentIdleMs = 400;
    // enqueueStream returns the stream, so the test writes the body pieces and ends the answer
    // itself.
    FakeStream *stream = m_server->enqueueStream("GET", "/api/artifacts/8", 200,
                                                 {{"Content-Type", "application/octet-stream"}});
    QTimer pace;
    int written = 0;
    // The lambda is given the stream as its context object, so Qt disconnects it if the stream is
    // destroyed.
    connect(&pace, &QTimer::timeout, stream, [&] {
        if (written < chunks) {
            // Each chunk is 100 bytes of one letter, a different letter for each chunk.
            stream->write(QByteArray(100, char('a' + written)));
            ++written;
        } else if (finish) {
            stream->finish();
            pace.stop();
        }
    });
    // Pacing starts only once the stream has started, after the headers, so the 50 ms gaps are
    // measured from there.
    connect(stream, &FakeStream::started, &pace, [&pace] { pace.start(50); });
    QElapsedTimer took;
    took.start();
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/8"}, {"path", "big.bin"}});
    // In the stalled rows the timer is still running when call() returns; stopping it here sends
    // no more ticks to the stream.
    pace.stop();
    QCOMPARE(result.success, saved);
    if (saved) {
        // Taking longer than 200 ms shows that the total limit does not end a download that keeps
        // receiving bytes.
        QVERIFY(took.elapsed() > 200);
        QCOMPARE(readBytes(inside(QStringLiteral("big.bin"))).size(), chunks * 100);
        // "Saved big.bin " is 14 characters; the path and size that follow are not checked.
        QCOMPARE(result.observation.left(14), QStringLiteral("Saved big.bin "));
    } else {
        QVERIFY2(result.observation.startsWith(
                     QStringLiteral("ERROR: could not fetch /api/artifacts/8 from the server (nothing received")),
                 qPrintable(result.observation));
        QVERIFY(!QFile::exists(inside(QStringLiteral("big.bin"))));
        // A stalled download leaves neither the target nor a temporary file.
        QCOMPARE(listing(m_root->path()), QStringList());
    }
}

void TestSaveDocument::largeBodyGoesThroughATemporaryFile()
{
    const QByteArray old("the old version\n");
    QFile file(inside(QStringLiteral("doc.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(old);
    file.close();
    // 64 pieces of 512 KiB make 33,554,432 bytes, which the observation reports as 32768 KB.
    constexpr qsizetype piece = 512 * 1024;
    const QByteArray body = noise(64 * piece, 8); // 32 MiB
    FakeStream *stream = m_server->enqueueStream("GET", "/api/artifacts/2", 200,
                                                 {{"Content-Type", "application/octet-stream"}});
    // All of the body is sent but the answer not ended until the whole of it lies in a temporary
    // file beside the old one, which is still as it was then.
    QTimer pace;
    qsizetype sent = 0;
    QElapsedTimer waited;
    QList<qint64> beforeTheEnd;
    QByteArray targetBeforeTheEnd;
    connect(&pace, &QTimer::timeout, stream, [&] {
        // While bytes remain, each tick writes one piece; after the last one, ticks slow to 5 ms
        // polls and waited starts counting.
        if (sent < body.size()) {
            stream->write(body.mid(sent, piece));
            sent += piece;
            if (sent >= body.size()) {
                waited.start();
                pace.setInterval(5);
            }
            return;
        }
        // Once all bytes are sent, the poll waits until exactly one temporary file exists and
        // holds the whole body, or until 20 s have passed, so the test cannot hang; after a
        // timeout the comparisons below fail.
        beforeTheEnd = temporaries(m_root->path());
        if (beforeTheEnd == QList<qint64>{body.size()} || waited.elapsed() > 20000) {
            // Read just before the answer ends, while the download lies only in the temporary
            // file; it must still hold the old text.
            targetBeforeTheEnd = readBytes(inside(QStringLiteral("doc.bin")));
            stream->finish();
            pace.stop();
        }
    });
    // Interval 0 sends the pieces as fast as the event loop allows.
    connect(stream, &FakeStream::started, &pace, [&pace] { pace.start(0); });
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/2"}, {"path", "doc.bin"}});
    pace.stop();
    QVERIFY2(result.success, qPrintable(result.observation));
    QCOMPARE(beforeTheEnd, QList<qint64>{body.size()});
    QCOMPARE(targetBeforeTheEnd, old);
    QVERIFY(readBytes(inside(QStringLiteral("doc.bin"))) == body);
    QCOMPARE(listing(m_root->path()), QStringList{QStringLiteral("doc.bin")});
    QVERIFY2(result.observation.endsWith(QStringLiteral(" (32768 KB)")), qPrintable(result.observation));
}

namespace {
// Each value is one way a download of the large body fails.
enum class Ending { Dropped, ShortOfItsLength, ServerError, FileTooLarge, SessionGone };
} // namespace

void TestSaveDocument::failedDownloadKeepsTheOldFile_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<QString>("observation"); // how it begins
    const QString fetch = QStringLiteral("ERROR: could not fetch /api/artifacts/4 from the server (");
    QTest::newRow("connection cut halfway") << int(Ending::Dropped) << fetch;
    QTest::newRow("closed before its Content-Length") << int(Ending::ShortOfItsLength) << fetch;
    QTest::newRow("HTTP error with a large page")
        << int(Ending::ServerError) << QStringLiteral("ERROR: server returned 500 fetching /api/artifacts/4");
    QTest::newRow("write fails past the file size limit")
        << int(Ending::FileTooLarge) << QStringLiteral("ERROR: File too large");
    QTest::newRow("session gone halfway") << int(Ending::SessionGone) << fetch;
}

void TestSaveDocument::failedDownloadKeepsTheOldFile()
{
    QFETCH(int, ending);
    QFETCH(QString, observation);
    const auto how = Ending(ending);
    const QString target = inside(QStringLiteral("doc.bin"));
    // 5000 bytes of seeded noise with non-default permissions, which every row must leave exactly
    // as they are.
    const QByteArray old = noise(5000, 1);
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(old);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QFile::Permissions permissions = file.permissions();

    // 24 pieces of 256 KiB make 6 MiB, three times the 2 MiB limit of the FileTooLarge row, so
    // that row's temporary file fails partway through.
    constexpr qsizetype piece = 256 * 1024;
    const QByteArray body = noise(24 * piece, 2); // 6 MiB
    std::optional<FileSizeLimit> limit;
    if (how == Ending::FileTooLarge) {
        limit.emplace(2 * 1024 * 1024);
        QVERIFY(limit->isSet());
    }
    FakeHeaders headers{{"Content-Type", "application/octet-stream"}};
    // Chunked framing by default; for ShortOfItsLength the header promises 1000 more bytes than
    // are sent, and closing the connection ends the body, so the client sees it end short.
    FakeStream::Framing framing = FakeStream::Chunked;
    if (how == Ending::ShortOfItsLength) {
        headers.emplaceBack("Content-Length", QByteArray::number(body.size() + 1000));
        framing = FakeStream::CloseDelimited;
    }
    // ServerError sends the same large body, but under status 500.
    FakeStream *stream = m_server->enqueueStream("GET", "/api/artifacts/4", how == Ending::ServerError ? 500 : 200,
                                                 headers, framing);
    // The cuts come halfway, once the client has written some of the body to its temporary file.
    QTimer pace;
    qsizetype sent = 0;
    QElapsedTimer waited;
    // Rows that do not cut need no waiting, so for them this starts true; for Dropped and
    // SessionGone it is recomputed before the cut and must end up true.
    bool cutAfterWriting = how != Ending::Dropped && how != Ending::SessionGone;
    connect(&pace, &QTimer::timeout, stream, [&] {
        const bool cuts = how == Ending::Dropped || how == Ending::SessionGone;
        // After half the body (12 pieces) has gone out, the cut waits until a temporary file
        // exists and holds bytes, or until 20 s have passed, so it lands after the client began
        // writing.
        if (cuts && sent >= body.size() / 2) {
            if (!waited.isValid())
                waited.start();
            // The first test on the list guards the at(0) of the second call.
            cutAfterWriting = !temporaries(m_root->path()).isEmpty() && temporaries(m_root->path()).at(0) > 0;
            if (!cutAfterWriting && waited.elapsed() < 20000)
                return;
            if (how == Ending::Dropped)
                stream->drop();
            else
                m_session.reset(); // its network manager, and the reply with it, go
            pace.stop();
            return;
        }
        if (sent < body.size()) {
            stream->write(body.mid(sent, piece));
            sent += piece;
            return;
        }
        // Rows without a cut get the whole body and a normal end; their failure comes from the
        // status, the short length or the file size limit.
        stream->finish();
        pace.stop();
    });
    connect(stream, &FakeStream::started, &pace, [&pace] { pace.start(1); });
    const ToolExecResult result = call(Json{{"url", "/api/artifacts/4"}, {"path", "doc.bin"}});
    pace.stop();
    // The limit and the signal handler are put back before the checks, so reading and listing
    // files is not capped.
    limit.reset();
    QVERIFY2(result.observation.startsWith(observation), qPrintable(result.observation));
    QCOMPARE(result.success, false);
    // Fails when a cutting row gave up after 20 s without ever seeing a temporary file with bytes
    // in it.
    QVERIFY(cutAfterWriting);
    // The old bytes and permissions survive and nothing else is left in the folder.
    QVERIFY(readBytes(target) == old);
    QCOMPARE(QFile::permissions(target), permissions);
    QCOMPARE(listing(m_root->path()), QStringList{QStringLiteral("doc.bin")});
}

QTEST_GUILESS_MAIN(TestSaveDocument)
#include "tst_save_document.moc"
