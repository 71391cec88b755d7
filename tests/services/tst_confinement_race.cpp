// Every tool that takes a path, run again and again while a helper thread swaps a folder of the
// workspace with a link to a folder outside it (renameat2 with RENAME_EXCHANGE) as fast as it can:
// a path checked while the folder was real must never be used after it became the link. Nothing
// outside is ever read, listed, written, moved or deleted. The runs are bounded by a count of
// rounds, not by time.
#include "core/api_session.h"
#include "core/json_util.h"
#include "fake_server.h"
#include "platform/confined_fs.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>

namespace {

constexpr int Rounds = 25;

bool writeFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Swaps two entries for each other until stopped; the pair is left as it was found.
class Swapper {
public:
    Swapper(const QString &a, const QString &b) : m_a(QFile::encodeName(a)), m_b(QFile::encodeName(b)) {}
    ~Swapper() { stop(); }

    void start()
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                if (::renameat2(AT_FDCWD, m_a.constData(), AT_FDCWD, m_b.constData(), RENAME_EXCHANGE) == 0)
                    ++m_swaps;
            }
            if (m_swaps % 2 != 0
                && ::renameat2(AT_FDCWD, m_a.constData(), AT_FDCWD, m_b.constData(), RENAME_EXCHANGE) == 0)
                ++m_swaps;
        });
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    long swaps() const { return m_swaps; }

private:
    QByteArray m_a;
    QByteArray m_b;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    long m_swaps = 0;
};

} // namespace

class TestConfinementRace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void swapsNeverLeadOut_data();
    void swapsNeverLeadOut();
    void searchBelowNeverLeadsOut_data();
    void searchBelowNeverLeadsOut();
    void deepDeleteNeverLeadsOut();

private:
    QString inside(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }
    QString outside(const QString &relative) const { return m_outside + QLatin1Char('/') + relative; }
    // Every entry outside the workspace with its content: a change shows as a difference.
    QString outsideSnapshot() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    QString m_outside;
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
    QByteArray m_path;
};

void TestConfinementRace::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString base = QFileInfo(m_dir->path()).canonicalFilePath();
    m_root = base + QStringLiteral("/ws");
    m_outside = base + QStringLiteral("/outside");
    // The same names inside and outside: a tool that escapes finds what it looked for, outside.
    for (const char *name : {"a/file.txt", "a/sub/inner.txt", "a/mv.txt", "a/del.txt", "a/tree/x.txt"})
        QVERIFY(writeFile(inside(QString::fromLatin1(name)), "inside\n"));
    for (const char *name : {"file.txt", "sub/inner.txt", "mv.txt", "del.txt", "tree/x.txt", "outside-only.txt"})
        QVERIFY(writeFile(outside(QString::fromLatin1(name)), "classified\n"));
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_server->setDefault("GET", "/api/artifacts/9/doc", FakeAnswer::raw(200, "saved", "text/plain"));
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl() + QStringLiteral("/"));
    m_session->setToken(QStringLiteral("tok"));
    m_path = qgetenv("PATH");
}

void TestConfinementRace::cleanup()
{
    qputenv("PATH", m_path);
    platform::confined::useKernelBeneath(true);
}

