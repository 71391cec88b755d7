// db_query through the executor: its refusals, the command line each client is started with
// (through stand-ins on PATH that record their arguments, environment and standard input, since
// most clients are not installed here), the output rules, and real runs of sqlite3.
#include "child_process.h"
#include "core/json_util.h"
#include "core/prefs.h"
#include "run_task.h"
#include "services/executor/db_query.h"
#include "services/executor/executor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kStandinClients[] = {QStringLiteral("psql"), QStringLiteral("mysql"), QStringLiteral("sqlcmd"),
                                   QStringLiteral("sqlplus"), QStringLiteral("mongosh")};

QString script(const QString &expression)
{
    return QStringLiteral("const _r = ") + expression
           + QStringLiteral("; print(typeof _r === \"object\" ? JSON.stringify(_r, null, 0) : _r)");
}

QStringList texts(const Json &list)
{
    QStringList out;
    for (const Json &item : list)
        out << json::toQString(item.get<std::string>());
    return out;
}

} // namespace

class TestDbQuery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void refusals_data();
    void refusals();
    void refusedNameIsASetting();
    void commandLines_data();
    void commandLines();
    void mongoPrivateScript_data();
    void mongoPrivateScript();
    void mongoEval_data();
    void mongoEval();
    void outputRules_data();
    void outputRules();
    void killedAfterLimit_data();
    void killedAfterLimit();
    void launchFailures();
    void passwordsStayOffCommandLines_data();
    void passwordsStayOffCommandLines();
    void sqlite_data();
    void sqlite();

private:
    ToolExecResult call(const Json &args, executor::ProcessSettings settings = {})
    {
        LocalToolExecutor executor(m_root.path(), {}, {}, nullptr, std::move(settings));
        return waitTask(executor.execute(QStringLiteral("db_query"), args));
    }
    // What the stand-in of that client recorded, or null when it did not run.
    Json record(const QString &client) const
    {
        QFile file(QDir(m_log.path()).filePath(client + QStringLiteral(".json")));
        if (!file.open(QIODevice::ReadOnly))
            return nullptr;
        return json::parse(file.readAll());
    }
    QStringList recordedClients() const { return QDir(m_log.path()).entryList(QDir::Files); }
    void answerWith(const QByteArray &out, const QByteArray &err = {}, int code = 0, double sleepSeconds = 0)
    {
        qunsetenv("BX_STANDIN_ON_INT");
        qputenv("BX_STANDIN_OUT", out.toHex());
        qputenv("BX_STANDIN_ERR", err.toHex());
        qputenv("BX_STANDIN_CODE", QByteArray::number(code));
        qputenv("BX_STANDIN_SLEEP", QByteArray::number(sleepSeconds));
    }

    QTemporaryDir m_root;
    QTemporaryDir m_bin;
    QTemporaryDir m_log;
    QTemporaryDir m_outside;
    QTemporaryDir m_prefs;
    QByteArray m_path;
};

void TestDbQuery::initTestCase()
{
    QVERIFY(m_root.isValid() && m_bin.isValid() && m_log.isValid() && m_outside.isValid() && m_prefs.isValid());
    prefs::install(std::make_unique<IniPrefs>(QDir(m_prefs.path()).filePath(QStringLiteral("prefs.ini"))));
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
        QFAIL("python3 runs the client stand-ins; scripts/install-deps.sh installs it");
    const QString standin = QStringLiteral(BX_TEST_DATA_DIR "/db_standin.py");
    for (const QString &client : kStandinClients)
        QVERIFY(QFile::link(standin, QDir(m_bin.path()).filePath(client)));
    // The stand-ins come first; sqlite3 is the real one.
    m_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + m_path);
    qputenv("BX_STANDIN_LOG", QFile::encodeName(m_log.path()));
    qunsetenv("PGOPTIONS");
    qunsetenv("PGPASSWORD");
    qunsetenv("MYSQL_PWD");
    qunsetenv("SQLCMDPASSWORD");
}

void TestDbQuery::init()
{
    for (const QString &name : recordedClients())
        QFile::remove(QDir(m_log.path()).filePath(name));
    answerWith({});
}

void TestDbQuery::cleanup()
{
    qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + m_path);
    db_query::refusedDatabase.remove();
}

