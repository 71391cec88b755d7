/*
 * Tests EndpointSensor's static parsers for Windows netstat, tasklist and registry query output,
 * its address normalising and local-address choice, and the machine identifier. It also runs two
 * live scans against real loopback connections. The live scans install a provider table of host
 * name and provider name pairs, and cleanup empties it after every test function so no table
 * reaches the next test. scan returns a task whose optional Json report is empty when no
 * connection reaches a provider; a second scan started while one runs also yields empty. texts
 * flattens parsed rows to strings so one list comparison checks order and every field.
 */
#include "services/endpoint_sensor.h"

#include "json_keys.h"
#include "platform/machine_id.h"
#include "run_task.h"
#include "waits.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

QStringList texts(const QList<EndpointSensor::NetstatRow> &rows)
{
    QStringList out;
    for (const auto &row : rows)
        out << row.local + QLatin1Char('|') + row.peer + QLatin1Char('|') + row.pid + QLatin1Char('|') + row.image;
    return out;
}

} // namespace

class TestEndpointSensor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parseNetstatRows_data();
    void parseNetstatRows();
    void parseTasklist();
    void parseRegMachineGuid_data();
    void parseRegMachineGuid();
    void normalAddress_data();
    void normalAddress();
    void mostUsedLocal_data();
    void mostUsedLocal();
    void machineId();
    void liveScan();
    void nothingToReport();
    void cleanup();
};

void TestEndpointSensor::cleanup()
{
    // Runs after every test function and resets the provider table to empty.
    EndpointSensor::setProviderTable({});
}

void TestEndpointSensor::parseNetstatRows_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("rows");

    // netstat's heading lines carry no connection and must yield no row.
    const QString header = QStringLiteral(
        "\nActive Connections\n\n  Proto  Local Address          Foreign Address        "
        "State           PID\n");
    // Ports are dropped from both addresses, and the image stays empty when no bracketed name
    // follows a row.
    QTest::newRow("IPv4 rows") << header
                                      + QStringLiteral(
                                          "  TCP    192.168.1.5:52345      140.82.112.26:443      ESTABLISHED     "
                                          "1234\n  TCP    192.168.1.5:52346      104.18.6.192:443       "
                                          "CLOSE_WAIT      88\n")
                               << QStringList{QStringLiteral("192.168.1.5|140.82.112.26|1234|"),
                                              QStringLiteral("192.168.1.5|104.18.6.192|88|")};
    // LISTENING rows and a row owned by process 0 produce nothing, whatever its state.
    QTest::newRow("listening rows and process 0 left out")
        << header
               + QStringLiteral("  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1024\n"
                                "  TCP    [::]:445               [::]:0                 LISTENING       4\n"
                                "  TCP    10.0.0.5:50000         1.2.3.4:443            TIME_WAIT       0\n")
        << QStringList{};
    // Brackets, the port and the '%' zone suffix are stripped, and the last row may end without a
    // newline.
    QTest::newRow("IPv6 with zones") << QStringLiteral(
        "  TCP    [fe80::1c2b:3a4d:5e6f:7a8b%12]:50001   [fe80::1%12]:443   ESTABLISHED     777\n"
        "  TCP    [2001:db8::5]:50002    [2606:4700::6810:84e5]:443  ESTABLISHED  778")
                                     << QStringList{QStringLiteral("fe80::1c2b:3a4d:5e6f:7a8b|fe80::1|777|"),
                                                    QStringLiteral("2001:db8::5|2606:4700::6810:84e5|778|")};
    // Only a bracketed line names the program of the row above it. The unbracketed service line
    // CryptSvc and the ownership notice are passed over, so the third image stays empty.
    QTest::newRow("program names of -b") << QStringLiteral(
        "  TCP    10.0.0.5:50000   1.2.3.4:443    ESTABLISHED     10\n [chrome.exe]\n"
        "  TCP    10.0.0.5:50001   1.2.3.5:443    ESTABLISHED     11\n  CryptSvc\n [svchost.exe]\n"
        "  TCP    10.0.0.5:50002   1.2.3.6:443    ESTABLISHED     12\n Can not obtain ownership information\n")
                                         << QStringList{QStringLiteral("10.0.0.5|1.2.3.4|10|chrome.exe"),
                                                        QStringLiteral("10.0.0.5|1.2.3.5|11|svchost.exe"),
                                                        QStringLiteral("10.0.0.5|1.2.3.6|12|")};
    // A name before any row, a second name after the first (b.exe), and names after rows that were
    // left out (c.exe after LISTENING, d.exe after process 0) attach to nothing.
    QTest::newRow("a name with no row before it names nothing")
        << QStringLiteral(" [System]\n  TCP    10.0.0.5:50000   1.2.3.4:443    ESTABLISHED     10\n [a.exe]\n [b.exe]\n"
                          "  TCP    10.0.0.5:50001   0.0.0.0:0      LISTENING       11\n [c.exe]\n"
                          "  TCP    10.0.0.5:50002   1.2.3.4:443    ESTABLISHED     0\n [d.exe]\n")
        << QStringList{QStringLiteral("10.0.0.5|1.2.3.4|10|a.exe")};
    // '\r\n', a lone '\r' and '\n' each end a line.
    QTest::newRow("every kind of line break")
        << QStringLiteral("  TCP 10.0.0.5:1 1.2.3.4:443 ESTABLISHED 1\r\n [a.exe]\r\n  TCP 10.0.0.5:2 1.2.3.4:443 "
                          "ESTABLISHED 2\r [b.exe]\r  TCP 10.0.0.5:3 1.2.3.4:443 ESTABLISHED 3")
        << QStringList{QStringLiteral("10.0.0.5|1.2.3.4|1|a.exe"), QStringLiteral("10.0.0.5|1.2.3.4|2|b.exe"),
                       QStringLiteral("10.0.0.5|1.2.3.4|3|")};
    // UDP rows, a row with an extra trailing field, lowercase 'tcp' and a local address without a
    // port are all skipped.
    QTest::newRow("other protocols and shapes passed over") << QStringLiteral(
        "  UDP    0.0.0.0:5353   *:*     2000\n  TCP    10.0.0.5:50000   1.2.3.4:443    ESTABLISHED  10 x\n"
        "  tcp    10.0.0.5:50000   1.2.3.4:443    ESTABLISHED  10\n"
        "  TCP    10.0.0.5   1.2.3.4:443    ESTABLISHED  10\n")
                                                            << QStringList{};
}

