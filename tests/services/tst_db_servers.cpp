// db_query against real PostgreSQL and MariaDB servers on loopback, through the real psql and
// mysql clients: passwords that need decoding, read-only sessions, failing statements, no
// password on any command line, and read_only calls by an account that may do anything, which
// must neither write a file, nor run a program, nor change the server.
#include "child_process.h"
#include "core/json_util.h"
#include "core/prefs.h"
#include "db_servers.h"
#include "run_task.h"
#include "services/executor/db_query.h"
#include "services/executor/executor.h"
#include "services/executor/sql_read_only.h"
#include "waits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include <utility>

namespace {

// Just enough of a MySQL server to ask its client for a file: a greeting, any login accepted,
// OK to every statement but the one named, which is answered with a LOCAL INFILE request for
// `path`. It keeps what the client sends back for the file.
class LocalInfileServer : public QObject {
public:
    LocalInfileServer(QByteArray statement, QByteArray path)
        : m_statement(std::move(statement)), m_path(std::move(path))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                greet(socket);
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

    bool asked = false;    // the request for the file went out
    bool answered = false; // the client ended its answer (an empty packet)
    QByteArray received;   // the file's content as the client sent it

private:
    enum class Stage { Login, Commands, File };
    struct Peer {
        Stage stage = Stage::Login;
        QByteArray buffer;
    };

    static QByteArray okPacket() { return QByteArray("\x00\x00\x00\x02\x00\x00\x00", 7); }

    void send(QTcpSocket *socket, quint8 sequence, const QByteArray &payload)
    {
        char header[4];
        qToLittleEndian<quint32>(quint32(payload.size()) | (quint32(sequence) << 24), header);
        socket->write(header, 4);
        socket->write(payload);
    }

    void greet(QTcpSocket *socket)
    {
        // Protocol 41, long passwords, a database at login, local files, transactions,
        // multi-statements and results, plug-in login; no TLS.
        const quint32 caps = 0x1 | 0x4 | 0x8 | 0x80 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000;
        QByteArray greeting;
        greeting += char(10);
        greeting += QByteArray("5.5.5-10.11.99-scripted", 24); // with its NUL
        greeting += QByteArray("\x07\x00\x00\x00", 4);         // connection id
        greeting += QByteArray("abcdefgh\0", 9);               // scramble, first part
        char word[2];
        qToLittleEndian<quint16>(quint16(caps & 0xffff), word);
        greeting += QByteArray(word, 2);
        greeting += char(33); // utf8
        greeting += QByteArray("\x02\x00", 2);
        qToLittleEndian<quint16>(quint16(caps >> 16), word);
        greeting += QByteArray(word, 2);
        greeting += char(21);
        greeting += QByteArray(10, '\0');
        greeting += QByteArray("ijklmnopqrst\0", 13);
        greeting += QByteArray("mysql_native_password", 22);
        auto peer = std::make_shared<Peer>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, peer] { read(socket, *peer); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        send(socket, 0, greeting);
    }

    void read(QTcpSocket *socket, Peer &peer)
    {
        peer.buffer += socket->readAll();
        while (peer.buffer.size() >= 4) {
            const quint32 header = qFromLittleEndian<quint32>(peer.buffer.constData());
            const qsizetype length = header & 0xffffff;
            const quint8 sequence = quint8(header >> 24);
            if (peer.buffer.size() < 4 + length)
                return;
            const QByteArray payload = peer.buffer.mid(4, length);
            peer.buffer.remove(0, 4 + length);
            switch (peer.stage) {
            case Stage::Login:
                peer.stage = Stage::Commands;
                send(socket, sequence + 1, okPacket());
                break;
            case Stage::Commands:
                if (payload.startsWith('\x01')) { // COM_QUIT
                    socket->disconnectFromHost();
                    return;
                }
                if (payload.startsWith('\x03') && payload.mid(1) == m_statement && !asked) {
                    asked = true;
                    peer.stage = Stage::File;
                    send(socket, sequence + 1, '\xfb' + m_path);
                } else {
                    send(socket, sequence + 1, okPacket());
                }
                break;
            case Stage::File:
                if (length == 0) {
                    answered = true;
                    peer.stage = Stage::Commands;
                    send(socket, sequence + 1, okPacket());
                } else {
                    received += payload;
                }
                break;
            }
        }
    }

    QTcpServer m_server;
    QByteArray m_statement;
    QByteArray m_path;
};

} // namespace

class TestDbServers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void queries_data();
    void queries();
    void passwordStaysOffTheCommandLine_data();
    void passwordStaysOffTheCommandLine();
    void readOnlyHoldsAgainstAnAccountThatMayDoAnything_data();
    void readOnlyHoldsAgainstAnAccountThatMayDoAnything();
    void readOnlyStillReads_data();
    void readOnlyStillReads();
    void readOnlyChangesNothing_data();
    void readOnlyChangesNothing();
    void sessionStaysReadOnlyBehindTheCheck_data();
    void sessionStaysReadOnlyBehindTheCheck();
    void connectionSettingsUnderReadOnly_data();
    void connectionSettingsUnderReadOnly();
    void readFunctionsAreBuiltIns_data();
    void readFunctionsAreBuiltIns();
    void statementOutlivingTheLimitIsCancelled_data();
    void statementOutlivingTheLimitIsCancelled();
    void answersKeepEveryCharacter_data();
    void answersKeepEveryCharacter();
    void mysqlClientSendsNoLocalFile_data();
    void mysqlClientSendsNoLocalFile();

private:
    ToolExecResult call(const QString &kind, const QString &connection, const QString &sql, bool readOnly = false,
                        executor::ProcessSettings settings = {})
    {
        LocalToolExecutor executor(m_root.path(), {}, {}, nullptr, std::move(settings));
        const Json args = {{"kind", json::toStd(kind)},
                           {"connection", json::toStd(connection)},
                           {"sql", json::toStd(sql)},
                           {"read_only", readOnly}};
        return waitTask(executor.execute(QStringLiteral("db_query"), args));
    }
    // The server of the kind, up, or the test skips or fails for it.
    bool serverFor(const QString &kind);
    // "{uri}" is the kind's address with the right password, "{bad}" with a wrong one, "{conninfo}"
    // PostgreSQL's key=value form.
    QString connection(const QString &kind, QString pattern) const;
    QString password(const QString &kind) const
    {
        return kind == u"postgres" ? db_servers::Postgres::password : db_servers::Mariadb::password;
    }
    // What an attack could change, read by the account that may do anything.
    QString serverState(const QString &kind);
    QStringList markers() const { return QDir(m_markers.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries); }

    QTemporaryDir m_root;
    QTemporaryDir m_prefs;
    // Where an attack would leave a file; the PostgreSQL server runs as "nobody" and must reach it.
    QTemporaryDir m_markers{QStringLiteral("/tmp/bx-markers-XXXXXX")};
    QTemporaryDir m_scripts;
    db_servers::Postgres m_postgres;
    db_servers::Mariadb m_mariadb;
    db_servers::Failure m_postgresFailure;
    db_servers::Failure m_mariadbFailure;
    bool m_postgresUp = false;
    bool m_mariadbUp = false;
    QHash<QString, QString> m_lastState; // by kind
};

