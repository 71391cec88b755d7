// db_query against real PostgreSQL and MariaDB servers on loopback, through the real psql and
// mysql clients: passwords that need decoding, read-only sessions, failing statements, and no
// password on any command line.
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

    QTemporaryDir m_root;
    QTemporaryDir m_prefs;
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
    m_mariadbUp = m_mariadb.start(&m_mariadbFailure, table);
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
        << "WITH d AS (DELETE FROM items RETURNING *) SELECT count(*) FROM d" << true
        << "ERROR:  cannot execute SELECT in a read-only transaction\n"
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
        << "/* tidy up */ DELETE FROM items" << true
        << "--------------\n DELETE FROM items\n--------------\n\n"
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

QTEST_GUILESS_MAIN(TestDbServers)
#include "tst_db_servers.moc"