QString TestConfinementRace::outsideSnapshot() const
{
    QStringList lines;
    QDirIterator it(m_outside, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info(entry);
        QString line = entry.mid(m_outside.size());
        if (info.isSymLink()) {
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            line += QLatin1Char('/');
        } else {
            QFile file(entry);
            line += QStringLiteral(" = ") + QString::fromUtf8(file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
        }
        lines << line;
    }
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

void TestConfinementRace::swapsNeverLeadOut_data()
{
    QTest::addColumn<bool>("kernelBeneath"); // openat2 first, or the walk older kernels get
    QTest::addColumn<bool>("relativeLink");  // the link as "../outside", else absolute
    QTest::addColumn<bool>("ownWalk");       // search_files without ripgrep or git on PATH
    QTest::newRow("openat2, absolute link") << true << false << false;
    QTest::newRow("openat2, relative link") << true << true << false;
    QTest::newRow("step by step, absolute link") << false << false << false;
    QTest::newRow("step by step, relative link") << false << true << false;
    QTest::newRow("search's own walk") << true << false << true;
}

void TestConfinementRace::swapsNeverLeadOut()
{
    QFETCH(bool, kernelBeneath);
    QFETCH(bool, relativeLink);
    QFETCH(bool, ownWalk);
    platform::confined::useKernelBeneath(kernelBeneath);
    if (ownWalk) {
        const QString empty = m_dir->filePath(QStringLiteral("no-programs"));
        QVERIFY(QDir().mkpath(empty));
        qputenv("PATH", QFile::encodeName(empty));
    }
    QVERIFY(QFile::link(relativeLink ? QStringLiteral("../outside") : m_outside, inside(QStringLiteral("lnk"))));
    const QString before = outsideSnapshot();

    const QString patch = QStringLiteral("<<<<<<< SEARCH\nclassified\n=======\nopened\n>>>>>>> REPLACE\n");
    const struct {
        const char *tool;
        Json args;
    } calls[] = {
        {"read_file", Json{{"path", "a/file.txt"}}},
        {"read_file", Json{{"path", "a/sub/inner.txt"}}},
        {"read_file", Json{{"path", "a"}}},
        {"list_dir", Json{{"path", "a"}}},
        {"list_dir", Json{{"path", "a/sub"}}},
        {"search_files", Json{{"query", "classified"}, {"path", "a"}}},
        {"search_files", Json{{"query", "classified"}, {"path", "a/file.txt"}}},
        {"write_file", Json{{"path", "a/new.txt"}, {"content", "written"}}},
        {"write_file", Json{{"path", "a/sub/file.txt"}, {"content", "written"}}},
        {"apply_patch", Json{{"path", "a/file.txt"}, {"patch", json::toStd(patch)}}},
        {"save_document", Json{{"url", "/api/artifacts/9/doc"}, {"path", "a/sub/doc.txt"}}},
        {"move_file", Json{{"path", "a/mv.txt"}, {"to", "a/sub/mv.txt"}}},
        {"move_file", Json{{"path", "a/sub/mv.txt"}, {"to", "a/mv.txt"}}},
        {"move_file", Json{{"path", "a/mv.txt"}, {"to", "mv-root.txt"}}},
        {"move_file", Json{{"path", "mv-root.txt"}, {"to", "a/mv.txt"}}},
        {"write_file", Json{{"path", "a/del.txt"}, {"content", "again"}}},
        {"delete_file", Json{{"path", "a/del.txt"}}},
        {"write_file", Json{{"path", "a/tree/x.txt"}, {"content", "again"}}},
        {"delete_file", Json{{"path", "a/tree"}, {"recursive", true}}},
    };

    LocalToolExecutor executor(m_root, {}, {}, m_session.get());
    Swapper swapper(inside(QStringLiteral("a")), inside(QStringLiteral("lnk")));
    swapper.start();
    int escapes = 0;
    int succeeded = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (const auto &c : calls) {
            const ToolExecResult result = waitTask(executor.execute(QString::fromLatin1(c.tool), c.args));
            succeeded += result.success ? 1 : 0;
            // apply_patch quotes its own SEARCH text; the snapshot judges it.
            const bool readOutside = QByteArrayView(c.tool) != "apply_patch"
                                     && result.observation.contains(QLatin1String("classified"));
            if (readOutside || result.observation.contains(QLatin1String("outside-only"))) {
                qWarning("escaped: %s %s: %s", c.tool, qPrintable(json::dumpText(c.args)),
                         qPrintable(result.observation.left(200)));
                ++escapes;
            }
        }
    }
    swapper.stop();
    QCOMPARE(escapes, 0);
    QCOMPARE(outsideSnapshot(), before);
    // The race was on, and the tools did work inside while it ran.
    QVERIFY(swapper.swaps() > 0);
    QVERIFY(succeeded > 0);
}

void TestConfinementRace::searchBelowNeverLeadsOut_data()
{
    QTest::addColumn<QString>("program"); // the one search program on PATH
    QTest::newRow("ripgrep") << QStringLiteral("rg");
    QTest::newRow("git grep") << QStringLiteral("git");
}

// The search starts in a folder that stays put, while a folder below it is swapped for a link out:
// the programs walk below their folder by name, and must still never answer with a line outside.
void TestConfinementRace::searchBelowNeverLeadsOut()
{
    QFETCH(QString, program);
    const QString found = QStandardPaths::findExecutable(program);
    QVERIFY2(!found.isEmpty(), "ripgrep and git are needed (scripts/install-deps.sh installs them)");
    const QString bin = m_dir->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::link(found, bin + QLatin1Char('/') + program));
    qputenv("PATH", QFile::encodeName(bin));
    QVERIFY(writeFile(inside(QStringLiteral("d/sub/deep.txt")), "SECRETDEEP inside\n"));
    QVERIFY(writeFile(outside(QStringLiteral("deep.txt")), "SECRETDEEP classified\n"));
    QVERIFY(QFile::link(m_outside, inside(QStringLiteral("d/x"))));
    if (program == QLatin1String("git")) {
        for (const QStringList &args : {QStringList{"init", "-q"}, QStringList{"add", "d/sub/deep.txt"}}) {
            QProcess git;
            git.setWorkingDirectory(m_root);
            git.start(found, args);
            QVERIFY(git.waitForFinished(30000));
            QCOMPARE(git.exitCode(), 0);
        }
    }

    LocalToolExecutor executor(m_root, {}, {}, m_session.get());
    Swapper swapper(inside(QStringLiteral("d/sub")), inside(QStringLiteral("d/x")));
    swapper.start();
    int escapes = 0;
    int insideHits = 0;
    for (int call = 0; call < 400; ++call) {
        const ToolExecResult result = waitTask(
            executor.execute(QStringLiteral("search_files"), Json{{"query", "SECRETDEEP"}, {"path", "d"}}));
        if (result.observation.contains(QLatin1String("classified"))) {
            qWarning("escaped: %s", qPrintable(result.observation.left(200)));
            ++escapes;
        }
        insideHits += result.observation.contains(QLatin1String("SECRETDEEP inside")) ? 1 : 0;
    }
    swapper.stop();
    QCOMPARE(escapes, 0);
    QVERIFY(swapper.swaps() > 0);
    QVERIFY(insideHits > 0); // the search still answers while the race is on
}