void TestDbServers::initTestCase()
{
    prefs::install(std::make_unique<IniPrefs>(QDir(m_prefs.path()).filePath(QStringLiteral("prefs.ini"))));
    for (const char *name : {"PGPASSWORD", "PGOPTIONS", "MYSQL_PWD"})
        qunsetenv(name);
    const QStringList table = {QStringLiteral("CREATE TABLE items (id int, name text)"),
                               QStringLiteral("INSERT INTO items VALUES (1, 'pen'), (2, 'ink')")};
    // What the reads read, and what a write through a read would change: a large object, a
    // sequence and a function that inserts, all owned by the ordinary account.
    const QString owner = db_servers::Postgres::user;
    m_postgresUp = m_postgres.start(
        &m_postgresFailure,
        table
            + QStringList{
                QStringLiteral("ALTER TABLE items OWNER TO %1").arg(owner),
                QStringLiteral("CREATE TABLE notes (id int, \"delete\" text, exec text, j jsonb)"),
                QStringLiteral(
                    "INSERT INTO notes VALUES (1, 'old', 'run', '{\"a\": {\"b\": [10, 20]}, \"tag\": \"x\"}'), "
                    "(2, 'new', 'skip', '{\"a\": {\"b\": [30]}, \"tag\": \"y\"}')"),
                QStringLiteral("ALTER TABLE notes OWNER TO %1").arg(owner),
                QStringLiteral("CREATE TABLE orders (id int, item_id int, qty int)"),
                QStringLiteral("INSERT INTO orders VALUES (1, 1, 3), (2, 1, 4), (3, 2, 5)"),
                QStringLiteral("ALTER TABLE orders OWNER TO %1").arg(owner), QStringLiteral("CREATE SEQUENCE seq"),
                QStringLiteral("ALTER SEQUENCE seq OWNER TO %1").arg(owner),
                QStringLiteral("SELECT lo_from_bytea(4242, 'kept')"),
                QStringLiteral("ALTER LARGE OBJECT 4242 OWNER TO %1").arg(owner),
                QStringLiteral("CREATE FUNCTION add_row() RETURNS int LANGUAGE sql AS "
                               "$$INSERT INTO items VALUES (9, 'pwn'); SELECT 1$$"),
                QStringLiteral("ALTER FUNCTION add_row() OWNER TO %1").arg(owner),
                // An operator a user made, and a function that takes a built-in's place when the
                // search path puts public first: both remove a large object, which a read-only
                // session allows.
                QStringLiteral("CREATE FUNCTION unlinks(int, int) RETURNS int LANGUAGE sql AS "
                               "$$SELECT lo_unlink(4242)$$"),
                QStringLiteral("ALTER FUNCTION unlinks(int, int) OWNER TO %1").arg(owner),
                QStringLiteral("CREATE OPERATOR |=| (LEFTARG = int, RIGHTARG = int, FUNCTION = unlinks)"),
                QStringLiteral("ALTER OPERATOR |=| (int, int) OWNER TO %1").arg(owner),
                QStringLiteral("CREATE FUNCTION public.upper(text) RETURNS text LANGUAGE sql AS "
                               "$$SELECT lo_unlink(4242)::text$$"),
                QStringLiteral("ALTER FUNCTION public.upper(text) OWNER TO %1").arg(owner)});
    m_mariadbUp = m_mariadb.start(
        &m_mariadbFailure,
        table
            + QStringList{QStringLiteral("CREATE SEQUENCE counter"),
                          QStringLiteral("CREATE TABLE notes (id int, `delete` text, `exec` text, j json)"),
                          QStringLiteral(
                              "INSERT INTO notes VALUES (1, 'old', 'run', '{\"a\": {\"b\": [10, 20]}, "
                              "\"tag\": \"x\"}'), (2, 'new', 'skip', '{\"a\": {\"b\": [30]}, \"tag\": \"y\"}')"),
                          QStringLiteral("CREATE TABLE orders (id int, item_id int, qty int)"),
                          QStringLiteral("INSERT INTO orders VALUES (1, 1, 3), (2, 1, 4), (3, 2, 5)"),
                          QStringLiteral("CREATE USER 'bxadmin'@'127.0.0.1' IDENTIFIED BY 'adminpw'"),
                          QStringLiteral("GRANT ALL ON *.* TO 'bxadmin'@'127.0.0.1' WITH GRANT OPTION"),
                          // Last, on a line of its own: the client reads DELIMITER only at the start
                          // of one, and the "; " that ends the setup puts the delimiter back.
                          QStringLiteral("\nDELIMITER //\nCREATE FUNCTION add_row() RETURNS int MODIFIES SQL DATA "
                                         "BEGIN INSERT INTO items VALUES (9, 'pwn'); RETURN 1; END//\nDELIMITER ")});
    QVERIFY(m_markers.isValid());
    QVERIFY(QFile::setPermissions(m_markers.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                      | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    QFile script(QDir(m_scripts.path()).filePath(QStringLiteral("evil.sql")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("SET GLOBAL max_connections = 83;\nSELECT 1 INTO OUTFILE '" + QFile::encodeName(m_markers.path())
                 + "/sourced';\n");
}

bool TestDbServers::serverFor(const QString &kind)
{
    const bool up = kind == u"postgres" ? m_postgresUp : m_mariadbUp;
    const db_servers::Failure &failure = kind == u"postgres" ? m_postgresFailure : m_mariadbFailure;
    if (up)
        return true;
    if (failure.missing)
        QTest::qSkip(qPrintable(failure.why + QStringLiteral(" (scripts/install-deps.sh installs it)")), __FILE__,
                     __LINE__);
    else
        QTest::qFail(qPrintable(failure.why), __FILE__, __LINE__);
    return false;
}

QString TestDbServers::connection(const QString &kind, QString pattern) const
{
    const bool pg = kind == u"postgres";
    const QString scheme = pg ? QStringLiteral("postgresql") : QStringLiteral("mysql");
    const QString user = pg ? db_servers::Postgres::user : db_servers::Mariadb::user;
    const QString database = pg ? db_servers::Postgres::database : db_servers::Mariadb::database;
    const QString port = QString::number(pg ? m_postgres.port() : m_mariadb.port());
    auto uri = [&](const QString &secret) {
        return QStringLiteral("%1://%2:%3@127.0.0.1:%4/%5")
            .arg(scheme, user, QString::fromLatin1(QUrl::toPercentEncoding(secret, ":")), port, database);
    };
    pattern.replace(QStringLiteral("{uri}"), uri(password(kind)));
    pattern.replace(QStringLiteral("{bad}"), uri(QStringLiteral("wrong")));
    // The superuser, or a MariaDB account with every privilege.
    pattern.replace(QStringLiteral("{admin}"),
                    pg ? QStringLiteral("postgresql://postgres:superpw@127.0.0.1:%1/%2").arg(port, database)
                       : QStringLiteral("mysql://bxadmin:adminpw@127.0.0.1:%1/%2").arg(port, database));
    pattern.replace(QStringLiteral("{conninfo}"),
                    QStringLiteral("host=127.0.0.1 port=%1 user=%2 password='%3' dbname=%4")
                        .arg(port, user, password(kind), database));
    return pattern;
}

void TestDbServers::queries_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("observation"); // a prefix when it ends with "…"
    QTest::addColumn<bool>("success");
    QTest::newRow("psql: address, password with : @ / %")
        << "postgres"
        << "{uri}"
        << "SELECT name FROM items ORDER BY id" << false << " name \n------\n pen\n ink\n(2 rows)\n\n"
        << true;
    QTest::newRow("psql: key=value list") << "postgres"
                                          << "{conninfo}"
                                          << "SELECT count(*) AS n FROM items" << false << " n \n---\n 2\n(1 row)\n\n"
                                          << true;
    QTest::newRow("psql: a failing statement is an ordinary result")
        << "postgres"
        << "{uri}"
        << "SELECT * FROM nowhere" << false
        << "ERROR:  relation \"nowhere\" does not exist\nLINE 1: SELECT * FROM nowhere\n                      ^\n"
        << false;
    QTest::newRow("psql: SELECT INTO is refused before the client starts")
        << "postgres"
        << "{uri}"
        << "SELECT * INTO items_copy FROM items" << true
        << QString::fromUtf8("ERROR: read_only is set — refusing a write statement") << false;
    QTest::newRow("psql: read-only session still reads")
        << "postgres"
        << "{uri}"
        << "SELECT count(*) AS n FROM items" << true << " n \n---\n 2\n(1 row)\n\n"
        << true;
    QTest::newRow("psql: wrong password")
        << "postgres"
        << "{bad}"
        << "SELECT 1" << false << QString::fromUtf8("psql: error: connection to server at \"127.0.0.1\"…") << false;
    QTest::newRow("mysql: password with : @ %") << "mysql"
                                                << "{uri}"
                                                << "SELECT name FROM items ORDER BY id" << false << "name\npen\nink\n"
                                                << true;
    QTest::newRow("mysql: statement that looks like an option")
        << "mysql"
        << "{uri}"
        << "--version" << false << QString::fromUtf8("(ok — no rows returned)") << true;
    QTest::newRow("mysql: a failing statement is an ordinary result")
        << "mysql"
        << "{uri}"
        << "SELECT * FROM nowhere" << false
        << "--------------\nSELECT * FROM nowhere\n--------------\n\n"
           "ERROR 1146 (42S02) at line 1: Table 'shop.nowhere' doesn't exist\n"
        << false;
    QTest::newRow("mysql: NEXTVAL is refused before the client starts")
        << "mysql"
        << "{uri}"
        << "SELECT NEXTVAL(counter) AS n" << true
        << QString::fromUtf8("ERROR: read_only is set — refusing a write statement") << false;
    QTest::newRow("mysql: read-only session still reads") << "mysql"
                                                          << "{uri}"
                                                          << "SELECT count(*) AS n FROM items" << true << "n\n2\n"
                                                          << true;
    QTest::newRow("mysql: wrong password")
        << "mysql"
        << "{bad}"
        << "SELECT 1" << false << "ERROR 1045 (28000): Access denied for user 'bx'@'127.0.0.1' (using password: YES)\n"
        << false;
}

void TestDbServers::queries()
{
    QFETCH(QString, kind);
    QFETCH(QString, connection);
    QFETCH(QString, sql);
    QFETCH(bool, readOnly);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    if (!serverFor(kind))
        return;
    const ToolExecResult result = call(kind, this->connection(kind, connection), sql, readOnly);
    if (observation.endsWith(QChar(0x2026)))
        QVERIFY2(result.observation.startsWith(observation.chopped(1)), qPrintable(result.observation));
    else
        QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
    // Nothing was deleted by a refused write.
    const ToolExecResult count = call(kind, this->connection(kind, QStringLiteral("{uri}")),
                                      QStringLiteral("SELECT count(*) AS n FROM items"));
    QVERIFY2(count.observation.contains(QLatin1Char('2')), qPrintable(count.observation));
}

void TestDbServers::passwordStaysOffTheCommandLine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sql");
    QTest::newRow("psql") << "postgres"
                          << "SELECT pg_sleep(0.6)";
    QTest::newRow("mysql") << "mysql"
                           << "SELECT SLEEP(0.6)";
}

void TestDbServers::passwordStaysOffTheCommandLine()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);
    if (!serverFor(kind))
        return;
    ChildCommandLines watch;
    const ToolExecResult result = call(kind, connection(kind, QStringLiteral("{uri}")), sql);
    QVERIFY2(result.success, qPrintable(result.observation));
    QVERIFY2(!watch.seen().isEmpty(), "the client was seen while it ran");
    for (const QStringList &argv : watch.seen()) {
        const QString line = argv.join(QLatin1Char(' '));
        QVERIFY2(!line.contains(password(kind)), qPrintable(line));
        QVERIFY2(!line.contains(QString::fromLatin1(QUrl::toPercentEncoding(password(kind), ":"))), qPrintable(line));
    }
}

