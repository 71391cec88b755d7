// net_command against scripted TCP peers on 127.0.0.1 and a real redis-server: when the reply is
// complete, how it is cut, and what the agent is told when the peer is silent, closes or is absent.
#include "core/json_util.h"
#include "db_servers.h"
#include "run_task.h"
#include "services/executor/executor.h"
#include "services/executor/net_command.h"
#include "waits.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace {

// What a peer does once the message has arrived.
enum class Script {
    Nothing,    // stays silent and open
    Close,      // closes without a byte
    Reply,      // writes the reply and stays open
    ReplyClose, // writes the reply and closes
    SplitReply, // writes the reply in two chunks 150 ms apart and stays open
    Stream,     // writes the reply again every 2 ms, for ever
    Trickle,    // writes the reply again every 40 ms, for ever
};

// A TCP service that answers each connection by its script and keeps what it was sent.
class Peer : public QObject {
public:
    // Listens on loopback with port 0, so the system picks a free port, reported by port().
    Peer(Script script, QByteArray reply) : m_script(script), m_reply(std::move(reply))
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection; each is counted and answered by received().
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received(socket); });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
    const QByteArray &message() const { return m_message; }

private:
    void received(QTcpSocket *socket)
    {
        // Only the first chunk of the first connection runs the script; later chunks are only
        // appended to the message.
        const bool first = m_message.isEmpty();
        m_message += socket->readAll();
        if (!first)
            return;
        // Guards the delayed second half against the socket being deleted within the 150 ms.
        const QPointer<QTcpSocket> alive(socket);
        switch (m_script) {
        case Script::Nothing:
            break;
        case Script::Close:
            socket->disconnectFromHost();
            break;
        case Script::Reply:
            socket->write(m_reply);
            break;
        case Script::ReplyClose:
            socket->write(m_reply);
            socket->disconnectFromHost();
            break;
        case Script::SplitReply:
            // The first half by bytes now, the rest 150 ms later.
            socket->write(m_reply.left(m_reply.size() / 2));
            QTimer::singleShot(150, this, [this, alive] {
                if (alive)
                    alive->write(m_reply.mid(m_reply.size() / 2));
            });
            break;
        case Script::Stream:
        case Script::Trickle: {
            // Parented to the socket, so it is deleted with it; it writes only while the socket is
            // connected.
            auto *timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [this, socket] {
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(m_reply);
            });
            timer->start(m_script == Script::Stream ? 2 : 40);
            break;
        }
        }
    }

    QTcpServer m_server;
    Script m_script;
    QByteArray m_reply;
    // Everything received, from all connections together.
    QByteArray m_message;
    int m_connections = 0;
};

// Runs net_command through a LocalToolExecutor whose workspace path does not exist; each call
// waits for the tool's result.
ToolExecResult netCommand(const Json &args)
{
    LocalToolExecutor executor(QStringLiteral("/nonexistent-workspace"), {}, {});
    return waitTask(executor.execute(QStringLiteral("net_command"), args));
}

// The start of the observation for a reply that never became a whole document before the idle wait
// ran out.
const QString kIncomplete = QString::fromUtf8(
    "ERROR: incomplete/invalid response — the service (e.g. the Blender addon) may be busy or need restarting. "
    "Got so far: ");

} // namespace

// Needed for the Script column in replies_data.
Q_DECLARE_METATYPE(Script)

class TestNetCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void replies_data();
    void replies();
    void sendsTheMessageAsItIs();
    void argumentRefusals_data();
    void argumentRefusals();
    void unreachable();
    void defaultHostIsLoopback();
    void redis_data();
    void redis();
    void schema();

private:
    db_servers::Redis m_redis;
    // False when Redis could not be started; redis() then skips with m_redisWhy.
    bool m_redisUp = false;
    QString m_redisWhy;
};