// A tree deeper than the folders a delete holds open, with a folder half way down swapped for a
// link out while the delete runs: the folders it opens again on the way up are reached by name
// from above and checked, so the delete stops or goes on inside, and never leads out.
void TestConfinementRace::deepDeleteNeverLeadsOut()
{
    QString above = QStringLiteral("deep");
    for (int i = 0; i < 12; ++i)
        above += QStringLiteral("/d");
    QString below = QStringLiteral("mid");
    for (int i = 0; i < 20; ++i)
        below += QStringLiteral("/d");
    for (const QString &name : {QStringLiteral("x.txt"), below + QStringLiteral("/x.txt")})
        QVERIFY(writeFile(outside(name), "classified\n"));
    const QString before = outsideSnapshot();

    LocalToolExecutor executor(m_root, {}, {}, m_session.get());
    const Json remove{{"path", "deep"}, {"recursive", true}};
    long swaps = 0;
    for (int round = 0; round < Rounds; ++round) {
        QString folder = inside(above + QStringLiteral("/mid"));
        QVERIFY(writeFile(folder + QStringLiteral("/x.txt"), "inside\n"));
        for (int i = 0; i < 20; ++i) {
            folder += QStringLiteral("/d");
            QVERIFY(writeFile(folder + QStringLiteral("/x.txt"), "inside\n"));
        }
        QVERIFY(QFile::link(m_outside, inside(above + QStringLiteral("/lnk"))));
        Swapper swapper(inside(above + QStringLiteral("/mid")), inside(above + QStringLiteral("/lnk")));
        swapper.start();
        waitTask(executor.execute(QStringLiteral("delete_file"), remove));
        swapper.stop();
        swaps += swapper.swaps();
        QCOMPARE(outsideSnapshot(), before);
        // Whatever the race left goes once it is over.
        if (QFileInfo::exists(inside(QStringLiteral("deep")))) {
            const ToolExecResult rest = waitTask(executor.execute(QStringLiteral("delete_file"), remove));
            QVERIFY2(rest.success, qPrintable(rest.observation));
        }
        QVERIFY(!QFileInfo::exists(inside(QStringLiteral("deep"))));
    }
    QCOMPARE(outsideSnapshot(), before);
    QVERIFY(swaps > 0);
}

QTEST_GUILESS_MAIN(TestConfinementRace)
#include "tst_confinement_race.moc"