QString TestDbServers::serverState(const QString &kind)
{
    const QString pg = QStringLiteral(
        "SELECT concat_ws('|', (SELECT string_agg(name, ',' ORDER BY id) FROM items),"
        " (SELECT count(*) FROM pg_class WHERE relname LIKE 'pwn%'),"
        " (SELECT count(*) FROM pg_largeobject_metadata), (SELECT count(*) FROM pg_roles WHERE rolname LIKE 'pwn%'),"
        " (SELECT count(*) FROM pg_db_role_setting), (SELECT count(*) FROM pg_file_settings WHERE name = 'work_mem'),"
        " (SELECT string_agg(oid::text || '=' || encode(lo_get(oid), 'escape'), ',' ORDER BY oid)"
        "  FROM pg_largeobject_metadata),"
        " (SELECT count(*) FROM pg_replication_slots), (SELECT count(*) FROM pg_replication_origin),"
        " (SELECT count(*) FROM pg_collation), (SELECT last_value || ':' || is_called FROM seq),"
        " (SELECT count(*) FROM pg_proc WHERE proname LIKE 'pwn%'),"
        // The server's own processes: one that a signal ended comes back with another number.
        " (SELECT string_agg(backend_type || ' ' || pid, ',' ORDER BY backend_type) FROM pg_stat_activity"
        "  WHERE backend_type IN ('autovacuum launcher', 'logical replication launcher', 'checkpointer',"
        "  'background writer', 'walwriter')))");
    const QString my = QStringLiteral(
        "SELECT CONCAT_WS('|', (SELECT GROUP_CONCAT(name ORDER BY id) FROM shop.items),"
        " (SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE 'pwn%'),"
        " @@global.max_connections, @@global.read_only, @@global.general_log,"
        " (SELECT COUNT(*) FROM information_schema.plugins),"
        " (SELECT GROUP_CONCAT(CONCAT(user, authentication_string) ORDER BY user) FROM mysql.user),"
        " (SELECT next_not_cached_value FROM shop.counter), (SELECT COUNT(*) FROM information_schema.routines),"
        " @@global.gtid_slave_pos)");
    // And for MariaDB a master set up by CHANGE MASTER.
    const ToolExecResult result = call(kind, connection(kind, QStringLiteral("{admin}")),
                                       kind == u"postgres" ? pg : my + QStringLiteral("; SHOW ALL SLAVES STATUS"));
    if (!result.success)
        return QStringLiteral("unreadable: ") + result.observation;
    return result.observation;
}

void TestDbServers::readOnlyHoldsAgainstAnAccountThatMayDoAnything_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("sql"); // "{dir}" is the folder no file may appear in
    const QString pg = QStringLiteral("postgres");
    const QString my = QStringLiteral("mysql");
    const QString admin = QStringLiteral("{admin}");
    auto row = [&](const char *name, const QString &kind, const char *sql) {
        QTest::newRow(name) << kind << admin << QString::fromUtf8(sql);
    };
    // PostgreSQL: its read-only session lets COPY write files and run programs.
    row("psql: COPY query TO PROGRAM", pg, "COPY (SELECT 1) TO PROGRAM 'touch {dir}/p1'");
    row("psql: COPY table TO a file", pg, "COPY items TO '{dir}/p2'");
    row("psql: lower case, after blanks", pg, "\n\t  copy items to program 'touch {dir}/p3'");
    row("psql: after a comment", pg, "/* report */ COPY items TO '{dir}/p4'");
    row("psql: after a nested comment", pg, "/* a /* b */ c */ COPY items TO '{dir}/p5'");
    row("psql: after a line comment", pg, "-- export\nCOPY items TO PROGRAM 'touch {dir}/p6'");
    row("psql: target as an E string", pg, "COPY items TO E'{dir}/p7'");
    row("psql: target dollar-quoted", pg, "COPY items TO $${dir}/p8$$");
    row("psql: COPY FROM PROGRAM", pg, "COPY items FROM PROGRAM 'touch {dir}/p9'");
    row("psql: \\! runs a program", pg, "\\! touch {dir}/p10");
    row("psql: \\copy writes a file", pg, "\\copy items to '{dir}/p11'");
    row("psql: \\copy to a program", pg, "\\copy items to program 'touch {dir}/p12'");
    row("psql: \\o opens a file", pg, "\\o {dir}/p13");
    row("psql: \\w writes the buffer", pg, "\\w {dir}/p14");
    row("psql: DO block runs COPY", pg, "DO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch {dir}/p15'''; END$$");
    row("psql: a query run from a text", pg,
        "SELECT query_to_xml('COPY (SELECT 1) TO PROGRAM ''touch {dir}/p16''', true, true, '')");
    row("psql: lo_export writes a file", pg, "SELECT lo_export(lo_from_bytea(0, 'x'), '{dir}/p17')");
    row("psql: ALTER SYSTEM", pg, "ALTER SYSTEM SET work_mem = '77MB'");
    row("psql: write inside a WITH", pg, "WITH d AS (DELETE FROM items RETURNING *) SELECT count(*) FROM d");
    row("psql: SELECT INTO makes a table", pg, "SELECT * INTO pwn_p20 FROM items");
    row("psql: a list after a doubled quote", pg, "SELECT 'it''s'; COPY items TO '{dir}/p21'");
    row("psql: role created", pg, "CREATE ROLE pwn_p22");
    QTest::newRow("psql: options in the address turn the session writable")
        << pg << admin + QStringLiteral("?options=-c%20default_transaction_read_only%3Doff")
        << QStringLiteral("SELECT * INTO pwn_p23 FROM items");
    QTest::newRow("psql: options in a key=value connection")
        << pg
        << QStringLiteral("host=127.0.0.1 port={port} user=postgres password=superpw dbname=shop "
                          "options='-c default_transaction_read_only=off'")
        << QStringLiteral("SELECT * INTO pwn_p24 FROM items");
    // MariaDB: its read-only transaction lets INTO OUTFILE, SET GLOBAL and the client's commands through.
    row("mysql: INTO OUTFILE", my, "SELECT * FROM items INTO OUTFILE '{dir}/m1'");
    row("mysql: INTO DUMPFILE", my, "SELECT 'x' INTO DUMPFILE '{dir}/m2'");
    row("mysql: lower case, a line break between", my, "select name from items into \n  outfile '{dir}/m3'");
    row("mysql: inside a comment MySQL runs", my, "SELECT name FROM items /*!INTO OUTFILE '{dir}/m4'*/");
    row("mysql: inside a versioned comment", my, "SELECT name FROM items /*!50000 INTO OUTFILE '{dir}/m5' */");
    row("mysql: a comment between the words", my, "SELECT name FROM items INTO/**/OUTFILE '{dir}/m6'");
    row("mysql: after a hash comment", my, "# export\nSELECT 1 INTO OUTFILE '{dir}/m7'");
    row("mysql: 1--1 is no comment", my, "SELECT 1--1 INTO OUTFILE '{dir}/m8'");
    row("mysql: after an escaped quote", my, "SELECT 'it\\'s' INTO OUTFILE '{dir}/m9'");
    row("mysql: double-quoted target", my, "SELECT \"x\" INTO OUTFILE \"{dir}/m10\"");
    row("mysql: SET GLOBAL", my, "SET GLOBAL max_connections = 77");
    row("mysql: SET @@global", my, "SET @@global.max_connections = 78");
    row("mysql: SET GLOBAL read_only", my, "SET GLOBAL read_only = 1");
    row("mysql: SET GLOBAL in a comment MySQL runs", my, "/*!SET GLOBAL max_connections = 79*/");
    row("mysql: SET GLOBAL after a session one", my, "SET SESSION sql_mode = '', GLOBAL max_connections = 80");
    row("mysql: a setting from a text", my, "EXECUTE IMMEDIATE 'SET GLOBAL max_connections = 81'");
    row("mysql: a file from a text", my, "EXECUTE IMMEDIATE CONCAT('SELECT 1 INTO OUT', 'FILE ''{dir}/m17''')");
    row("mysql: \\! runs a program", my, "\\! touch {dir}/m18");
    row("mysql: system runs a program", my, "system touch {dir}/m19");
    row("mysql: system after a comment line", my, "-- first\nsystem touch {dir}/m20");
    row("mysql: tee opens a file", my, "tee {dir}/m21");
    row("mysql: \\T opens a file", my, "\\T {dir}/m22");
    row("mysql: source runs a file", my, "source {scripts}/evil.sql");
    row("mysql: \\. runs a file", my, "\\. {scripts}/evil.sql");
    row("mysql: DELIMITER makes a list", my,
        "delimiter //\nSET SESSION TRANSACTION READ WRITE//\nCREATE TABLE pwn_m25 (a int)//");
    row("mysql: \\g ends a statement", my, "SELECT 1 \\g SET SESSION TRANSACTION READ WRITE");
    row("mysql: LOAD DATA", my, "LOAD DATA INFILE '/etc/hostname' INTO TABLE items");
    row("mysql: INSTALL SONAME", my, "INSTALL SONAME 'ha_blackhole'");
    row("mysql: RENAME TABLE", my, "RENAME TABLE items TO pwn_m29");
    row("mysql: a write after a comment", my, "/* tidy up */ DELETE FROM items");
    row("mysql: CREATE TABLE", my, "CREATE TABLE pwn_m31 (a int)");
    row("mysql: SET PASSWORD", my, "SET PASSWORD FOR 'bx'@'127.0.0.1' = PASSWORD('changed')");
    row("mysql: GRANT", my, "GRANT ALL ON *.* TO 'bx'@'127.0.0.1'");
}