void TestEndpointSensor::parseNetstatRows()
{
    QFETCH(QString, output);
    QFETCH(QStringList, rows);
    QCOMPARE(texts(EndpointSensor::parseNetstatRows(output)), rows);
}

void TestEndpointSensor::parseTasklist()
{
    // Each task line is a quoted CSV record whose first field is the image and second the pid, and
    // blanks around a record are trimmed. The INFO notice and the record with pid '12x' and only
    // three fields are skipped, leaving three entries.
    const QString output = QStringLiteral("\r\n\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
                                          "\"chrome.exe\",\"1234\",\"Console\",\"1\",\"120,404 K\"\r\n"
                                          "  \"Code.exe\",\"88\",\"Console\",\"1\",\"1 K\"  \r\n"
                                          "INFO: No tasks are running which match the specified criteria.\r\n"
                                          "\"broken.exe\",\"12x\",\"Console\"\r\n");
    const QHash<QString, QString> names = EndpointSensor::parseTasklist(output);
    QCOMPARE(names.size(), 3);
    QCOMPARE(names.value(QStringLiteral("1234")), QStringLiteral("chrome.exe"));
    QCOMPARE(names.value(QStringLiteral("88")), QStringLiteral("Code.exe"));
    // Process 0 is kept here, unlike in parseNetstatRows.
    QCOMPARE(names.value(QStringLiteral("0")), QStringLiteral("System Idle Process"));
}

void TestEndpointSensor::parseRegMachineGuid_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("guid");
    // The value after REG_SZ is returned as written, case kept; the error text gives an empty
    // string.
    QTest::newRow("found") << QStringLiteral(
        "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    "
        "REG_SZ    8A1F2C3D-4E5F-6071-8293-A4B5C6D7E8F9\r\n\r\n")
                           << QStringLiteral("8A1F2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    QTest::newRow("missing") << QStringLiteral(
        "ERROR: The system was unable to find the specified registry key or value.")
                             << QString();
    // A value too short to be a whole identifier gives an empty string.
    QTest::newRow("too short") << QStringLiteral("    MachineGuid    REG_SZ    8A1F") << QString();
}

