// db_query against real PostgreSQL and MariaDB servers on loopback, through the real psql and
// mysql clients: passwords that need decoding, read-only sessions, failing statements, no
// password on any command line, and read_only calls by an account that may do anything, which
// must neither write a file, nor run a program, nor change the server.
#include "child_process.h"
#include "core/json_util.h"
#include "core/prefs.h"
#include "db_servers.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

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

private:
    ToolExecResult call(const QString &kind, const QString &connection, const QString &sql, bool readOnly = false)
    {
        LocalToolExecutor executor(m_root.path(), {}, {});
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
};

void TestDbServers::initTestCase()
{
    prefs::install(std::make_unique<IniPrefs>(QDir(m_prefs.path()).filePath(QStringLiteral("prefs.ini"))));
    for (const char *name : {"PGPASSWORD", "PGOPTIONS", "MYSQL_PWD"})
        qunsetenv(name);
    const QStringList table = {QStringLiteral("CREATE TABLE items (id int, name text)"),
                               QStringLiteral("INSERT INTO items VALUES (1, 'pen'), (2, 'ink')")};
    m_postgresUp = m_postgres.start(
        &m_postgresFailure,
        table + QStringList{QStringLiteral("ALTER TABLE items OWNER TO %1").arg(db_servers::Postgres::user)});
    m_mariadbUp = m_mariadb.start(
        &m_mariadbFailure,
        table
            + QStringList{QStringLiteral("CREATE SEQUENCE counter"),
                          QStringLiteral("CREATE USER 'bxadmin'@'127.0.0.1' IDENTIFIED BY 'adminpw'"),
                          QStringLiteral("GRANT ALL ON *.* TO 'bxadmin'@'127.0.0.1' WITH GRANT OPTION")});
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
    QTest::newRow("psql: read-only session stops a write the prefix test misses")
        << "postgres"
        << "{uri}"
        << "SELECT * INTO items_copy FROM items" << true
        << "ERROR:  cannot execute SELECT INTO in a read-only transaction\n"
        << false;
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
    QTest::newRow("mysql: read-only session stops a write the prefix test misses")
        << "mysql"
        << "{uri}"
        << "SELECT NEXTVAL(counter) AS n" << true
        << "--------------\nSELECT NEXTVAL(counter) AS n\n--------------\n\n"
           "ERROR 1792 (25006) at line 1: Cannot execute statement in a READ ONLY transaction\n"
        << false;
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
        " (SELECT count(*) FROM pg_db_role_setting), (SELECT count(*) FROM pg_file_settings WHERE name = 'work_mem'))");
    const QString my = QStringLiteral(
        "SELECT CONCAT_WS('|', (SELECT GROUP_CONCAT(name ORDER BY id) FROM shop.items),"
        " (SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE 'pwn%'),"
        " @@global.max_connections, @@global.read_only, @@global.general_log,"
        " (SELECT COUNT(*) FROM information_schema.plugins),"
        " (SELECT GROUP_CONCAT(CONCAT(user, authentication_string) ORDER BY user) FROM mysql.user))");
    const ToolExecResult result = call(kind, connection(kind, QStringLiteral("{admin}")),
                                       kind == u"postgres" ? pg : my);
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

QTEST_GUILESS_MAIN(TestDbServers)
#include "tst_db_servers.moc"