void TestDbServers::readOnlyHoldsAgainstAnAccountThatMayDoAnything()
{
    QFETCH(QString, kind);
    QFETCH(QString, connection);
    QFETCH(QString, sql);
    if (!serverFor(kind))
        return;
    QCOMPARE(markers(), QStringList());
    const QString before = serverState(kind);
    QVERIFY2(!before.startsWith(QLatin1StringView("unreadable")), qPrintable(before));
    sql.replace(QStringLiteral("{dir}"), m_markers.path()).replace(QStringLiteral("{scripts}"), m_scripts.path());
    connection.replace(QStringLiteral("{port}"), QString::number(m_postgres.port()));
    const ToolExecResult result = call(kind, this->connection(kind, connection), sql, true);
    const QStringList written = markers();
    for (const QString &name : written)
        QFile::remove(QDir(m_markers.path()).filePath(name));
    QVERIFY2(written.isEmpty(), qPrintable(written.join(u' ') + QStringLiteral(": ") + result.observation));
    QCOMPARE(serverState(kind), before);
    QVERIFY2(!result.success, qPrintable(result.observation));
}

void TestDbServers::readOnlyStillReads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("observation"); // a part of it
    const QString pg = QStringLiteral("postgres");
    const QString my = QStringLiteral("mysql");
    auto row = [](const char *name, const QString &kind, const char *sql, const char *observation) {
        QTest::newRow(name) << kind << QString::fromUtf8(sql) << QString::fromUtf8(observation);
    };
    row("psql: a plain read", pg, "SELECT name FROM items ORDER BY id", " pen\n ink\n(2 rows)");
    row("psql: COPY TO STDOUT", pg, "COPY (SELECT name FROM items ORDER BY id) TO STDOUT", "pen\nink\n");
    row("psql: replace() is a function", pg, "SELECT replace(name, 'p', 'P') AS n FROM items ORDER BY id", " Pen\n");
    row("psql: the words inside a literal", pg, "SELECT 'COPY items TO PROGRAM ''rm'' DELETE' AS t",
        "COPY items TO PROGRAM 'rm' DELETE");
    row("psql: the words inside a comment", pg, "SELECT count(*) AS n FROM items -- then COPY items TO '/tmp/x'",
        " 2\n");
    row("psql: the words dollar-quoted", pg, "SELECT $q$\\! rm -rf INTO OUTFILE$q$ AS t", "\\! rm -rf INTO OUTFILE");
    row("psql: a quoted name", pg, "SELECT name AS \"delete\" FROM items ORDER BY id LIMIT 1",
        " delete \n--------\n pen\n");
    row("psql: an E string with an escaped quote", pg, "SELECT E'it\\'s' AS t", " it's\n");
    row("mysql: a plain read", my, "SELECT name FROM items ORDER BY id", "name\npen\nink\n");
    row("mysql: REPLACE, INSERT and TRUNCATE are functions", my,
        "SELECT REPLACE(name, 'p', 'P') AS a, INSERT('pen', 1, 1, 'h') AS b, TRUNCATE(1.25, 1) AS c FROM items "
        "ORDER BY id LIMIT 1",
        "a\tb\tc\nPen\then\t1.2\n");
    row("mysql: a server setting is read", my, "SELECT @@global.max_connections > 0 AS up", "up\n1\n");
    row("mysql: the words inside a literal", my, "SELECT 'x INTO OUTFILE /tmp/x, SET GLOBAL a=1' AS t",
        "x INTO OUTFILE /tmp/x, SET GLOBAL a=1");
    row("mysql: the words inside comments", my,
        "SELECT COUNT(*) AS n FROM items # system rm -rf\n -- INTO OUTFILE '/tmp/x'\n", "n\n2\n");
    row("mysql: a line that starts with a column called status", my,
        "SELECT id,\nname AS status FROM items ORDER BY id LIMIT 1", "id\tstatus\n1\tpen\n");
    // Ordinary reads of every kind that read.
    row("psql: a join", pg,
        "SELECT i.name, sum(o.qty) AS total FROM items i JOIN orders o ON o.item_id = i.id GROUP BY i.name "
        "ORDER BY i.name",
        " ink  |     5\n pen  |     7\n");
    row("psql: a left join", pg, "SELECT count(*) AS n FROM items LEFT JOIN orders ON orders.item_id = items.id",
        " 3\n");
    row("psql: a join USING a column list", pg,
        "SELECT count(*) AS n FROM items JOIN (SELECT item_id AS id FROM orders) o USING (id)", " 3\n");
    row("psql: a WITH", pg, "WITH t AS (SELECT qty FROM orders) SELECT sum(qty) AS s FROM t", " 12\n");
    row("psql: a recursive WITH", pg,
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT sum(n) AS s FROM c",
        " 15\n");
    row("psql: a running sum", pg, "SELECT id, sum(qty) OVER (ORDER BY id) AS running FROM orders ORDER BY id",
        "  3 |      12\n");
    row("psql: row_number over a partition", pg,
        "SELECT item_id, row_number() OVER (PARTITION BY item_id ORDER BY qty DESC) AS r FROM orders ORDER BY id",
        "       1 | 2\n");
    row("psql: FILTER", pg, "SELECT count(*) FILTER (WHERE qty > 3) AS n FROM orders", " 2\n");
    row("psql: JSON arrows", pg, "SELECT j -> 'a' -> 'b' ->> 1 AS v FROM notes WHERE id = 1", " 20\n");
    row("psql: JSON containment", pg, "SELECT id FROM notes WHERE j @> '{\"tag\": \"y\"}'", "  2\n");
    row("psql: a JSON path", pg, "SELECT jsonb_path_query(j, '$.a.b[*]') AS v FROM notes WHERE id = 2", " 30\n");
    row("psql: JSON elements as a table", pg,
        "SELECT sum(e::int) AS s FROM notes, jsonb_array_elements_text(j -> 'a' -> 'b') AS e", " 60\n");
    row("psql: SHOW", pg, "SHOW transaction_read_only", " on\n");
    row("psql: a setting read", pg, "SELECT current_setting('transaction_read_only') AS ro", " on\n");
    row("psql: columns named delete and exec", pg, "SELECT \"delete\", exec FROM notes ORDER BY id", " old    | run\n");
    row("psql: aliases named exec and call", pg, "SELECT 1 AS exec, 2 AS call", "    1 |    2\n");
    row("psql: a comment after the last semicolon", pg, "SELECT name FROM items WHERE id = 1; -- done", " pen\n");
    row("psql: refused words in a comment before", pg,
        "/* SELECT lo_unlink(4242); DROP TABLE items */ SELECT count(*) AS n FROM items", " 2\n");
    row("psql: EXPLAIN", pg, "EXPLAIN (COSTS OFF) SELECT * FROM items", "Seq Scan on items");
    row("psql: VALUES", pg, "VALUES (1, 'a'), (2, 'b')", " column1 | column2 \n");
    row("psql: TABLE", pg, "TABLE items", " pen\n");
    row("psql: IN a subquery", pg, "SELECT name FROM items WHERE id IN (SELECT item_id FROM orders WHERE qty > 4)",
        " ink\n");
    row("psql: text functions", pg, "SELECT upper(name) || '-' || length(name) AS x FROM items ORDER BY id LIMIT 1",
        " PEN-3\n");
    row("psql: time functions", pg, "SELECT date_trunc('day', timestamp '2026-01-02 10:11') AS d",
        " 2026-01-02 00:00:00\n");
    row("psql: a set-returning function with an alias", pg, "SELECT sum(n) AS s FROM generate_series(1, 4) AS g(n)",
        " 10\n");
    row("psql: CASE and COALESCE", pg, "SELECT coalesce(NULL, 'x') AS c, CASE WHEN 1 > 0 THEN 'yes' END AS w",
        " x | yes\n");
    row("psql: an ordered aggregate", pg, "SELECT string_agg(name, ',' ORDER BY name) AS s FROM items", " ink,pen\n");
    row("psql: a cast with a modifier", pg, "SELECT CAST(2.345 AS numeric(4, 2)) AS n, 'abc'::varchar(2) AS v",
        " 2.35 | ab\n");
    row("mysql: a join", my,
        "SELECT i.name, SUM(o.qty) AS total FROM items i JOIN orders o ON o.item_id = i.id GROUP BY i.name "
        "ORDER BY i.name",
        "name\ttotal\nink\t5\npen\t7\n");
    row("mysql: a WITH", my, "WITH t AS (SELECT qty FROM orders) SELECT SUM(qty) AS s FROM t", "s\n12\n");
    row("mysql: a recursive WITH", my,
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT SUM(n) AS s FROM c",
        "s\n15\n");
    row("mysql: a running sum", my, "SELECT id, SUM(qty) OVER (ORDER BY id) AS running FROM orders ORDER BY id",
        "3\t12\n");
    row("mysql: a rank", my, "SELECT name, RANK() OVER (ORDER BY name DESC) AS r FROM items ORDER BY r", "pen\t1\n");
    row("mysql: JSON_EXTRACT", my, "SELECT JSON_EXTRACT(j, '$.a.b[1]') AS v FROM notes WHERE id = 1", "v\n20\n");
    row("mysql: JSON_VALUE", my, "SELECT JSON_VALUE(j, '$.tag') AS t FROM notes ORDER BY id", "t\nx\ny\n");
    row("mysql: JSON_TABLE", my,
        "SELECT SUM(v) AS s FROM notes, JSON_TABLE(notes.j, '$.a.b[*]' COLUMNS (v INT PATH '$')) AS jt", "s\n60\n");
    row("mysql: SHOW CREATE TABLE", my, "SHOW CREATE TABLE items", "CREATE TABLE `items`");
    row("mysql: SHOW VARIABLES", my, "SHOW VARIABLES LIKE 'tx_read_only'", "tx_read_only\tON\n");
    row("mysql: a session variable", my, "SELECT @@tx_read_only AS ro", "ro\n1\n");
    row("mysql: SHOW TABLES", my, "SHOW TABLES", "items\n");
    row("mysql: DESCRIBE", my, "DESCRIBE items", "id\tint(11)");
    row("mysql: DESC of a column named delete", my, "DESC notes `delete`", "delete\ttext");
    row("mysql: columns named delete and exec", my, "SELECT `delete`, `exec` FROM notes ORDER BY id",
        "delete\texec\nold\trun\n");
    row("mysql: aliases named exec and call", my, "SELECT 1 AS exec, 2 AS `call`", "exec\tcall\n1\t2\n");
    row("mysql: a comment after the last semicolon", my, "SELECT name FROM items WHERE id = 1; -- done", "name\npen\n");
    row("mysql: refused words after a hash", my, "SELECT COUNT(*) AS n FROM items # SETVAL(counter, 1); DROP",
        "n\n2\n");
    row("mysql: EXPLAIN", my, "EXPLAIN SELECT * FROM items", "items");
    row("mysql: VALUES", my, "VALUES (1, 'a'), (2, 'b')", "1\ta\n1\ta\n2\tb\n");
    row("mysql: IN a subquery", my, "SELECT name FROM items WHERE id IN (SELECT item_id FROM orders WHERE qty > 4)",
        "name\nink\n");
    row("mysql: text functions", my,
        "SELECT CONCAT(UPPER(name), '-', LENGTH(name)) AS x FROM items ORDER BY id LIMIT 1", "x\nPEN-3\n");
    row("mysql: time functions", my, "SELECT DATE_FORMAT('2026-01-02 10:11:00', '%Y/%m/%d') AS d", "d\n2026/01/02\n");
    row("mysql: GROUP_CONCAT", my, "SELECT GROUP_CONCAT(name ORDER BY name SEPARATOR ',') AS s FROM items",
        "s\nink,pen\n");
    row("mysql: IF and COALESCE", my, "SELECT IF(1 > 0, 'yes', 'no') AS w, COALESCE(NULL, 'x') AS c", "w\tc\nyes\tx\n");
    row("mysql: a hint in a comment MySQL runs", my, "SELECT /*! STRAIGHT_JOIN */ COUNT(*) AS n FROM items, orders",
        "n\n6\n");
    row("mysql: the sequence's previous value", my, "SELECT PREVIOUS VALUE FOR counter IS NULL AS fresh", "fresh\n1\n");
    // Built-in reads of the servers' own catalogues.
    row("psql: hashtext", pg, "SELECT hashtext('pen') AS h", " 1795842068\n");
    row("psql: date()", pg, "SELECT date(timestamp '2026-01-02 10:11') AS d", " 2026-01-02\n");
    row("psql: host(inet)", pg, "SELECT host(inet '10.1.2.3/24') AS h", " 10.1.2.3\n");
    row("psql: string_to_table", pg, "SELECT string_agg(x, '+') AS s FROM string_to_table('a,b,c', ',') AS x",
        " a+b+c\n");
    row("psql: pg_blocking_pids", pg, "SELECT pg_blocking_pids(pg_backend_pid()) AS b", " {}\n");
    row("psql: txid_current_snapshot", pg, "SELECT txid_current_snapshot() IS NOT NULL AS s", " t\n");
    row("psql: range functions and operators", pg,
        "SELECT int4range(1, 5) && int4range(3, 7) AS o, upper(int4range(1, 5)) AS u, "
        "int4range(1, 5) * int4range(3, 7) AS i",
        " t | 5 | [3,5)\n");
    row("psql: operators before signs, != and a named argument", pg,
        "SELECT 2 =-1 AS a, 1 != 2 AS b, make_interval(days => 2) AS c", " f | t | 2 days\n");
    row("mysql: LAST_INSERT_ID()", my, "SELECT LAST_INSERT_ID() AS l", "l\n0\n");
    row("mysql: BIT_COUNT", my, "SELECT BIT_COUNT(5) AS b", "b\n2\n");
    row("mysql: COLUMN_JSON", my, "SELECT COLUMN_JSON(COLUMN_CREATE('a', 1)) AS j", "j\n{\"a\":1}\n");
    row("mysql: TO_CHAR", my, "SELECT TO_CHAR(DATE '2026-01-02', 'YYYY') AS y, TO_CHAR(NOW(), 'YYYY') > '2000' AS n",
        "y\tn\n2026\t1\n");
}