void TestNetCommand::initTestCase()
{
    db_servers::Failure failure;
    m_redisUp = m_redis.start(&failure);
    m_redisWhy = failure.why;
    // A missing Redis program is tolerated; any other failure to start it fails the whole test
    // case.
    if (!m_redisUp && !failure.missing)
        QFAIL(qPrintable(failure.why));
}

void TestNetCommand::init()
{
    // Reset before every test: 1 s idle wait and a 2.5 s limit for the whole call, against which
    // the withinMs bounds in replies_data are set.
    net_command::setTiming({.idleMs = 1000, .deadlineMs = 2500});
}

void TestNetCommand::replies_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("observation"); // "{port}" is the peer's; a prefix when it ends with "…"
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("withinMs");
    // Appended when a reply is cut at 20,000 characters: 30,000 x's come back as 20,000 and this
    // marker.
    const QString marker = QString::fromUtf8("\n…[truncated]");
    QTest::newRow("object in two chunks, answered while open")
        << Script::SplitReply << QByteArray(R"({"status":"ok","result":{"n":1}})")
        << R"({"status":"ok","result":{"n":1}})" << true << 900;
    QTest::newRow("chunks split inside a character") << Script::SplitReply << QByteArray("{\"n\":\"\xC3\xA9\"}")
                                                     << QString::fromUtf8("{\"n\":\"é\"}") << true << 900;
    QTest::newRow("bare number") << Script::Reply << QByteArray("42") << "42" << true << 900;
    // Not a JSON document and the peer stays open, so the call waits out the idle time and reports
    // what came.
    QTest::newRow("plain line, then silence") << Script::Reply << QByteArray("hello\n") << kIncomplete + "hello\n"
                                              << false << 2400;
    // A partial reply is quoted to 300 characters: 1000 a's give 300.
    QTest::newRow("partial reply quoted to 300 characters")
        << Script::Reply << QByteArray(1000, 'a') << kIncomplete + QString(300, 'a') << false << 2400;
    QTest::newRow("silence") << Script::Nothing << QByteArray()
                             << "ERROR: no response from 127.0.0.1:{port} (reachable but silent)" << false << 2400;
    // A close with no bytes is a successful "(no response)".
    QTest::newRow("close without a byte") << Script::Close << QByteArray() << "(no response)" << true << 900;
    QTest::newRow("text, then close") << Script::ReplyClose << QByteArray("bye") << "bye" << true << 900;
    QTest::newRow("malformed bytes replaced")
        << Script::ReplyClose << QByteArray("a\xFF") << QString::fromUtf8("a\uFFFD") << true << 900;
    QTest::newRow("the service's own error")
        << Script::ReplyClose << QByteArray("ERROR: scene is busy") << "ERROR: scene is busy" << false << 900;
    QTest::newRow("30,000 characters, then close")
        << Script::ReplyClose << QByteArray(30000, 'x') << QString(20000, 'x') + marker << true << 2000;
    // 4096 bytes every 2 ms never leave the line idle, so the 20,000-character cap ends it.
    QTest::newRow("endless stream stops at the cap")
        << Script::Stream << QByteArray(4096, 'y') << QString(20000, 'y') + marker << true << 2000;
    // The whole call's limit: what came so far is answered whole, after a note, not cut to 300.
    QTest::newRow("trickle ends at the overall limit")
        << Script::Trickle << QByteArray(64, 'z')
        << QStringLiteral("ERROR: the reply from 127.0.0.1:{port} was still coming after 2.5 s and was cut there (the "
                          "service may be busy or stuck). Got so far: ")
               + QString(400, 'z') + QChar(0x2026)
        << false << 4000;
    // A second document straight after the first: the first is the answer, at once.
    QTest::newRow("two objects in one piece")
        << Script::Reply << QByteArray(R"({"a":1}{"b":2})") << R"({"a":1})" << true << 900;
    // The closing "]}" and the escaped quote inside the string do not end the first document; it
    // ends after the outer "]".
    QTest::newRow("two documents on two lines, the second unfinished")
        << Script::Reply << QByteArray("[{\"s\":\"]}\\\"\"}]\n{\"b\":") << "[{\"s\":\"]}\\\"\"}]" << true << 900;
    QTest::newRow("an object, then a number")
        << Script::Reply << QByteArray("{\"a\":1}\r\n-5") << "{\"a\":1}" << true << 900;
    // Words after an object leave the reply incomplete, unlike a number or a second object.
    QTest::newRow("an object, then words")
        << Script::Reply << QByteArray("{\"a\":1} trailing words\n") << kIncomplete + "{\"a\":1} trailing words\n"
        << false << 2400;
    QTest::newRow("an invalid object, then a valid one")
        << Script::Reply << QByteArray(R"({"a":}{"b":2})") << kIncomplete + R"({"a":}{"b":2})" << false << 2400;
    // No document, but the close ends the reply, so the text is returned whole as success.
    QTest::newRow("numbers and dashes are no documents")
        << Script::ReplyClose << QByteArray("404 - 2 Not Found\n") << "404 - 2 Not Found\n"
        << true << 900;
}

