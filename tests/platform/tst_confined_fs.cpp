/*
 * Tests the confined reader, which opens a folder and then reads a file below it only if that file
 * is a regular file with a single link, reached without following any symbolic link. initTestCase
 * builds, on a canonical path, a workspace beside a sibling whose name starts the same way, and
 * fills it with symbolic links, hard links, a named pipe and a subfolder. refusals reads each
 * entry through openFolder and readFileBelow and expects either its bytes or no result.
 * readsFromTheStart checks the byte limit and a root with a trailing slash. realFolderOnly
 * contrasts openRealFolder with openFolder on a path that passes through a link.
 */
#include "platform/confined_fs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

class TestConfinedFs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void refusals_data();
    void refusals();
    void readsFromTheStart();
    void realFolderOnly();

private:
    void write(const QString &path, const QByteArray &bytes);
    // Returns no result both when the folder cannot be opened and when the file is refused, so
    // each case compares against a single optional.
    std::optional<QByteArray> read(const QString &root, const QString &relative, qint64 maxBytes);

    // The temporary folder, and everything built in it, is removed when the test object is
    // destroyed.
    QTemporaryDir m_base;
    QString m_ws;      // the workspace, a real path
    QString m_outside; // a sibling whose name starts like the workspace's
};

void TestConfinedFs::write(const QString &path, const QByteArray &bytes)
{
    // Creates the missing parent folders first, for example docs/ before docs/inner.md.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(bytes);
}

std::optional<QByteArray> TestConfinedFs::read(const QString &root, const QString &relative, qint64 maxBytes)
{
    const std::optional<platform::confined::Folder> folder = platform::confined::openFolder(root);
    if (!folder)
        return std::nullopt;
    return platform::confined::readFileBelow(*folder, relative, maxBytes);
}

void TestConfinedFs::initTestCase()
{
#ifndef Q_OS_UNIX
    QSKIP("links, hard links and pipes are made with POSIX calls here");
#else
    // The canonical path resolves any link in the temporary location, so m_ws is a real path that
    // openRealFolder can accept in realFolderOnly.
    const QString base = QFileInfo(m_base.path()).canonicalFilePath();
    m_ws = base + QStringLiteral("/ws");
    m_outside = base + QStringLiteral("/ws-private");
    write(m_ws + QStringLiteral("/plain.md"), "plain");
    write(m_ws + QStringLiteral("/docs/inner.md"), "inner");
    write(m_outside + QStringLiteral("/secret"), "secret");
    write(m_ws + QStringLiteral("/twice.md"), "twice");
    // Gives twice.md a second name inside the workspace, so its link count is 2 even though both
    // names are inside.
    QVERIFY(::link(QFile::encodeName(m_ws + QStringLiteral("/twice.md")).constData(),
                   QFile::encodeName(m_ws + QStringLiteral("/twice-again.md")).constData())
            == 0);
    write(m_outside + QStringLiteral("/hard"), "hard");
    // hard.md becomes a second name for a file in the sibling. There is no link to follow, and
    // only the link count shows it.
    QVERIFY(::link(QFile::encodeName(m_outside + QStringLiteral("/hard")).constData(),
                   QFile::encodeName(m_ws + QStringLiteral("/hard.md")).constData())
            == 0);
    // QFile::link takes the target first and the new link's name second.
    QVERIFY(QFile::link(m_outside + QStringLiteral("/secret"), m_ws + QStringLiteral("/out.md")));
    QVERIFY(QFile::link(m_ws + QStringLiteral("/plain.md"), m_ws + QStringLiteral("/in.md")));
    QVERIFY(QFile::link(m_outside, m_ws + QStringLiteral("/linked")));
    // A pipe with no writer: opening it for reading would wait for one, so refusing it must happen
    // without blocking.
    QVERIFY(::mkfifo(QFile::encodeName(m_ws + QStringLiteral("/fifo.md")).constData(), 0600) == 0);
#endif
}

void TestConfinedFs::refusals_data()
{
    QTest::addColumn<QString>("path"); // inside the workspace
    QTest::addColumn<std::optional<QByteArray>>("expected");
    QTest::newRow("a regular file") << "plain.md" << std::optional<QByteArray>("plain");
    QTest::newRow("in a folder") << "docs/inner.md" << std::optional<QByteArray>("inner");
    // The caller resolves links it may follow; a link met here was swapped in after that.
    QTest::newRow("a link out") << "out.md" << std::optional<QByteArray>();
    // Refused even though its target, plain.md, is inside the workspace.
    QTest::newRow("a link that stays inside") << "in.md" << std::optional<QByteArray>();
    QTest::newRow("through a linked folder") << "linked/secret" << std::optional<QByteArray>();
    QTest::newRow("a hard link to a file outside") << "hard.md" << std::optional<QByteArray>();
    // Refused like hard.md, although both of its names are inside.
    QTest::newRow("a file with two links inside") << "twice.md" << std::optional<QByteArray>();
    QTest::newRow("a pipe, without blocking") << "fifo.md" << std::optional<QByteArray>();
    QTest::newRow("a folder") << "docs" << std::optional<QByteArray>();
    QTest::newRow("missing") << "none.md" << std::optional<QByteArray>();
    // The full path of ws-private/secret starts with the workspace's path as text, yet the file is
    // refused.
    QTest::newRow("the sibling named like the workspace") << "../ws-private/secret" << std::optional<QByteArray>();
}

void TestConfinedFs::refusals()
{
    QFETCH(QString, path);
    QFETCH(std::optional<QByteArray>, expected);
    // The limit of 100 bytes exceeds every file used here.
    QCOMPARE(read(m_ws, path, 100), expected);
}

void TestConfinedFs::readsFromTheStart()
{
    // The file is 5004 bytes long: 5000 'x' followed by "tail".
    write(m_ws + QStringLiteral("/long.md"), QByteArray(5000, 'x') + "tail");
    // With a limit of 4000, only the first 4000 bytes, all 'x', come back, and the tail is never
    // reached.
    QCOMPARE(read(m_ws, QStringLiteral("long.md"), 4000), QByteArray(4000, 'x'));
    // A limit above the file's size returns all 5004 bytes.
    QCOMPARE(read(m_ws, QStringLiteral("long.md"), 10000), QByteArray(5000, 'x') + "tail");
    // The root may end in a slash.
    QCOMPARE(read(m_ws + QLatin1Char('/'), QStringLiteral("plain.md"), 100), std::optional<QByteArray>("plain"));
}

// A real path opens; a path that reaches the folder through a link does not, since the link may
// have been swapped in after the path was resolved.
void TestConfinedFs::realFolderOnly()
{
    const std::optional<platform::confined::Folder> real = platform::confined::openRealFolder(m_ws);
    QVERIFY(real);
    QCOMPARE(platform::confined::readFileBelow(*real, QStringLiteral("plain.md"), 100),
             std::optional<QByteArray>("plain"));
    // /linked is a symbolic link to the sibling. openRealFolder refuses it while openFolder
    // follows it.
    QVERIFY(!platform::confined::openRealFolder(m_ws + QStringLiteral("/linked")));
    QVERIFY(platform::confined::openFolder(m_ws + QStringLiteral("/linked")));
    // A folder that does not exist does not open either.
    QVERIFY(!platform::confined::openRealFolder(m_ws + QStringLiteral("/none")));
}

QTEST_GUILESS_MAIN(TestConfinedFs)
#include "tst_confined_fs.moc"
