/*
 * Tests readTcpConnections, which joins the kernel's TCP tables with the socket links each process
 * holds, giving each connection its local address, peer, pid and program name. fakeRoot builds a
 * proc-style tree in a temporary folder, with net/tcp and net/tcp6 and, per process, comm, exe,
 * cmdline and fd links of the form socket:[inode]. The rows read from that tree are compared, in
 * order, as "local|peer|pid|name" texts. noTables checks that a root with no tables gives no
 * result at all, and liveLoopback finds a loopback connection the test itself opens on the real
 * system.
 */
#include "platform/tcp_table.h"
#include "waits.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// One line of /proc/net/tcp or tcp6 as the kernel writes it.
QByteArray line(const char *local, const char *remote, const char *state, const char *inode)
{
    // The inode lands in the column that the header names inode. The owner is found by matching a
    // process's socket:[inode] link against it.
    return QByteArray("   0: ") + local + ' ' + remote + ' ' + state
           + " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The tables' first lines, written ahead of the rows in fakeRoot.
const QByteArray Header4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const QByteArray Header6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Addresses as the kernel prints them (each 32-bit word in the machine's byte order, here little
// endian) and as they read.
const char *Local4 = "0500000A:C350";                          // 10.0.0.5:50000
const char *Peer4 = "22D8B85D:01BB";                           // 93.184.216.34:443
const char *Any4 = "00000000:0000";                            // 0.0.0.0:0
const char *Local6 = "B80D0120000000000000000002000000:C350";  // 2001:db8::2
const char *Peer6 = "B80D0120000000000000000001000000:01BB";   // 2001:db8::1
const char *Mapped6 = "0000000000000000FFFF00000500000A:01BB"; // ::ffff:10.0.0.5

struct Process {
    // Used as the name of the process's folder under the root.
    QString pid;
    QString comm;            // empty: no comm file
    QStringList fds;         // link targets; "file:" makes a plain file, "nodir" leaves fd/ out, "closed"
                             // makes fd/ a file that no one can list (root reads any folder)
    QString exe = {};        // the executable link's target; empty: no link, as for another user's process
    QByteArray cmdline = {}; // empty: no cmdline file
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    // section with 0 and -2 drops the last path component, so "/r/4242/fd/3" creates "/r/4242/fd".
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

void makeProcess(const QString &root, const Process &process)
{
    const QString base = root + QLatin1Char('/') + process.pid;
    QDir().mkpath(base);
    // comm is written with a trailing newline, as the kernel writes it.
    if (!process.comm.isEmpty())
        writeFile(base + QStringLiteral("/comm"), process.comm.toUtf8() + '\n');
    if (!process.exe.isEmpty())
        QVERIFY(
            ::symlink(process.exe.toUtf8().constData(), QFile::encodeName(base + QStringLiteral("/exe")).constData())
            == 0);
    if (!process.cmdline.isEmpty())
        writeFile(base + QStringLiteral("/cmdline"), process.cmdline);
    // "nodir" and "closed" stand alone in fds and make no descriptors.
    if (process.fds == QStringList{QStringLiteral("nodir")})
        return;
    if (process.fds == QStringList{QStringLiteral("closed")}) {
        writeFile(base + QStringLiteral("/fd"), "not a folder");
        return;
    }
    QDir().mkpath(base + QStringLiteral("/fd"));
    // Descriptors are numbered from 3 on, one per target.
    int n = 3;
    for (const QString &target : process.fds) {
        const QString fd = base + QStringLiteral("/fd/") + QString::number(n++);
        // A regular file in fd/, so there is no link target to read.
        if (target.startsWith(QLatin1String("file:")))
            writeFile(fd, "not a link");
        else
            QVERIFY(::symlink(target.toUtf8().constData(), QFile::encodeName(fd).constData()) == 0);
    }
}

QStringList texts(const QList<platform::TcpConnection> &rows)
{
    QStringList out;
    for (const auto &row : rows)
        out << row.local + QLatin1Char('|') + row.peer + QLatin1Char('|') + row.pid + QLatin1Char('|') + row.image;
    return out;
}

} // namespace

// Lets the list of fake processes be a QTest data column.
Q_DECLARE_METATYPE(QList<Process>)

class TestTcpTable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fakeRoot_data();
    void fakeRoot();
    void noTables();
    void liveLoopback();
};

void TestTcpTable::fakeRoot_data()
{
    QTest::addColumn<QByteArray>("tcp"); // the lines after the header; "-" leaves the file out
    QTest::addColumn<QByteArray>("tcp6");
    QTest::addColumn<QList<Process>>("processes");
    QTest::addColumn<QStringList>("expected");

    // Process 4242, "curl", holds socket inode 5555.
    const QList<Process> owner = {{QStringLiteral("4242"), QStringLiteral("curl"), {QStringLiteral("socket:[5555]")}}};
    QTest::newRow("established IPv4") << line(Local4, Peer4, "01", "5555") << QByteArray() << owner
                                      << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|curl")};
    // A peer of all zeros, the listening case, is left out.
    QTest::newRow("listening left out") << line(Local4, Any4, "0A", "5555") << QByteArray() << owner << QStringList{};
    QTest::newRow("remote port 0 left out")
        << line(Local4, "22D8B85D:0000", "07", "5555") << QByteArray() << owner << QStringList{};
    // Inode 0, a socket that no one holds, is left out.
    QTest::newRow("closed, held by nobody") << line(Local4, Peer4, "06", "0") << QByteArray() << owner << QStringList{};
    // No process holds 7777, and no process's descriptors are hidden, so the row is dropped; row
    // 729 shows the contrast.
    QTest::newRow("socket no process holds")
        << line(Local4, Peer4, "01", "7777") << QByteArray() << owner << QStringList{};
    QTest::newRow("IPv6") << QByteArray() << line(Local6, Peer6, "01", "5555") << owner
                          << QStringList{QStringLiteral("2001:db8::2|2001:db8::1|4242|curl")};
    // A mapped IPv4 peer is printed in the ::ffff: dotted form.
    QTest::newRow("IPv4 mapped into IPv6 as the system shows it")
        << QByteArray() << line(Local6, Mapped6, "01", "5555") << owner
        << QStringList{QStringLiteral("2001:db8::2|::ffff:10.0.0.5|4242|curl")};
    // A missing tcp6 file does not stop tcp from being read.
    QTest::newRow("no tcp6 file") << line(Local4, Peer4, "01", "5555") << QByteArray("-") << owner
                                  << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|curl")};
    // A blank line, a short row, an address that is not hex and an inode that is not a number are
    // each skipped; only the well-formed line yields a row.
    QTest::newRow("odd rows passed over")
        << QByteArray("\n   1: short line\n   2: XYZ:01BB 22D8B85D:01BB 01 0:0 0:0 0 0 0 5555 1\n")
               + line(Local4, Peer4, "01", "5555") + "   3: 0500000A:C350 22D8B85D:01BB 01 0:0 0:0 0 0 0 abc 1\n"
        << QByteArray() << owner << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|curl")};
    // The kernel writes the table in pieces while sockets come and go, so one read can list a
    // socket twice.
    QTest::newRow("a socket listed twice counts once")
        << line(Local4, Peer4, "01", "5555") + line(Local4, Peer4, "01", "5555") << QByteArray() << owner
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|curl")};
    // Rows follow the tables, tcp before tcp6, not pid order: process 20 comes first.
    QTest::newRow("table order, both families")
        << line(Local4, Peer4, "01", "5555") << line(Local6, Peer6, "01", "6666")
        << QList<Process>{{QStringLiteral("10"), QStringLiteral("a"), {QStringLiteral("socket:[6666]")}},
                          {QStringLiteral("20"), QStringLiteral("b"), {QStringLiteral("socket:[5555]")}}}
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|20|b"), QStringLiteral("2001:db8::2|2001:db8::1|10|a")};
    // Pid 200 wins even though it is listed second.
    QTest::newRow("shared socket goes to the lowest pid")
        << line(Local4, Peer4, "01", "5555") << QByteArray()
        << QList<Process>{{QStringLiteral("300"), QStringLiteral("child"), {QStringLiteral("socket:[5555]")}},
                          {QStringLiteral("200"), QStringLiteral("parent"), {QStringLiteral("socket:[5555]")}}}
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|200|parent")};
    // Process 50 has no fd folder. Process 60 has a plain file, a pipe with the same inode number,
    // a non-numeric socket and a socket without a closing bracket, none of which match. Process 70
    // has no comm and matches after a /dev/null link, so the row has pid 70 and an empty name.
    QTest::newRow("unreadable descriptors and other links passed over")
        << line(Local4, Peer4, "01", "5555") << QByteArray()
        << QList<Process>{{QStringLiteral("50"), QStringLiteral("x"), {QStringLiteral("nodir")}},
                          {QStringLiteral("60"),
                           QStringLiteral("y"),
                           {QStringLiteral("file:"), QStringLiteral("pipe:[5555]"), QStringLiteral("socket:[abc]"),
                            QStringLiteral("socket:[5555")}},
                          {QStringLiteral("70"),
                           QString(),
                           {QStringLiteral("/dev/null"), QStringLiteral("socket:[5555]")}}}
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|70|")};
    const Process closed{QStringLiteral("99"), QStringLiteral("sshd"), {QStringLiteral("closed")}};
    // Since process 99's fd folder cannot be listed, 7777 might be its socket. The row is kept
    // with an empty pid and name, unlike row 689, and it keeps its place in table order.
    QTest::newRow("owner closed to us: kept without pid and name")
        << line(Local4, Peer4, "01", "7777") + line(Local4, Peer4, "01", "5555") << QByteArray()
        << QList<Process>{owner.first(), closed}
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34||"), QStringLiteral("10.0.0.5|93.184.216.34|4242|curl")};
    // Process 98 has no fd folder at all, which does not count as hidden descriptors, so 7777 is
    // still dropped.
    QTest::newRow("a process gone meanwhile hides nothing")
        << line(Local4, Peer4, "01", "7777") << QByteArray()
        << QList<Process>{owner.first(), {QStringLiteral("98"), QString(), {QStringLiteral("nodir")}}} << QStringList{};
    // Builds process 4242 with a 15-character comm, the length the kernel cuts names to, together
    // with the given exe target and command line.
    const auto named = [](QString exe, QByteArray cmdline) {
        return QList<Process>{{QStringLiteral("4242"),
                               QStringLiteral("chromium-browse"),
                               {QStringLiteral("socket:[5555]")},
                               std::move(exe),
                               std::move(cmdline)}};
    };
    // The exe link's last path component takes precedence over comm.
    QTest::newRow("name of the executable, not the cut short one")
        << line(Local4, Peer4, "01", "5555") << QByteArray()
        << named(QStringLiteral("/usr/lib/chromium/chromium-browser-stable"),
                 QByteArrayLiteral("chromium\0--type=gpu\0"))
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|chromium-browser-stable")};
    // The " (deleted)" suffix on the link target is dropped.
    QTest::newRow("executable deleted since it started")
        << line(Local4, Peer4, "01", "5555") << QByteArray()
        << named(QStringLiteral("/opt/app/app-server-daemon (deleted)"), QByteArray())
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|app-server-daemon")};
    // Without an exe link, the base name of the first NUL-separated argument is used.
    QTest::newRow("first word of the command line when the link is closed")
        << line(Local4, Peer4, "01", "5555") << QByteArray()
        << named(QString(), QByteArrayLiteral("/usr/lib/chromium/chromium-browser-stable\0--type=renderer\0"))
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|chromium-browser-stable")};
    // A command line without NULs is split at spaces, and the first word's base name is used.
    QTest::newRow("command line rewritten as one text")
        << line(Local4, Peer4, "01", "5555") << QByteArray()
        << named(QString(), "/usr/lib/chromium/chromium-browser-stable --type=renderer --lang=en")
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|chromium-browser-stable")};
    // A command line holding only a NUL gives no name, so comm is used.
    QTest::newRow("kernel's short name last")
        << line(Local4, Peer4, "01", "5555") << QByteArray() << named(QString(), QByteArrayLiteral("\0"))
        << QStringList{QStringLiteral("10.0.0.5|93.184.216.34|4242|chromium-browse")};
}

void TestTcpTable::fakeRoot()
{
    QFETCH(QByteArray, tcp);
    QFETCH(QByteArray, tcp6);
    QFETCH(QList<Process>, processes);
    QFETCH(QStringList, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // "-" leaves the file out entirely; an empty row set still gets its header.
    if (tcp != "-")
        writeFile(root.filePath(QStringLiteral("net/tcp")), Header4 + tcp);
    if (tcp6 != "-")
        writeFile(root.filePath(QStringLiteral("net/tcp6")), Header6 + tcp6);
    QDir().mkpath(root.filePath(QStringLiteral("self"))); // not a process id: passed over
    for (const Process &process : processes)
        makeProcess(root.path(), process);

    const auto rows = platform::readTcpConnections(root.path());
    // Both tables exist here, so there is a result, even when it has no rows.
    QVERIFY(rows);
    QCOMPARE(texts(*rows), expected);
}

void TestTcpTable::noTables()
{
    QTemporaryDir root;
    // With neither table present, there is no result, as opposed to an empty list.
    QVERIFY(!platform::readTcpConnections(root.path()));
}

void TestTcpTable::liveLoopback()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    // Waiting for the accept ensures that both ends of the connection exist before the table is
    // read.
    QVERIFY(accepted.wait(waits::kLimitMs));

    QFile comm(QStringLiteral("/proc/self/comm"));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    // The kernel's name for this process, trimmed of its newline, is the name expected in the
    // rows.
    const QString self = QString::fromUtf8(comm.readAll()).trimmed();
    const QString pid = QString::number(::getpid());

    // With no root given, the reader looks at the real system.
    const auto rows = platform::readTcpConnections();
    QVERIFY(rows);
    QStringList mine;
    for (const auto &row : *rows) {
        // Keeps only the rows owned by this process, since other connections on the machine vary.
        if (row.pid == pid)
            mine << texts({row});
    }
    // Both ends of the connection, and not the listening socket.
    const QString end = QStringLiteral("127.0.0.1|127.0.0.1|") + pid + QLatin1Char('|') + self;
    QCOMPARE(mine, (QStringList{end, end}));
}

QTEST_GUILESS_MAIN(TestTcpTable)
#include "tst_tcp_table.moc"