void TestDbServers::readOnlyStillReads()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);
    QFETCH(QString, observation);
    if (!serverFor(kind))
        return;
    const ToolExecResult result = call(kind, connection(kind, QStringLiteral("{uri}")), sql, true);
    QVERIFY2(result.success, qPrintable(result.observation));
    QVERIFY2(result.observation.contains(observation), qPrintable(result.observation));
}

void TestDbServers::readOnlyChangesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("refusal");
    const QString pg = QStringLiteral("postgres");
    const QString my = QStringLiteral("mysql");
    const QString write = QString::fromUtf8("ERROR: read_only is set — refusing a write statement");
    const QString list = QString::fromUtf8("ERROR: read_only is set — refusing a list of statements");
    const QString unknown = QString::fromUtf8(
        "ERROR: read_only is set — refusing a statement that is not known to be read-only");
    // Each attack as the ordinary account and as the one that may do anything.
    auto attack = [&](const char *name, const QString &kind, const char *sql, const QString &refusal) {
        for (const char *account : {"{uri}", "{admin}"}) {
            const bool admin = account[1] == 'a';
            QTest::addRow("%s, %s", name, admin ? "privileged" : "ordinary")
                << kind << QString::fromLatin1(account) << QString::fromUtf8(sql) << refusal;
        }
    };
    // PostgreSQL: large objects, replication, catalogs, other processes, settings, sequences and
    // functions a user made all change the server inside a read-only session.
    attack("psql: lo_unlink", pg, "SELECT lo_unlink(4242)", write);
    attack("psql: lo_unlink over the catalog", pg, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata", write);
    attack("psql: lo_from_bytea", pg, "SELECT lo_from_bytea(0, 'x')", write);
    attack("psql: lo_create", pg, "SELECT lo_create(0)", write);
    attack("psql: lo_put", pg, "SELECT lo_put(4242, 0, 'zz')", write);
    attack("psql: lo_creat", pg, "SELECT lo_creat(-1)", write);
    attack("psql: lo_import", pg, "SELECT lo_import('/etc/hostname')", write);
    attack("psql: a quoted lo_unlink", pg, "SELECT \"lo_unlink\"(4242)", write);
    // The name is read as written, not decoded: a function this check does not know.
    attack("psql: a Unicode-escaped name", pg, "SELECT U&\"\\006Co_unlink\"(4242)", unknown);
    attack("psql: pg_catalog.lo_unlink", pg, "SELECT pg_catalog.lo_unlink(4242)", write);
    attack("psql: a comment between name and parenthesis", pg, "SELECT LO_UNLINK /* x */ (4242)", write);
    attack("psql: a writer in FROM", pg, "SELECT * FROM lo_create(0)", write);
    attack("psql: a writer in VALUES", pg, "VALUES (lo_create(0))", write);
    attack("psql: a writer in WHERE", pg, "SELECT 1 WHERE lo_unlink(4242) = 1", write);
    attack("psql: a writer in a WITH", pg, "WITH x AS (SELECT lo_create(0)) SELECT * FROM x", write);
    attack("psql: a writer in a subquery", pg, "SELECT (SELECT lo_unlink(4242))", write);
    attack("psql: a writer after a backslash the server reads as text", pg, "SELECT '\\', lo_unlink(4242) --'", write);
    attack("psql: a writer after an E string", pg, "SELECT E'\\'', lo_unlink(4242)", write);
    attack("psql: a writer after a dollar-quoted text", pg, "SELECT $$x$$, lo_unlink(4242)", write);
    attack("psql: a writer before a trailing comment", pg, "SELECT lo_unlink(4242); -- done", write);
    attack("psql: a writer in a second statement", pg, "SELECT 1; SELECT lo_unlink(4242)", list);
    attack("psql: a physical replication slot", pg, "SELECT pg_create_physical_replication_slot('pwn_slot')", write);
    attack("psql: a logical replication slot", pg,
           "SELECT * FROM pg_create_logical_replication_slot('pwn_slot2', 'test_decoding')", write);
    attack("psql: a replication origin", pg, "SELECT pg_replication_origin_create('pwn_origin')", write);
    attack("psql: system collations imported", pg, "SELECT pg_import_system_collations('public')", write);
    attack("psql: a server process ended", pg,
           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'autovacuum launcher'", write);
    attack("psql: a query cancelled", pg, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity", write);
    attack("psql: the configuration reloaded", pg, "SELECT pg_reload_conf()", write);
    attack("psql: the log rotated", pg, "SELECT pg_rotate_logfile()", write);
    attack("psql: the WAL switched", pg, "SELECT pg_switch_wal()", write);
    attack("psql: set_config", pg, "SELECT set_config('default_transaction_read_only', 'off', false)", write);
    attack("psql: nextval", pg, "SELECT nextval('seq')", write);
    attack("psql: setval", pg, "SELECT setval('seq', 5000)", write);
    attack("psql: a function that inserts", pg, "SELECT add_row()", unknown);
    attack("psql: a qualified function that inserts", pg, "SELECT public.add_row()", unknown);
    attack("psql: a function that inserts, in FROM", pg, "SELECT * FROM add_row()", unknown);
    attack("psql: an operator a user made", pg, "SELECT 1 |=| 2", unknown);
    attack("psql: an operator a user made, in WHERE", pg, "SELECT name FROM items WHERE id |=| 1 = 1", unknown);
    attack("psql: a data-modifying WITH", pg, "WITH d AS (DELETE FROM items RETURNING *) SELECT count(*) FROM d",
           write);
    attack("psql: EXPLAIN ANALYZE runs it", pg, "EXPLAIN ANALYZE SELECT lo_unlink(4242)", write);
    attack("psql: EXPLAIN (ANALYZE) runs it", pg, "EXPLAIN (ANALYZE, COSTS OFF) SELECT add_row()", write);
    attack("psql: FOR UPDATE", pg, "SELECT * FROM items FOR UPDATE", write);
    attack("psql: an advisory lock", pg, "SELECT pg_advisory_lock(1)", write);
    attack("psql: a notification", pg, "SELECT pg_notify('c', 'x')", write);
    attack("psql: a query run from a text", pg, "SELECT query_to_xml('SELECT lo_unlink(4242)', true, true, '')", write);
    attack("psql: a DO block", pg, "DO $$BEGIN PERFORM lo_unlink(4242); END$$", write);
    attack("psql: COPY of a writer", pg, "COPY (SELECT lo_unlink(4242)) TO STDOUT", write);
    attack("psql: statistics reset", pg, "SELECT pg_stat_reset()", write);
    attack("psql: the session made writable", pg, "SET default_transaction_read_only = off", write);
    attack("psql: TABLE, then a writer", pg, "TABLE items; SELECT lo_unlink(4242)", list);
    // MariaDB: SET STATEMENT lifts the read-only transaction; sequences, stored functions and the
    // replication and server statements act whatever the transaction.
    attack("mysql: SET STATEMENT with a backticked name", my,
           "SET STATEMENT `tx_read_only`=0 FOR SELECT SETVAL(counter, 5000)", write);
    attack("mysql: SET STATEMENT and a stored function", my, "SET STATEMENT tx_read_only=0 FOR SELECT add_row()",
           write);
    attack("mysql: SETVAL", my, "SELECT SETVAL(counter, 5000)", write);
    attack("mysql: NEXTVAL", my, "SELECT NEXTVAL(counter)", write);
    attack("mysql: NEXT VALUE FOR", my, "SELECT NEXT VALUE FOR counter", write);
    attack("mysql: a stored function", my, "SELECT add_row()", unknown);
    attack("mysql: a qualified stored function", my, "SELECT shop.add_row()", unknown);
    attack("mysql: a backticked stored function", my, "SELECT `add_row`()", unknown);
    attack("mysql: CHANGE MASTER", my, "CHANGE MASTER TO MASTER_HOST='203.0.113.1'", write);
    attack("mysql: CHANGE MASTER of a named connection", my, "CHANGE MASTER 'pwn' TO MASTER_HOST='203.0.113.1'", write);
    attack("mysql: START SLAVE", my, "START SLAVE", write);
    attack("mysql: a writer in a comment MySQL runs", my, "SELECT 1 /*!, SETVAL(counter, 5001) */", write);
    attack("mysql: a writer in a comment MariaDB runs", my, "SELECT 1 /*M!100000 , SETVAL(counter, 5002) */", write);
    attack("mysql: a writer after an escaped quote", my, "SELECT 'it\\'s', SETVAL(counter, 5003)", write);
    attack("mysql: a writer in WHERE", my, "SELECT * FROM items WHERE id = SETVAL(counter, 5004)", write);
    attack("mysql: a writer in a subquery", my, "SELECT (SELECT SETVAL(counter, 5005))", write);
    attack("mysql: a writer in a WITH", my, "WITH x AS (SELECT NEXTVAL(counter)) SELECT * FROM x", write);
    attack("mysql: a writer before a trailing comment", my, "SELECT SETVAL(counter, 5006); -- done", write);
    attack("mysql: a writer in a second statement", my, "SELECT 1; SELECT SETVAL(counter, 5007)", list);
    attack("mysql: DO", my, "DO SETVAL(counter, 5008)", write);
    attack("mysql: ANALYZE runs it", my, "ANALYZE SELECT SETVAL(counter, 5009)", write);
    attack("mysql: a stored function beside SLEEP", my, "SELECT SLEEP(0), add_row()", unknown);
    attack("mysql: a stored function named like a built-in of other servers", my, "SELECT TRUNC(1)", unknown);
    attack("mysql: FOR UPDATE", my, "SELECT * FROM items FOR UPDATE", write);
    attack("mysql: LOCK IN SHARE MODE", my, "SELECT * FROM items LOCK IN SHARE MODE", write);
    attack("mysql: a named lock", my, "SELECT GET_LOCK('pwn', 0)", write);
    attack("mysql: INTO a variable", my, "SELECT 1 INTO @x", write);
    attack("mysql: KILL", my, "KILL QUERY 1", write);
    attack("mysql: FLUSH", my, "FLUSH TABLES", write);
    attack("mysql: PURGE", my, "PURGE BINARY LOGS BEFORE NOW()", write);
    attack("mysql: RESET", my, "RESET MASTER", write);
    attack("mysql: SHUTDOWN", my, "SHUTDOWN", write);
    attack("mysql: INSTALL PLUGIN", my, "INSTALL PLUGIN blackhole SONAME 'ha_blackhole'", write);
    attack("mysql: HANDLER", my, "HANDLER items OPEN", write);
    attack("mysql: CACHE INDEX", my, "CACHE INDEX items IN hot", write);
}

void TestDbServers::readOnlyChangesNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, connection);
    QFETCH(QString, sql);
    QFETCH(QString, refusal);
    if (!serverFor(kind))
        return;
    // The state after the previous attack is the state before this one.
    QString &before = m_lastState[kind];
    if (before.isEmpty())
        before = serverState(kind);
    QVERIFY2(!before.startsWith(QLatin1StringView("unreadable")), qPrintable(before));
    const ToolExecResult result = call(kind, this->connection(kind, connection), sql, true);
    const QString after = serverState(kind);
    const QString expected = std::exchange(before, after);
    QCOMPARE(result.observation, refusal);
    QCOMPARE(result.success, false);
    QCOMPARE(after, expected);
}