void TestEndpointSensor::parseRegMachineGuid()
{
    QFETCH(QString, output);
    QFETCH(QString, guid);
    QCOMPARE(EndpointSensor::parseRegMachineGuid(output), guid);
}

void TestEndpointSensor::normalAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("normal");
    QTest::newRow("IPv4") << QStringLiteral("93.184.216.34") << QStringLiteral("93.184.216.34");
    QTest::newRow("IPv4 mapped into IPv6") << QStringLiteral("::ffff:93.184.216.34") << QStringLiteral("93.184.216.34");
    // The last two hex groups of a mapped address hold the four IPv4 bytes: 5d b8 d8 22 are 93 184
    // 216 34.
    QTest::newRow("mapped, in hex") << QStringLiteral("::ffff:5db8:d822") << QStringLiteral("93.184.216.34");
    // A long IPv6 form comes back in lowercase compressed form.
    QTest::newRow("IPv6 written long") << QStringLiteral("2001:0DB8:0000:0000:0000:0000:0000:0001")
                                       << QStringLiteral("2001:db8::1");
    QTest::newRow("zone and brackets") << QStringLiteral("[fe80::1%eth0]") << QStringLiteral("fe80::1");
    // Text that doesn't parse as an address is returned unchanged.
    QTest::newRow("not an address") << QStringLiteral("?") << QStringLiteral("?");
}

void TestEndpointSensor::normalAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, normal);
    QCOMPARE(EndpointSensor::normalAddress(address), normal);
}

void TestEndpointSensor::mostUsedLocal_data()
{
    QTest::addColumn<QStringList>("locals");
    QTest::addColumn<QString>("chosen");
    const QString a = QStringLiteral("10.0.0.5");
    const QString b = QStringLiteral("192.168.1.7");
    // a appears three times and b five times, so b is chosen.
    QTest::newRow("3 against 5") << QStringList{a, b, a, b, b, a, b, b} << b;
    // On a tie the address counted first wins, here b as the list's first entry.
    QTest::newRow("4 against 4: the first counted") << QStringList{b, a, a, b, a, b, a, b} << b;
    // Any 127.x address, '::1' and empty entries are not counted, so a wins with a single count.
    QTest::newRow("loopback never") << QStringList{QStringLiteral("127.0.0.1"),
                                                   QStringLiteral("127.5.5.5"),
                                                   QStringLiteral("::1"),
                                                   a,
                                                   QStringLiteral("127.0.0.1"),
                                                   QString(),
                                                   QString()}
                                    << a;
    // With nothing counted the choice is an empty string.
    QTest::newRow("nothing counted") << QStringList{QStringLiteral("127.0.0.1"), QString()} << QString();
}

void TestEndpointSensor::mostUsedLocal()
{
    QFETCH(QStringList, locals);
    QFETCH(QString, chosen);
    QCOMPARE(EndpointSensor::mostUsedLocal(locals), chosen);
}

void TestEndpointSensor::machineId()
{
    // With an installation id from the platform the result is that id lowercased and strong;
    // otherwise it is the lowercased host name and not strong.
    const QString system = platform::installationId();
    const QString id = waitTask(EndpointSensor::machineId());
    if (system.isEmpty()) {
        QCOMPARE(id, QSysInfo::machineHostName().toLower());
        QVERIFY(!EndpointSensor::machineIdStrong());
    } else {
        QCOMPARE(id, system.toLower());
        QVERIFY(EndpointSensor::machineIdStrong());
    }
    // A second call must give the same id.
    QCOMPARE(waitTask(EndpointSensor::machineId()), id);
}