void TestNetCommand::replies()
{
    QFETCH(Script, script);
    QFETCH(QByteArray, reply);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    QFETCH(int, withinMs);
    Peer peer(script, reply);
    // The peer's port is known only now.
    observation.replace(QStringLiteral("{port}"), QString::number(peer.port()));
    QElapsedTimer clock;
    clock.start();
    const ToolExecResult result = netCommand(Json{{"host", "127.0.0.1"}, {"port", peer.port()}, {"message", "{}"}});
    const qint64 elapsed = clock.elapsed();
    // A trailing "…" marks a row compared as a prefix; chopped(1) removes it.
    if (observation.endsWith(QChar(0x2026)))
        QVERIFY2(result.observation.startsWith(observation.chopped(1)), qPrintable(result.observation.left(400)));
    else
        QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
    // Bounds how long the call took.
    QVERIFY2(elapsed < withinMs, qPrintable(QString::number(elapsed)));
}

void TestNetCommand::sendsTheMessageAsItIs()
{
    Peer peer(Script::Reply, "{}");
    const QString message = QString::fromUtf8("{\"type\":\"get_scene_info\",\"params\":{}} é");
    const ToolExecResult result = netCommand(Json{{"host", "127.0.0.1"},
                                                  {"port", QString::number(peer.port()).toStdString()},
                                                  {"message", json::toStd(message)}});
    QCOMPARE(result.observation, QStringLiteral("{}"));
    // The exact UTF-8 bytes arrive, with no line break added.
    QCOMPARE(peer.message(), message.toUtf8()); // no line break added
}

void TestNetCommand::argumentRefusals_data()
{
    QTest::addColumn<QByteArray>("args");
    // Each row lacks or spoils the port or the message; "{port}" is replaced with a live peer's
    // port so that only the message is at fault.
    QTest::newRow("no port") << QByteArray(R"({"host":"127.0.0.1","message":"{}"})");
    QTest::newRow("port zero") << QByteArray(R"({"host":"127.0.0.1","port":0,"message":"{}"})");
    QTest::newRow("negative port") << QByteArray(R"({"host":"127.0.0.1","port":"-5","message":"{}"})");
    QTest::newRow("port that is no whole number") << QByteArray(R"({"host":"127.0.0.1","port":"98.5","message":"{}"})");
    QTest::newRow("no message") << QByteArray(R"({"host":"127.0.0.1","port":"{port}"})");
    QTest::newRow("empty message") << QByteArray(R"({"host":"127.0.0.1","port":"{port}","message":""})");
}

void TestNetCommand::argumentRefusals()
{
    QFETCH(QByteArray, args);
    Peer peer(Script::Reply, "1");
    args.replace("{port}", QByteArray::number(peer.port()));
    const ToolExecResult result = netCommand(json::parse(args));
    QCOMPARE(result.observation, QStringLiteral("ERROR: net_command needs host, port, and message"));
    QCOMPARE(result.success, false);
    // Lets a queued connection be accepted, so zero connections shows the arguments were refused
    // before connecting.
    waits::settle(); // a connection made during the call is accepted from the queued events
    QCOMPARE(peer.connections(), 0);
}