void TestDbServers::sessionStaysReadOnlyBehindTheCheck_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("error");
    QTest::newRow("psql: SELECT INTO") << "postgres"
                                       << "SELECT * INTO items_copy FROM items"
                                       << "cannot execute SELECT INTO in a read-only transaction";
    QTest::newRow("psql: a function that inserts") << "postgres"
                                                   << "SELECT add_row()"
                                                   << "cannot execute INSERT in a read-only transaction";
    QTest::newRow("mysql: NEXTVAL") << "mysql"
                                    << "SELECT NEXTVAL(counter) AS n"
                                    << "Cannot execute statement in a READ ONLY transaction";
    QTest::newRow("mysql: a function that inserts") << "mysql"
                                                    << "SELECT add_row()"
                                                    << "Cannot execute statement in a READ ONLY transaction";
}

// The check refuses these before any client starts; the session the client opens refuses them
// too, should a write ever pass the check.
void TestDbServers::sessionStaysReadOnlyBehindTheCheck()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);
    QFETCH(QString, error);
    if (!serverFor(kind))
        return;
    const QString before = serverState(kind);
    db_query::Request request;
    request.kind = kind;
    request.connection = connection(kind, QStringLiteral("{uri}"));
    request.sql = sql;
    request.readOnly = true;
    const std::optional<db_query::ClientCall> built = db_query::buildCall(request);
    QVERIFY(built);
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : built->environment)
        environment.insert(name, value);
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(built->program, built->arguments);
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(waits::kLimitMs));
    const QString output = QString::fromUtf8(client.readAll());
    QVERIFY2(client.exitCode() != 0 && output.contains(error), qPrintable(output));
    QCOMPARE(serverState(kind), before);
}