// A child process connected to a local server whose name stands in the provider table; the
// server's own end of the connection belongs to this process.
void TestEndpointSensor::liveScan()
{
    QTcpServer server;
    // Listening on both families, the accepted end shows as IPv4 mapped into IPv6 where the system
    // has IPv6: it must still count as the looked-up IPv4 address.
    QVERIFY(server.listen(QHostAddress::Any));
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    // 'nowhere.invalid' is in the reserved .invalid domain and resolves to nothing, while
    // localhost resolves to loopback, so every matched connection here is tagged Loopback.
    EndpointSensor::setProviderTable({{QStringLiteral("nowhere.invalid"), QStringLiteral("Nobody")},
                                      {QStringLiteral("localhost"), QStringLiteral("Loopback")}});

    QProcess child;
    // bash opens descriptor 3 as a TCP connection to the server, then exec replaces the shell with
    // sleep in the same process. The connection therefore keeps the child's pid and shows sleep as
    // its image, and the 30 seconds keep it open through the scan.
    child.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && exec sleep 30").arg(server.serverPort())});
    // Waits for the accept so both ends of the connection exist before scanning.
    QVERIFY(accepted.wait(waits::kLimitMs));
    const QString childPid = QString::number(child.processId());
    const QString selfPid = QString::number(QCoreApplication::applicationPid());

    // A second scan does not start while one runs.
    auto first = EndpointSensor::scan();
    // The second call finishes at once with no report while first is still pending.
    QVERIFY(!waitTask(EndpointSensor::scan()));
    // The first scan is given up to 30 seconds.
    const std::optional<Json> report = waitTask(std::move(first), 30000);
    // The child is killed only after the scan, so its connection existed throughout it.
    child.kill();
    child.waitForFinished();
    QVERIFY(report);

    // Top-level keys are compared in order.
    QCOMPARE(jsonKeys(*report),
             (QStringList{QStringLiteral("machine_id"), QStringLiteral("machine_id_strong"), QStringLiteral("hostname"),
                          QStringLiteral("client"), QStringLiteral("local_ip"), QStringLiteral("connections")}));
    QCOMPARE(jsonText((*report)["machine_id"]), waitTask(EndpointSensor::machineId()));
    QCOMPARE((*report)["machine_id_strong"].get<bool>(), EndpointSensor::machineIdStrong());
    QCOMPARE(jsonText((*report)["hostname"]), QSysInfo::machineHostName());
    QCOMPARE(jsonText((*report)["client"]), QStringLiteral("desktop"));
    // Every connection is on loopback, so the machine's own address stands in.
    QCOMPARE(jsonText((*report)["local_ip"]), waitTask(EndpointSensor::localIp()));

    bool childSeen = false;
    bool selfSeen = false;
    // Other loopback connections may show up too. Each must carry the full key set and the
    // Loopback provider, but only the child's and this process's entries are checked field by
    // field.
    for (const Json &entry : (*report)["connections"]) {
        QCOMPARE(jsonKeys(entry),
                 (QStringList{QStringLiteral("process"), QStringLiteral("pid"), QStringLiteral("provider"),
                              QStringLiteral("peer"), QStringLiteral("sanctioned")}));
        QCOMPARE(jsonText(entry["provider"]), QStringLiteral("Loopback"));
        if (jsonText(entry["pid"]) == childPid) {
            childSeen = true;
            QCOMPARE(jsonText(entry["process"]), QStringLiteral("sleep"));
            QCOMPARE(jsonText(entry["peer"]), QStringLiteral("127.0.0.1"));
            // The child's connection is reported as not sanctioned.
            QCOMPARE(entry["sanctioned"].get<bool>(), false);
        } else if (jsonText(entry["pid"]) == selfPid) {
            selfSeen = true;
            // This process's accepted end has the child's address as peer, in IPv4 form, and is
            // reported as sanctioned.
            QCOMPARE(jsonText(entry["peer"]), QStringLiteral("127.0.0.1"));
            QCOMPARE(entry["sanctioned"].get<bool>(), true);
        }
    }
    QVERIFY(childSeen);
    QVERIFY(selfSeen);
}

void TestEndpointSensor::nothingToReport()
{
    QTcpServer server;
    // The server listens on loopback only, and a socket of this process connects, so a real
    // connection exists during the scan.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(accepted.wait(waits::kLimitMs));
    // The connection exists, but to no provider's address.
    EndpointSensor::setProviderTable({{QStringLiteral("nowhere.invalid"), QStringLiteral("Nobody")}});
    // With only nowhere.invalid in the table, no connection reaches a provider and the scan yields
    // no report.
    QVERIFY(!waitTask(EndpointSensor::scan(), 30000));
}

QTEST_GUILESS_MAIN(TestEndpointSensor)
#include "tst_endpoint_sensor.moc"