void TestDbQuery::refusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    const QString needs = QStringLiteral("ERROR: db_query requires \"kind\" and \"connection\"");
    const QString appliance = QStringLiteral("ERROR: refusing to connect to the appliance database");
    const QString write = QString::fromUtf8("ERROR: read_only is set — refusing a write statement");
    const QString list = QString::fromUtf8("ERROR: read_only is set — refusing a list of statements");
    const QString parse = QStringLiteral("ERROR: could not parse the connection string: ");
    const QString uriForm = parse + QStringLiteral("expected scheme://user:password@host:port/database");
    QTest::newRow("nothing") << QByteArray("{}") << needs;
    QTest::newRow("no connection") << QByteArray(R"({"kind":"postgres"})") << needs;
    QTest::newRow("blank kind") << QByteArray(R"({"kind":"  ","connection":"shop"})") << needs;
    QTest::newRow("blank connection") << QByteArray(R"({"kind":"postgres","connection":" \t"})") << needs;
    QTest::newRow("appliance name in capitals")
        << QByteArray(R"({"kind":"postgres","connection":"postgresql://u@db/BRINDLET"})") << appliance;
    QTest::newRow("appliance name as the mongo database")
        << QByteArray(R"({"kind":"mongodb","connection":"mongodb://db","mongo":{"database":"Brindlet"}})") << appliance;
    QTest::newRow("write after blanks") << QByteArray(
        R"({"kind":"postgres","connection":"shop","sql":"  \n DELETE FROM t","read_only":true})")
                                        << write;
    QTest::newRow("write in lower case on any kind")
        << QByteArray(R"({"kind":"oracle","connection":"u/p@db","sql":"drop table t","read_only":true})") << write;
    QTest::newRow("into outfile") << QByteArray(
        R"({"kind":"mysql","connection":"mysql://db","sql":"INTO   OUTFILE '/x'","read_only":true})")
                                  << write;
    QTest::newRow("mongo insertOne") << QByteArray(
        R"({"kind":"mongodb","connection":"mongodb://db","mongo":{"operation":"insertOne"},"read_only":true})")
                                     << QString::fromUtf8(
                                            "ERROR: read_only is set — refusing a MongoDB write (insertOne)");
    QTest::newRow("mongo write in another case, any kind")
        << QByteArray(R"({"kind":"postgres","connection":"shop","mongo":{"operation":"DeleteMany"},"read_only":true})")
        << QString::fromUtf8("ERROR: read_only is set — refusing a MongoDB write (DeleteMany)");
    QTest::newRow("statement list on mssql")
        << QByteArray(R"({"kind":"mssql","connection":"mssql://db","sql":"SELECT 1; DROP TABLE t","read_only":true})")
        << list;
    QTest::newRow("statement list on postgres") << QByteArray(
        R"({"kind":"postgres","connection":"shop","sql":"SELECT 1;SET default_transaction_read_only=off","read_only":true})")
                                                << list;
    QTest::newRow("sqlplus slash line") << QByteArray(
        R"({"kind":"oracle","connection":"u/p@db","sql":"select 1 from dual\n/\nhost rm x","read_only":true})")
                                        << list;
    QTest::newRow("sqlplus blank line") << QByteArray(
        R"({"kind":"oracle","connection":"u/p@db","sql":"select 1 from dual\n\nhost rm x","read_only":true})")
                                        << list;
    QTest::newRow("unsupported kind")
        << QByteArray(R"({"kind":" Redis ","connection":"redis://db"})")
        << QStringLiteral("ERROR: unsupported db kind \"redis\" (use postgres|mysql|mssql|oracle|sqlite|mongodb)");
    QTest::newRow("sqlite outside the workspace")
        << QByteArray(R"({"kind":"sqlite","connection":"../outside.db"})")
        << parse + QStringLiteral("path escapes the workspace folder ({root})");
    QTest::newRow("mysql address without //")
        << QByteArray(R"({"kind":"mysql","connection":"bx:secret@db/shop"})") << uriForm;
    QTest::newRow("mysql port that is no number")
        << QByteArray(R"({"kind":"mysql","connection":"mysql://u:p@db:port/shop"})") << uriForm;
    QTest::newRow("sqlcmd address without //")
        << QByteArray(R"({"kind":"sqlserver","connection":"sa:pw@db"})") << uriForm;
    QTest::newRow("postgres quote not closed")
        << QByteArray(R"({"kind":"postgres","connection":"host=db password='abc"})")
        << parse + QStringLiteral("a quoted value is not closed");
    QTest::newRow("postgres key without value")
        << QByteArray(R"({"kind":"postgres","connection":"host=db sslmode"})")
        << parse + QStringLiteral("a key=value list needs \"=\" after each key");
    // Under read_only a connection may not set session settings: a search_path could put a
    // user's function before a built-in one.
    const QString setting = QString::fromUtf8(
        "ERROR: read_only is set — refusing the connection option \"%1\", which sets a session setting");
    QTest::newRow("options in a postgres address") << QByteArray(
        R"({"kind":"postgres","connection":"postgresql://u@db/shop?sslmode=disable&options=-csearch_path%3Dpublic,pg_catalog","sql":"SELECT 1","read_only":true})")
                                                   << setting.arg(QStringLiteral("options"));
    QTest::newRow("options with a percent-encoded key") << QByteArray(
        R"({"kind":"postgresql","connection":"postgres://u@db/shop?%6Fptions=-csearch_path%3Dpublic","read_only":true})")
                                                        << setting.arg(QStringLiteral("options"));
    QTest::newRow("options in a key=value list") << QByteArray(
        R"({"kind":"postgres","connection":"host=db dbname=shop options='-c search_path=public,pg_catalog'","sql":"SELECT 1","read_only":true})")
                                                 << setting.arg(QStringLiteral("options"));
    QTest::newRow("client encoding in a key=value list") << QByteArray(
        R"({"kind":"postgres","connection":"host=db client_encoding=SJIS","sql":"SELECT 1","read_only":true})")
                                                         << setting.arg(QStringLiteral("client_encoding"));
    QTest::newRow("oracle connection of two lines")
        << QByteArray(R"({"kind":"oracle","connection":"u/p@db\nHOST rm x"})")
        << parse + QStringLiteral("an oracle connection is one line");
}

void TestDbQuery::refusals()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    observation.replace(QStringLiteral("{root}"), m_root.path());
    const ToolExecResult result = call(json::parse(args));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QCOMPARE(recordedClients(), QStringList()); // refused before any client starts
}

void TestDbQuery::refusedNameIsASetting()
{
    QCOMPARE(db_query::refusedDatabase.defaultValue(), QStringLiteral("brindlet"));
    const Json applianceDefault = {{"kind", "mysql"}, {"connection", "mysql://db/brindlet"}};
    const Json other = {{"kind", "mysql"}, {"connection", "mysql://db/Box_State"}};
    const QString refused = QStringLiteral("ERROR: refusing to connect to the appliance database");
    QCOMPARE(call(applianceDefault).observation, refused);
    QVERIFY(call(other).success);

    db_query::refusedDatabase.write(QStringLiteral("box_state"));
    QCOMPARE(call(other).observation, refused);
    QVERIFY(call(applianceDefault).success);

    // A blank name refuses nothing (it would otherwise be found in every connection).
    db_query::refusedDatabase.write(QStringLiteral("  "));
    QVERIFY(call(applianceDefault).success);
    QVERIFY(call(other).success);
}

void TestDbQuery::commandLines_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QString>("input");
    const QStringList psqlHead = {"--no-password"};
    const QStringList psqlTail = {"-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-c"};
    QTest::newRow("psql URI, password split at the first colon and decoded")
        << QByteArray(
               R"({"kind":" Postgres ","connection":"postgresql://bx:p:w%40rd@db.local:5433/shop?sslmode=disable","sql":"SELECT 1"})")
        << "psql"
        << (psqlHead + QStringList{"--dbname=postgresql://bx@db.local:5433/shop?sslmode=disable"} + psqlTail
            + QStringList{"SELECT 1"})
        << QByteArray(R"({"PGPASSWORD":"p:w@rd"})") << "";
    QTest::newRow("psql URI, password as a parameter") << QByteArray(
        R"({"kind":"postgres","connection":"postgres://db.local/shop?password=s%26cret&sslmode=require","sql":"SELECT 1"})")
                                                       << "psql"
                                                       << (psqlHead
                                                           + QStringList{"--dbname=postgres://db.local/shop?sslmode=require"}
                                                           + psqlTail + QStringList{"SELECT 1"})
                                                       << QByteArray(R"({"PGPASSWORD":"s&cret"})") << "";
    QTest::newRow("psql key=value list") << QByteArray(
        R"({"kind":"postgresql","connection":"host=db.local password='a b\\'c' dbname=shop","sql":"SELECT 1"})")
                                         << "psql"
                                         << (psqlHead + QStringList{"--dbname=host=db.local dbname=shop"} + psqlTail
                                             + QStringList{"SELECT 1"})
                                         << QByteArray(R"({"PGPASSWORD":"a b'c"})") << "";
    QTest::newRow("psql database name, read-only session")
        << QByteArray(R"({"kind":"postgres","connection":"shop","sql":"SELECT 1","read_only":true})") << "psql"
        << (psqlHead + QStringList{"--dbname=shop"} + psqlTail + QStringList{"SELECT 1"})
        << QByteArray(R"({"PGOPTIONS":"-c default_transaction_read_only=on"})") << "";
    QTest::newRow("psql connection that looks like an option")
        << QByteArray(R"({"kind":"postgres","connection":"-f/etc/passwd","sql":"-c"})") << "psql"
        << (psqlHead + QStringList{"--dbname=-f/etc/passwd"} + psqlTail + QStringList{"-c"}) << QByteArray("{}") << "";
    QTest::newRow("mysql user and password, no port, no path")
        << QByteArray(R"({"kind":"mysql","connection":"mysql://bx:secret@db.local","sql":"SELECT 1"})") << "mysql"
        << QStringList{"-h", "db.local", "-u", "bx", "--default-character-set=utf8mb4", "--local-infile=0",
                       "-e", "SELECT 1"}
        << QByteArray(R"({"MYSQL_PWD":"secret"})") << "";
    QTest::newRow("mysql without host")
        << QByteArray(R"({"kind":"mysql","connection":"mysql:///shop","sql":"SELECT 1"})") << "mysql"
        << QStringList{"-h", "127.0.0.1", "-D", "shop", "--default-character-set=utf8mb4", "--local-infile=0",
                       "-e", "SELECT 1"}
        << QByteArray("{}") << "";
    QTest::newRow("mysql bare database name")
        << QByteArray(R"({"kind":"mysql","connection":"shop","sql":"SELECT 1"})") << "mysql"
        << QStringList{"-h", "127.0.0.1", "-D", "shop", "--default-character-set=utf8mb4", "--local-infile=0",
                       "-e", "SELECT 1"}
        << QByteArray("{}") << "";
    QTest::newRow("mariadb everything, read-only session") << QByteArray(
        R"({"kind":"MariaDB","connection":"mariadb://bx:a:b%40c%25d@db.local:3307/shop/more","sql":"SELECT 2","read_only":true})")
                                                           << "mysql"
                                                           << QStringList{"-h",
                                                                          "db.local",
                                                                          "-P",
                                                                          "3307",
                                                                          "-u",
                                                                          "bx",
                                                                          "-D",
                                                                          "shop",
                                                                          "--init-command=SET SESSION TRANSACTION READ ONLY",
                                                                          "--default-character-set=utf8mb4",
                                                                          "--local-infile=0",
                                                                          "-e",
                                                                          "SELECT 2"}
                                                           << QByteArray(R"({"MYSQL_PWD":"a:b@c%d"})") << "";
    QTest::newRow("mysql empty password")
        << QByteArray(R"({"kind":"mysql","connection":"mysql://bx:@db.local","sql":"--version"})") << "mysql"
        << QStringList{"-h", "db.local", "-u", "bx", "--default-character-set=utf8mb4", "--local-infile=0",
                       "-e", "--version"}
        << QByteArray("{}") << "";
    QTest::newRow("sqlcmd with port") << QByteArray(
        R"({"kind":"sqlserver","connection":"sqlserver://sa:Str0ng%21@db.local:1433/shop","sql":"SELECT 1"})")
                                      << "sqlcmd"
                                      << QStringList{"-S", "db.local,1433", "-U", "sa", "-d", "shop", "-Q", "SELECT 1"}
                                      << QByteArray(R"({"SQLCMDPASSWORD":"Str0ng!"})") << "";
    QTest::newRow("sqlcmd host only, no statement")
        << QByteArray(R"({"kind":"mssql","connection":"mssql://db.local"})") << "sqlcmd"
        << QStringList{"-S", "db.local", "-Q", ""} << QByteArray("{}") << "";
    QTest::newRow("sqlplus adds the semicolon")
        << QByteArray(R"({"kind":"oracle","connection":"scott/tiger@db.local:1521/XE","sql":"select 1 from dual"})")
        << "sqlplus" << QStringList{"-S", "/nolog"} << QByteArray("{}")
        << "CONNECT scott/tiger@db.local:1521/XE\nSET PAGESIZE 200\nSET LINESIZE 200\nselect 1 from dual;\nEXIT\n";
    QTest::newRow("sqlplus keeps a final semicolon")
        << QByteArray(R"({"kind":"oracle","connection":"scott/tiger@XE","sql":"select 1 from dual;  "})") << "sqlplus"
        << QStringList{"-S", "/nolog"} << QByteArray("{}")
        << "CONNECT scott/tiger@XE\nSET PAGESIZE 200\nSET LINESIZE 200\nselect 1 from dual;  \nEXIT\n";
    QTest::newRow("read_only given as text is no switch")
        << QByteArray(R"({"kind":"mysql","connection":"mysql://db","sql":"DELETE FROM t","read_only":"true"})")
        << "mysql"
        << QStringList{"-h", "db", "--default-character-set=utf8mb4", "--local-infile=0", "-e", "DELETE FROM t"}
        << QByteArray("{}") << "";
}

void TestDbQuery::commandLines()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, client);
    QFETCH(QStringList, argv);
    QFETCH(QByteArray, env);
    QFETCH(QString, input);
    answerWith("1\n");
    const ToolExecResult result = call(json::parse(args));
    QCOMPARE(result.observation, QStringLiteral("1\n"));
    QCOMPARE(result.success, true);
    QCOMPARE(recordedClients(), QStringList{client + QStringLiteral(".json")});
    const Json seen = record(client);
    QCOMPARE(texts(seen.at("argv")), argv);
    QCOMPARE(json::dump(seen.at("env")), json::dump(json::parse(env)));
    QCOMPARE(json::toQString(seen.at("stdin").get<std::string>()), input);
    QCOMPARE(QDir(json::toQString(seen.at("cwd").get<std::string>())).canonicalPath(),
             QDir(m_root.path()).canonicalPath());
    // No terminal to prompt on: a client asking for a missing password fails at once.
    QCOMPARE(seen.at("session_leader").get<bool>(), true);
    QCOMPARE(seen.at("tty").get<int>(), 0);
}

void TestDbQuery::mongoPrivateScript_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("evaluated");
    QTest::newRow("statement") << QByteArray(
        R"J({"kind":"mongodb","connection":"mongodb://app:p%40ss@db:27017/app","sql":"db.users.find()"})J")
                               << "db.users.find()";
    QTest::newRow("structured request") << QByteArray(
        R"({"kind":"Mongo","connection":"mongodb://app:p%40ss@db:27017/app","mongo":{"collection":"users"}})")
                                        << script(R"(db.getCollection("users").find({}).limit(50).toArray())");
}

void TestDbQuery::mongoPrivateScript()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, evaluated);
    const Json request = json::parse(args);
    const ToolExecResult result = call(request);
    QCOMPARE(result.observation, QString::fromUtf8("(ok — no rows returned)"));
    const Json seen = record(QStringLiteral("mongosh"));
    QVERIFY(!seen.is_null());
    const QStringList argv = texts(seen.at("argv"));
    QCOMPARE(argv.size(), 4);
    QCOMPARE(argv.mid(0, 3), (QStringList{"--nodb", "--quiet", "--eval"}));
    QCOMPARE(seen.at("files").size(), 1u);
    const QString path = json::toQString(seen.at("files").begin().key());
    QCOMPARE(argv.at(3), QStringLiteral("load(") + json::dumpText(json::of(path)) + QStringLiteral(");\n") + evaluated);
    const Json file = seen.at("files").begin().value();
    QCOMPARE(json::toQString(file.at("mode").get<std::string>()), QStringLiteral("0o600"));
    QCOMPARE(json::toQString(file.at("content").get<std::string>()),
             QStringLiteral("db = connect(\"mongodb://app:p%40ss@db:27017/app\");\n"));
    QVERIFY2(!QFile::exists(path), "the private script is removed after the call");
}

void TestDbQuery::mongoEval_data()
{
    QTest::addColumn<QByteArray>("mongo"); // empty: none given
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no request, no statement") << QByteArray() << ""
                                              << "db.getCollectionNames()";
    QTest::newRow("no request, a statement") << QByteArray() << "db.users.countDocuments()"
                                             << "db.users.countDocuments()";
    QTest::newRow("a list is no request") << QByteArray("[1]") << ""
                                          << "db.getCollectionNames()";
    QTest::newRow("empty request: find, limit 50, filter {}")
        << QByteArray("{}") << "ignored" << script(R"(db.getCollection("").find({}).limit(50).toArray())");
    QTest::newRow("find with database, filter and a limit as text")
        << QByteArray(R"({"database":"app","collection":"users","filter":{"age":{"$gt":3}},"limit":"7"})") << ""
        << script(R"(db.getSiblingDB("app").getCollection("users").find({"age":{"$gt":3}}).limit(7).toArray())");
    QTest::newRow("limit that is no whole number") << QByteArray(R"({"collection":"u","limit":"5.0"})") << ""
                                                   << script(R"(db.getCollection("u").find({}).limit(50).toArray())");
    QTest::newRow("negative limit kept") << QByteArray(R"({"collection":"u","limit":-3})") << ""
                                         << script(R"(db.getCollection("u").find({}).limit(-3).toArray())");
    QTest::newRow("empty database is db") << QByteArray(R"({"database":"","collection":"u","operation":"count"})") << ""
                                          << script(R"(db.getCollection("u").countDocuments({}))");
    QTest::newRow("aggregate") << QByteArray(
        R"({"collection":"u","operation":"aggregate","pipeline":[{"$match":{"a":1}}]})")
                               << "" << script(R"(db.getCollection("u").aggregate([{"$match":{"a":1}}]).toArray())");
    QTest::newRow("aggregate without pipeline") << QByteArray(R"({"collection":"u","operation":"aggregate"})") << ""
                                                << script(R"(db.getCollection("u").aggregate([]).toArray())");
    QTest::newRow("countDocuments") << QByteArray(R"({"collection":"u","operation":"countDocuments","filter":{"a":1}})")
                                    << "" << script(R"(db.getCollection("u").countDocuments({"a":1}))");
    QTest::newRow("listCollections") << QByteArray(R"({"database":"app","operation":"listCollections"})") << ""
                                     << script(R"(db.getSiblingDB("app").getCollectionNames())");
    QTest::newRow("insertOne") << QByteArray(R"({"collection":"u","operation":"insertOne","document":{"n":"é"}})") << ""
                               << script(QString::fromUtf8(R"(db.getCollection("u").insertOne({"n":"é"}))"));
    QTest::newRow("insertMany without documents") << QByteArray(R"({"collection":"u","operation":"insertMany"})") << ""
                                                  << script(R"(db.getCollection("u").insertMany([]))");
    QTest::newRow("updateOne") << QByteArray(
        R"({"collection":"u","operation":"updateOne","filter":{"a":1},"update":{"$set":{"b":2}}})")
                               << "" << script(R"(db.getCollection("u").updateOne({"a":1}, {"$set":{"b":2}}))");
    QTest::newRow("updateMany without update") << QByteArray(R"({"collection":"u","operation":"updateMany"})") << ""
                                               << script(R"(db.getCollection("u").updateMany({}, {}))");
    QTest::newRow("deleteOne") << QByteArray(R"({"collection":"u","operation":"deleteOne","filter":{"a":1}})") << ""
                               << script(R"(db.getCollection("u").deleteOne({"a":1}))");
    QTest::newRow("deleteMany") << QByteArray(R"({"collection":"u","operation":"deleteMany"})") << ""
                                << script(R"(db.getCollection("u").deleteMany({}))");
    QTest::newRow("another operation is find") << QByteArray(R"({"collection":"u","operation":"distinct"})") << ""
                                               << script(R"(db.getCollection("u").find({}).limit(50).toArray())");
    QTest::newRow("collection name with a quote")
        << QByteArray(R"({"collection":"a\"); db.dropDatabase(); (\""})") << ""
        << script(R"(db.getCollection("a\"); db.dropDatabase(); (\"").find({}).limit(50).toArray())");
}

void TestDbQuery::mongoEval()
{
    QFETCH(QByteArray, mongo);
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    QCOMPARE(db_query::mongoEval(mongo.isEmpty() ? Json(nullptr) : json::parse(mongo), sql), expected);
}

void TestDbQuery::outputRules_data()
{
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    const QString marker = QString::fromUtf8("\n…[truncated]");
    QTest::newRow("output") << QByteArray("id\n1\n") << QByteArray() << 0 << "id\n1\n" << true;
    QTest::newRow("errors only") << QByteArray() << QByteArray("ERROR 1146: no table") << 1 << "ERROR 1146: no table"
                                 << false;
    QTest::newRow("output, then errors") << QByteArray("a\n") << QByteArray("b") << 0 << "a\n\nb" << true;
    QTest::newRow("blank, exit 0") << QByteArray(" \n") << QByteArray("\t") << 0
                                   << QString::fromUtf8("(ok — no rows returned)") << true;
    QTest::newRow("blank, exit 2") << QByteArray() << QByteArray("\n") << 2 << "the mysql client exited 2" << false;
    QTest::newRow("exactly the cap") << QByteArray(16000, 'x') << QByteArray() << 0 << QString(16000, 'x') << true;
    QTest::newRow("one past the cap") << QByteArray(16001, 'x') << QByteArray() << 0 << QString(16000, 'x') + marker
                                      << true;
    QTest::newRow("far past the cap") << QByteArray(40000, 'x') << QByteArray() << 3 << QString(16000, 'x') + marker
                                      << false;
    QTest::newRow("errors push it past the cap")
        << QByteArray(10000, 'a') << QByteArray(7000, 'b') << 0
        << QString(10000, 'a') + QLatin1Char('\n') + QString(5999, 'b') + marker << true;
    QTest::newRow("a cut never splits a pair") << QByteArray(15999, 'x') + QByteArray("\xF0\x9F\x98\x80")
                                               << QByteArray() << 0 << QString(15999, 'x') + marker << true;
    // What is not UTF-8 is replaced and counted; the rest of the answer stands.
    const QString bad(QChar::ReplacementCharacter);
    const QString one = QStringLiteral("NOTE: 1 byte of the output was not valid UTF-8 and is shown as U+FFFD");
    const QString many = QStringLiteral("NOTE: %1 bytes of the output were not valid UTF-8 and are shown as U+FFFD");
    QTest::newRow("output that is not UTF-8")
        << QByteArray("ok \xFF") << QByteArray() << 0 << "ok " + bad + "\n" + one << true;
    QTest::newRow("errors that are not UTF-8")
        << QByteArray("ok") << QByteArray("\xC3") << 0 << "ok\n" + bad + "\n" + one << true;
    QTest::newRow("both streams, a failing statement")
        << QByteArray("a\xFF\xFE\n") << QByteArray("e\xE2\x82!\n") << 1
        << "a" + bad + bad + "\n\ne" + bad + bad + "!\n" + many.arg(4) << false;
    QTest::newRow("the note stays after the cut")
        << QByteArray("\xFF\xFE") + QByteArray(20000, 'x') << QByteArray() << 0
        << bad + bad + QString(15998, 'x') + marker + "\n" + many.arg(2) << true;
}

void TestDbQuery::outputRules()
{
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, code);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    answerWith(out, err, code);
    const ToolExecResult result = call(Json{{"kind", "mysql"}, {"connection", "mysql://db"}, {"sql", "SELECT 1"}});
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
}

void TestDbQuery::killedAfterLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<bool>("answers"); // false: the client ignores the interrupt
    QTest::addColumn<QByteArray>("onInterrupt");
    QTest::addColumn<QString>("observation");
    const QString unconfirmed = QStringLiteral(
        "the %1 client did not finish within the 60 s limit and was stopped; the cancel of its statement on the "
        "server could not be confirmed, so the statement may still complete");
    const QString cancelled = QStringLiteral(
        "the %1 client did not finish within the 60 s limit; the running statement was cancelled on "
        "the server");
    const QByteArray pgCancel("Cancel request sent\nERROR:  canceling statement due to user request\n");
    QTest::newRow("partial output") << "mssql" << QByteArray("partial\n") << QByteArray() << false << QByteArray()
                                    << "partial\n" + unconfirmed.arg("mssql");
    QTest::newRow("nothing printed") << "mssql" << QByteArray() << QByteArray() << false << QByteArray()
                                     << unconfirmed.arg("mssql");
    QTest::newRow("psql confirms the cancel") << "postgres" << QByteArray() << QByteArray() << true << pgCancel
                                              << QString::fromLatin1(pgCancel) + cancelled.arg("postgres");
    QTest::newRow("mysql confirms the cancel")
        << "mysql" << QByteArray("partial") << QByteArray() << true
        << QByteArray("ERROR 1317 (70100) at line 1: Query execution was interrupted")
        << "partial\nERROR 1317 (70100) at line 1: Query execution was interrupted\n" + cancelled.arg("mysql");
    QTest::newRow("an answer to the interrupt that is no cancel")
        << "postgres" << QByteArray() << QByteArray() << true << QByteArray("psql: interrupted\n")
        << "psql: interrupted\n" + unconfirmed.arg("postgres");
    // Printed before the interrupt, so no answer to it.
    QTest::newRow("a cancel text printed early") << "postgres" << QByteArray() << pgCancel << false << QByteArray()
                                                 << QString::fromLatin1(pgCancel) + unconfirmed.arg("postgres");
}

void TestDbQuery::killedAfterLimit()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(bool, answers);
    QFETCH(QByteArray, onInterrupt);
    QFETCH(QString, observation);
    executor::ProcessSettings settings;
    settings.secondMs = 50; // a limit of 3 s
    settings.dbCancelGraceMs = 500;
    answerWith(out, err, 0, 30);
    if (answers)
        qputenv("BX_STANDIN_ON_INT", onInterrupt.toHex());
    QElapsedTimer clock;
    clock.start();
    const ToolExecResult result = call(Json{{"kind", json::toStd(kind)},
                                            {"connection", json::toStd(kind + QStringLiteral("://db"))},
                                            {"sql", "SELECT 1"}},
                                       settings);
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, false);
    QVERIFY2(clock.elapsed() >= 3000, "ran until its time ran out");
    QVERIFY2(clock.elapsed() < 10'000, "killed when its time ran out");
}

void TestDbQuery::launchFailures()
{
    const QString text = QString::fromUtf8(
        "ERROR: could not launch \"%1\" — the %2 command-line client is not installed or not on PATH. Install it, "
        "or use the VS Code extension which connects to %2 natively. (%3)");
    // Nowhere on PATH.
    QTemporaryDir empty;
    qputenv("PATH", QFile::encodeName(empty.path()));
    ToolExecResult result = call(Json{{"kind", "sqlserver"}, {"connection", "mssql://db"}});
    QCOMPARE(result.observation, text.arg("sqlcmd", "sqlserver", "not found on PATH"));
    QCOMPARE(result.success, false);

    // On PATH but it cannot be started: the system's reason in brackets.
    QFile broken(QDir(empty.path()).filePath(QStringLiteral("sqlplus")));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("#!/nonexistent/interpreter\n");
    broken.close();
    QVERIFY(broken.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    result = call(Json{{"kind", "oracle"}, {"connection", "u/p@db"}, {"sql", "select 1 from dual"}});
    const QString head = text.arg("sqlplus", "oracle", QString()).chopped(1);
    QVERIFY2(result.observation.startsWith(head) && result.observation.endsWith(QLatin1Char(')'))
                 && result.observation.size() > head.size() + 1,
             qPrintable(result.observation));
    QCOMPARE(result.success, false);
}

void TestDbQuery::passwordsStayOffCommandLines_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("password");
    QTest::newRow("mysql") << QByteArray(R"({"kind":"mysql","connection":"mysql://bx:Secr3t-One@db/shop"})")
                           << "Secr3t-One";
    QTest::newRow("sqlcmd") << QByteArray(R"({"kind":"mssql","connection":"mssql://sa:Secr3t-Two@db"})")
                            << "Secr3t-Two";
    QTest::newRow("psql URI") << QByteArray(
        R"({"kind":"postgres","connection":"postgresql://bx:Secr3t-Three@db/shop"})")
                              << "Secr3t-Three";
    QTest::newRow("psql key=value") << QByteArray(
        R"({"kind":"postgres","connection":"host=db user=bx password=Secr3t-Four"})")
                                    << "Secr3t-Four";
    QTest::newRow("sqlplus") << QByteArray(R"({"kind":"oracle","connection":"scott/Secr3t-Five@db"})") << "Secr3t-Five";
    QTest::newRow("mongosh") << QByteArray(R"({"kind":"mongodb","connection":"mongodb://app:Secr3t-Six@db/app"})")
                             << "Secr3t-Six";
}

void TestDbQuery::passwordsStayOffCommandLines()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, password);
    answerWith("1\n", {}, 0, 0.5);
    ChildCommandLines watch;
    const ToolExecResult result = call(json::parse(args));
    QVERIFY2(result.success, qPrintable(result.observation));
    QVERIFY2(!watch.seen().isEmpty(), "the client was seen while it ran");
    for (const QStringList &argv : watch.seen())
        QVERIFY2(!argv.join(QLatin1Char(' ')).contains(password), qPrintable(argv.join(QLatin1Char(' '))));
}

void TestDbQuery::sqlite_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("success");
    QTest::newRow("query") << QByteArray(
        R"({"kind":"SQLite","connection":"shop.db","sql":"SELECT name FROM items ORDER BY id"})")
                           << "pen\nink\n"
                           << true;
    QTest::newRow("absolute path inside the root")
        << QByteArray(R"({"kind":"sqlite","connection":"{root}/shop.db","sql":"SELECT count(*) FROM items"})") << "2\n"
        << true;
    // The path is a name joined to the root, so sqlite3 opens the file of that name in the
    // workspace, not its memory database.
    QTest::newRow("sqlite's memory name is a file in the workspace") << QByteArray(
        R"({"kind":"sqlite","connection":":memory:","sql":"SELECT file != '' FROM pragma_database_list WHERE name = 'main'"})")
                                                                     << "1\n"
                                                                     << true;
    QTest::newRow("no rows") << QByteArray(
        R"({"kind":"sqlite","connection":"shop.db","sql":"SELECT name FROM items WHERE id = 99"})")
                             << QString::fromUtf8("(ok — no rows returned)") << true;
    QTest::newRow("statement that begins with a dash")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":"-- count them\nSELECT count(*) FROM items"})")
        << "2\n"
        << true;
    QTest::newRow("statement that looks like an option")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":"-version"})")
        << "Parse error near line 1: near \"-\": syntax error\n  -version\n  ^--- error here\n"
        << false;
    QTest::newRow("attach refused") << QByteArray(
        R"({"kind":"sqlite","connection":"shop.db","sql":"ATTACH '{outside}/x.db' AS x; CREATE TABLE x.t(a);"})")
                                    << "line 1: cannot run ATTACH in safe mode\n"
                                    << false;
    QTest::newRow("vacuum into another file refused")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":"VACUUM INTO '{outside}/x.db'"})")
        << "line 1: cannot run ATTACH in safe mode\n"
        << false;
    QTest::newRow("shell dot-command refused")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":".shell touch {outside}/x.db"})")
        << "line 1: cannot run .shell in safe mode\n"
        << false;
    const QString write = QString::fromUtf8("ERROR: read_only is set — refusing a write statement");
    QTest::newRow("read_only refuses a pragma that sets")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":"PRAGMA user_version = 7","read_only":true})")
        << write << false;
    // Under read_only: what reads runs and answers, the rest is refused before sqlite3 starts.
    auto readOnly = [](const char *name, const char *sql, const QString &observation, bool success) {
        QTest::newRow(name) << QByteArray(
            json::dump(Json{{"kind", "sqlite"}, {"connection", "shop.db"}, {"sql", sql}, {"read_only", true}}))
                            << observation << success;
    };
    readOnly("read_only: a join", "SELECT a.name, b.name FROM items a JOIN items b ON b.id = a.id + 1", "pen|ink\n",
             true);
    readOnly("read_only: a recursive WITH",
             "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 4) SELECT sum(n) FROM c", "10\n",
             true);
    readOnly("read_only: a window function", "SELECT name, row_number() OVER (ORDER BY name) FROM items ORDER BY name",
             "ink|1\npen|2\n", true);
    readOnly("read_only: JSON", "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]'), '{\"b\":3}' ->> '$.b'", "2|3\n", true);
    readOnly("read_only: a pragma that reports", "PRAGMA table_info(items)", "0|id|INTEGER|0||0\n1|name|TEXT|0||0\n",
             true);
    readOnly("read_only: a pragma table", "SELECT name FROM pragma_table_info('items') ORDER BY cid", "id\nname\n",
             true);
    readOnly("read_only: names and comments holding refused words",
             "SELECT name AS \"delete\", 1 AS exec -- ; DROP TABLE items\nFROM items WHERE id = 1;", "pen|1\n", true);
    readOnly("read_only: EXPLAIN QUERY PLAN", "EXPLAIN QUERY PLAN SELECT * FROM items", "QUERY PLAN\n`--SCAN items\n",
             true);
    readOnly("read_only: a pragma that sets with parentheses", "PRAGMA user_version(7)", write, false);
    readOnly("read_only: a pragma that acts", "PRAGMA optimize", write, false);
    readOnly("read_only: writefile", "SELECT writefile('{outside}/x.db', 'y')", write, false);
    readOnly("read_only: a write in a WITH", "WITH d AS (SELECT 1) DELETE FROM items", write, false);
    readOnly("read_only: a write in a list", "SELECT 1; DELETE FROM items", write, false);
    readOnly("read_only: a dot-command in a list", "SELECT 1;\n.shell touch {outside}/x.db", write, false);
    readOnly("read_only: VACUUM INTO", "VACUUM INTO '{outside}/x.db'", write, false);
    // A value that is not UTF-8 is shown with U+FFFD, and the rest of the row with it.
    QTest::newRow("a row holding bytes that are not UTF-8")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":"CREATE TABLE IF NOT EXISTS raw(id, b); )"
                      R"(DELETE FROM raw; INSERT INTO raw VALUES (1, X'FFFE'); )"
                      R"(SELECT id, 'x' || CAST(b AS TEXT) || 'y', 'after' FROM raw;"})")
        << QStringLiteral("1|x\uFFFD\uFFFDy|after\nNOTE: 2 bytes of the output were not valid UTF-8 and are shown as "
                          "U+FFFD")
        << true;
    QTest::newRow("read-only session may run a list")
        << QByteArray(R"({"kind":"sqlite","connection":"shop.db","sql":"SELECT 1; SELECT 2;","read_only":true})")
        << "1\n2\n"
        << true;
}

void TestDbQuery::sqlite()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, observation);
    QFETCH(bool, success);
    if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty())
        QSKIP("sqlite3 is not installed (scripts/install-deps.sh installs it)");
    if (!QFile::exists(QDir(m_root.path()).filePath(QStringLiteral("shop.db")))) {
        const ToolExecResult made = call(Json{{"kind", "sqlite"},
                                              {"connection", "shop.db"},
                                              {"sql", "CREATE TABLE items(id INTEGER, name TEXT);"
                                                      "INSERT INTO items VALUES (1, 'pen'), (2, 'ink');"}});
        QVERIFY2(made.success, qPrintable(made.observation));
    }
    const QString outside = QDir(m_outside.path()).filePath(QStringLiteral("x.db"));
    QByteArray text = args;
    text.replace("{root}", QFile::encodeName(m_root.path())).replace("{outside}", QFile::encodeName(m_outside.path()));
    const ToolExecResult result = call(json::parse(text));
    QCOMPARE(result.observation, observation);
    QCOMPARE(result.success, success);
    QVERIFY2(!QFile::exists(outside), "nothing is written outside the workspace");
    const ToolExecResult count = call(
        Json{{"kind", "sqlite"}, {"connection", "shop.db"}, {"sql", "SELECT count(*) FROM items"}});
    QCOMPARE(count.observation, QStringLiteral("2\n"));
}

QTEST_GUILESS_MAIN(TestDbQuery)
#include "tst_db_query.moc"