void TestNetCommand::unreachable()
{
    // A port found free, so the connection is refused.
    const quint16 port = db_servers::freePort(); // nothing listens there
    ToolExecResult result = netCommand(Json{{"host", "127.0.0.1"}, {"port", port}, {"message", "{}"}});
    QCOMPARE(result.observation,
             QStringLiteral(
                 "ERROR: cannot reach 127.0.0.1:%1 (Connection refused). Is the service running + listening?")
                 .arg(port));
    QCOMPARE(result.success, false);
    // 70000 is above 65535 and is reported as "no such port".
    result = netCommand(Json{{"host", "127.0.0.1"}, {"port", 70000}, {"message", "{}"}});
    QCOMPARE(result.observation,
             QStringLiteral("ERROR: cannot reach 127.0.0.1:70000 (no such port). Is the service running + listening?"));
    QCOMPARE(result.success, false);
}

void TestNetCommand::defaultHostIsLoopback()
{
    Peer peer(Script::Reply, "[1,2]");
    // No host given: the call still reaches the peer on 127.0.0.1.
    const ToolExecResult result = netCommand(Json{{"port", peer.port()}, {"message", "{}"}});
    QCOMPARE(result.observation, QStringLiteral("[1,2]"));
    QCOMPARE(result.success, true);
}

void TestNetCommand::redis_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    // QUIT makes the server close, which completes the reply of all three commands.
    QTest::newRow("commands, then QUIT: the reply as the service closes")
        << QByteArray("SET k 5\r\nGET k\r\nQUIT\r\n") << "+OK\r\n$1\r\n5\r\n+OK\r\n"
        << true;
    QTest::newRow("PING: a reply that is no JSON document, then silence")
        << QByteArray("PING\r\n") << kIncomplete + "+PONG\r\n"
        << false;
    // The leading ':' keeps ":1" from counting as a number document, so the idle wait ends the
    // call.
    QTest::newRow("a number reply is not a whole document") << QByteArray("INCR n\r\n") << kIncomplete + ":1\r\n"
                                                            << false;
}

void TestNetCommand::redis()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    // Skips when initTestCase found no Redis program.
    if (!m_redisUp)
        QSKIP(qPrintable(m_redisWhy + QStringLiteral(" (scripts/install-deps.sh installs it)")));
    const ToolExecResult result = netCommand(
        Json{{"host", "127.0.0.1"}, {"port", m_redis.port()}, {"message", json::toStd(QString::fromUtf8(message))}});
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
}

void TestNetCommand::schema()
{
    const QByteArray expected =
        R"({"name":"net_command","description":"Open a TCP connection to host:port, send a raw text/JSON message, and return the response. Use for apps that expose a command socket. For the BlenderMCP addon (default localhost:9876) send JSON: {\"type\":\"execute_code\",\"params\":{\"code\":\"<Blender bpy python>\"}} to run code (e.g. set bpy.data.objects['Cube'].dimensions=(10,10,10)); or {\"type\":\"get_scene_info\",\"params\":{}} ; or {\"type\":\"get_object_info\",\"params\":{\"object_name\":\"Cube\"}}.","parameters":{"type":"object","properties":{"host":{"type":"string","description":"e.g. localhost"},"port":{"type":"integer","description":"e.g. 9876"},"message":{"type":"string","description":"the exact bytes to send, usually a JSON command"}},"required":["host","port","message"]}})";
    QCOMPARE(json::dump(executor::netCommandSchema()), expected);
    // Every call returns the same object.
    QVERIFY(&executor::netCommandSchema() == &executor::netCommandSchema());
}

QTEST_GUILESS_MAIN(TestNetCommand)
#include "tst_net_command.moc"