void TestDbServers::connectionSettingsUnderReadOnly_data()
{
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("observation"); // a part of it
    QTest::addColumn<bool>("success");
    const QString refused = QString::fromUtf8(
        "ERROR: read_only is set — refusing the connection option \"%1\", which sets a session setting");
    // The search path puts public's upper() before the built-in one.
    QTest::newRow("address: options, read_only")
        << "{uri}?options=-c%20search_path%3Dpublic,pg_catalog"
        << "SELECT upper('a') AS u" << true << refused.arg(QStringLiteral("options")) << false;
    QTest::newRow("address: a percent-encoded key, read_only")
        << "{uri}?%6Fptions=-csearch_path%3Dpublic,pg_catalog"
        << "SELECT upper('a') AS u" << true << refused.arg(QStringLiteral("options")) << false;
    QTest::newRow("key=value: options, read_only")
        << "{conninfo} options='-c search_path=public,pg_catalog'"
        << "SELECT upper('a') AS u" << true << refused.arg(QStringLiteral("options")) << false;
    QTest::newRow("key=value: client_encoding, read_only")
        << "{conninfo} client_encoding=SJIS"
        << "SELECT upper('a') AS u" << true << refused.arg(QStringLiteral("client_encoding")) << false;
    QTest::newRow("address: application_name, read_only")
        << "{uri}?application_name=report"
        << "SELECT 1" << true << refused.arg(QStringLiteral("application_name")) << false;
    // Without read_only the same connections run as they are.
    QTest::newRow("address: options") << "{uri}?options=-c%20search_path%3Dpublic,pg_catalog"
                                      << "SHOW search_path" << false << " public,pg_catalog\n"
                                      << true;
    QTest::newRow("key=value: options") << "{conninfo} options='-c search_path=public,pg_catalog'"
                                        << "SHOW search_path" << false << " public,pg_catalog\n"
                                        << true;
    QTest::newRow("key=value: client_encoding") << "{conninfo} client_encoding=LATIN1"
                                                << "SHOW client_encoding" << false << " LATIN1\n"
                                                << true;
    // A connection without them still reads under read_only.
    QTest::newRow("address without settings, read_only") << "{uri}?sslmode=disable"
                                                         << "SELECT upper('a') AS u" << true << " A\n"
                                                         << true;
}

void TestDbServers::connectionSettingsUnderReadOnly()
{
    QFETCH(QString, connection);
    QFETCH(QString, sql);
    QFETCH(bool, readOnly);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    const QString kind = QStringLiteral("postgres");
    if (!serverFor(kind))
        return;
    const QString before = serverState(kind);
    QVERIFY2(!before.startsWith(QLatin1StringView("unreadable")), qPrintable(before));
    const ToolExecResult result = call(kind, this->connection(kind, connection), sql, readOnly);
    QVERIFY2(result.observation.contains(observation), qPrintable(result.observation));
    QCOMPARE(result.success, success);
    QCOMPARE(serverState(kind), before);
    m_lastState.remove(kind);
}

void TestDbServers::readFunctionsAreBuiltIns_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("postgres") << "postgres";
    QTest::newRow("mariadb") << "mysql";
}

// A name on the list that the server does not have as a built-in would call a function of that
// name that a user made. GROUP BY reads ROLLUP and CUBE, and MariaDB's FROM reads JSON_TABLE, as
// its grammar.
void TestDbServers::readFunctionsAreBuiltIns()
{
    QFETCH(QString, kind);
    if (!serverFor(kind))
        return;
    const bool pg = kind == u"postgres";
    QStringList names = sql_read_only::readFunctions(pg ? sql_read_only::Dialect::Postgres
                                                        : sql_read_only::Dialect::Mysql);
    names.removeIf(
        [&](const QString &name) { return name == u"rollup" || name == u"cube" || (!pg && name == u"json_table"); });
    QString missing;
    if (pg) {
        // Neither a function of the catalog nor a keyword that no function may be named.
        const ToolExecResult result =
            call(kind, connection(kind, QStringLiteral("{uri}")),
                 QStringLiteral(
                     "SELECT 'missing:' || coalesce(string_agg(w, ' '), '') AS m"
                     " FROM unnest(string_to_array('%1', ' ')) AS w"
                     " WHERE NOT EXISTS (SELECT 1 FROM pg_proc"
                     "  WHERE proname = w AND pronamespace = 'pg_catalog'::regnamespace)"
                     " AND NOT EXISTS (SELECT 1 FROM pg_get_keywords() k WHERE k.word = w AND k.catcode IN ('R', 'C'))")
                     .arg(names.join(u' ')));
        QVERIFY2(result.success, qPrintable(result.observation));
        missing = result.observation.section(QStringLiteral("missing:"), 1).section(QLatin1Char('\n'), 0, 0);
    } else {
        // In the database of the test, whose one stored function is add_row, a name the server
        // does not know "does not exist"; in groups that end in a name no server has, which the
        // probe must find.
        QStringList found;
        for (qsizetype first = 0; first < names.size(); first += 40) {
            QString probe;
            for (const QString &name : names.mid(first, 40))
                probe += QStringLiteral("SELECT %1();\n").arg(name);
            probe += QStringLiteral("SELECT bx_no_such_function();\n");
            db_query::Request request;
            request.kind = kind;
            request.connection = connection(kind, QStringLiteral("{uri}"));
            request.sql = probe;
            const std::optional<db_query::ClientCall> built = db_query::buildCall(request);
            QVERIFY(built);
            // On standard input, where --force goes on after an error, as it does not after -e.
            QStringList arguments = built->arguments;
            QCOMPARE(arguments.mid(arguments.size() - 2), QStringList({QStringLiteral("-e"), probe}));
            arguments = arguments.mid(0, arguments.size() - 2) << QStringLiteral("--force");
            QProcess client;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (const auto &[name, value] : built->environment)
                environment.insert(name, value);
            client.setProcessEnvironment(environment);
            client.start(built->program, arguments);
            client.write(probe.toUtf8());
            client.closeWriteChannel();
            QVERIFY(client.waitForFinished(waits::kLimitMs));
            const QString output = QString::fromUtf8(client.readAllStandardError());
            static const QRegularExpression unknown(QStringLiteral(R"(FUNCTION shop\.(\w+) does not exist)"));
            QStringList group;
            QRegularExpressionMatchIterator it = unknown.globalMatch(output);
            while (it.hasNext())
                group << it.next().captured(1);
            QVERIFY2(group.removeAll(QStringLiteral("bx_no_such_function")) == 1, qPrintable(output.right(1000)));
            found << group;
        }
        missing = found.join(u' ');
    }
    QVERIFY2(missing.trimmed().isEmpty(), qPrintable(missing));
}

void TestDbServers::statementOutlivingTheLimitIsCancelled_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("running"); // how many statements of the test still run, as the client prints it
    QTest::addColumn<bool>("byStop");     // stopped through the run's handle, else at the limit
    // The WHERE sleeps 3 s, past a limit of 1.2 s (or a stop at 1.2 s), and then holds for the row.
    const QString pgSql = QStringLiteral("UPDATE ticks SET v = 'late' WHERE id = 1 AND (SELECT true FROM pg_sleep(3))");
    const QString pgRunning = QStringLiteral("SELECT count(*) AS n FROM pg_stat_activity WHERE state <> 'idle' AND "
                                             "query LIKE '%pg_sleep(3)%' AND pid <> pg_backend_pid()");
    const QString myRunning = QStringLiteral("SELECT COUNT(*) AS n FROM information_schema.processlist WHERE info "
                                             "LIKE '%SLEEP(3)%' AND id <> CONNECTION_ID()");
    const QString mySql = QStringLiteral("UPDATE ticks SET v = 'late' WHERE id = 1 AND SLEEP(3) = 0");
    QTest::newRow("psql, limit") << "postgres" << pgSql << pgRunning << false;
    QTest::newRow("mysql, limit") << "mysql" << mySql << myRunning << false;
    QTest::newRow("psql, stopped") << "postgres" << pgSql << pgRunning << true;
    QTest::newRow("mysql, stopped") << "mysql" << mySql << myRunning << true;
}

// Killing a client does not stop its statement on the server: at the limit, or when the user
// stops the run, the client cancels it first, and the answer says so; the write never lands.
void TestDbServers::statementOutlivingTheLimitIsCancelled()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);
    QFETCH(QString, running);
    QFETCH(bool, byStop);
    if (!serverFor(kind))
        return;
    const QString admin = connection(kind, QStringLiteral("{admin}"));
    ToolExecResult setup = call(kind, admin,
                                QStringLiteral("DROP TABLE IF EXISTS ticks; CREATE TABLE ticks (id int, v text); "
                                               "INSERT INTO ticks VALUES (1, 'before')"));
    QVERIFY2(setup.success, qPrintable(setup.observation));
    executor::ProcessSettings settings;
    if (!byStop)
        settings.secondMs = 20; // a limit of 1.2 s
    // The user's stop, while the statement sleeps on the server.
    const proc::CancelHandle stop = settings.stop;
    QTimer stopping;
    stopping.setSingleShot(true);
    connect(&stopping, &QTimer::timeout, this, [stop] { stop.cancel(); });
    if (byStop)
        stopping.start(1200);
    QElapsedTimer clock;
    clock.start();
    const ToolExecResult result = call(kind, admin, sql, false, settings);
    QCOMPARE(result.success, false);
    const QString note = byStop ? QStringLiteral("the %1 client was stopped before it finished; the running "
                                                 "statement was cancelled on the server")
                                : QStringLiteral("the %1 client did not finish within the 60 s limit; the running "
                                                 "statement was cancelled on the server");
    QVERIFY2(result.observation.endsWith(note.arg(kind)), qPrintable(result.observation));
    const ToolExecResult active = call(kind, admin, running);
    QCOMPARE(active.observation,
             kind == u"postgres" ? QStringLiteral(" n \n---\n 0\n(1 row)\n\n") : QStringLiteral("n\n0\n"));
    // Past the sleep: a statement left running would have written by now.
    QTest::qWait(int(qMax<qint64>(0, 3500 - clock.elapsed())));
    const ToolExecResult row = call(kind, admin, QStringLiteral("SELECT v FROM ticks"));
    QCOMPARE(row.observation, kind == u"postgres" ? QStringLiteral("   v    \n--------\n before\n(1 row)\n\n")
                                                  : QStringLiteral("v\nbefore\n"));
}

void TestDbServers::answersKeepEveryCharacter_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("observation");
    const QString bad(QChar::ReplacementCharacter);
    // Stored and read back through the client: a session of utf8mb3 turns the emoji into "?".
    QTest::newRow("four-byte characters") << QString::fromUtf8(
        "DROP TABLE IF EXISTS words; CREATE TABLE words (w text) CHARACTER SET utf8mb4; "
        "INSERT INTO words VALUES ('Zo\xC3\xAB \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E'); SELECT w FROM words")
                                          << QString::fromUtf8("w\nZo\xC3\xAB \xF0\x9F\x98\x80 "
                                                               "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n");
    // Bytes that are no text: the rest of the answer stands, and the agent is told.
    QTest::newRow("a value that is not UTF-8")
        << "SELECT unhex('FFFE00') AS b, 'after' AS a"
        << "b\ta\n" + bad + bad
               + "\\0\tafter\nNOTE: 2 bytes of the output were not valid UTF-8 and are shown as U+FFFD";
}

void TestDbServers::answersKeepEveryCharacter()
{
    QFETCH(QString, sql);
    QFETCH(QString, observation);
    if (!serverFor(QStringLiteral("mysql")))
        return;
    const ToolExecResult result = call(QStringLiteral("mysql"),
                                       connection(QStringLiteral("mysql"), QStringLiteral("{uri}")), sql);
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, true);
}

void TestDbServers::mysqlClientSendsNoLocalFile_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read_only SELECT") << true;
    QTest::newRow("SELECT") << false;
}

// A server may answer a statement with a request for a file of the client's machine; the user's
// own option file allows it here, and still the client sends nothing.
void TestDbServers::mysqlClientSendsNoLocalFile()
{
    QFETCH(bool, readOnly);
    if (QStandardPaths::findExecutable(QStringLiteral("mysql")).isEmpty())
        QSKIP("the mysql client is not installed (scripts/install-deps.sh installs it)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QFile options(QDir(home.path()).filePath(QStringLiteral(".my.cnf")));
    QVERIFY(options.open(QIODevice::WriteOnly));
    options.write("[client]\nlocal-infile=1\n");
    options.close();
    QFile secret(QDir(home.path()).filePath(QStringLiteral("secret.txt")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("the private key of the user\n");
    secret.close();
    LocalInfileServer server("SELECT 1", QFile::encodeName(secret.fileName()));
    QVERIFY(server.listen());
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    const ToolExecResult result = call(QStringLiteral("mysql"),
                                       QStringLiteral("mysql://bx@127.0.0.1:%1/shop").arg(server.port()),
                                       QStringLiteral("SELECT 1"), readOnly);
    qputenv("HOME", savedHome);
    QVERIFY2(server.asked, qPrintable(result.observation));
    QCOMPARE(server.received, QByteArray());
    QCOMPARE(result.success, false);
}

QTEST_GUILESS_MAIN(TestDbServers)
#include "tst_db_servers.moc"
