/*
 * Starts throwaway PostgreSQL, MariaDB and redis servers for tests, each in its own temporary
 * folder and on a port picked by freePort on 127.0.0.1. Each start() first looks for the programs,
 * then runs the setup tools to their end through runProgram, and reports the first problem through
 * fail, whose flag tells "not installed" apart from "a step failed". PostgreSQL is driven through
 * pg_ctl and, under root, runs as "nobody". MariaDB and redis stay as QProcess children held in
 * m_server, which stopProcess ends in the destructors.
 */
#include "db_servers.h"

#include "waits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

namespace db_servers {

namespace {

// A user and group to switch a child to before it runs its program.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account a server that refuses root runs as; none when we are not root.
std::optional<Account> unprivileged()
{
    // Only root can switch users; anyone else runs the server as themselves.
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd *pw = ::getpwnam("nobody");
    if (!pw)
        return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

// code is -1 when the program did not start, timed out or crashed; a normal exit code is never
// negative, so -1 cannot be mistaken for one.
struct Result {
    int code = -1;
    QString output;
};

// Runs a program to its end (tests may block); as `account` when given.
Result runProgram(const QString &program, const QStringList &arguments, std::optional<Account> account = std::nullopt,
                  const QByteArray &input = QByteArray(), int timeoutMs = 60'000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (account) {
        const Account a = *account;
        // Runs in the child before exec. setgroups must come while still root, and setgid before
        // setuid, because after setuid the child can no longer change groups; exit code 126 keeps
        // the child from running the program with the wrong account.
        process.setChildProcessModifier([a] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0)
                ::_exit(126);
        });
    }
    process.start(program, arguments);
    if (!process.waitForStarted(waits::kLimitMs))
        return {-1, process.errorString()};
    if (!input.isEmpty())
        process.write(input);
    // Closing stdin gives the child end-of-file, so a program that reads its input, such as
    // mariadbd --bootstrap, can finish.
    process.closeWriteChannel();
    // On timeout the child is killed and whatever output it left is returned with code -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5'000);
        return {-1, QStringLiteral("timed out: ") + QString::fromLocal8Bit(process.readAll())};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

QString findProgram(const QString &name, const QStringList &extra = {})
{
    // PATH is searched first; the extra folders are searched only when PATH has no match.
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty() && !extra.isEmpty())
        found = QStandardPaths::findExecutable(name, extra);
    return found;
}

bool chownTo(const QString &path, const Account &account)
{
    return ::chown(QFile::encodeName(path).constData(), account.uid, account.gid) == 0;
}

// Always returns false, so a caller can write "return fail(...)"; missing is true only when the
// programs are absent.
bool fail(Failure *failure, bool missing, const QString &why)
{
    if (failure)
        *failure = Failure{missing, why};
    return false;
}

// Retries a loopback connection, each attempt waiting up to 200 ms and then sleeping 50 ms, until
// one succeeds or timeoutMs has passed.
bool waitForPort(quint16 port, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// SIGTERM first so the server can shut down, SIGKILL after 15 s; does nothing for a null pointer
// and always leaves it null.
void stopProcess(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(15'000)) {
            process->kill();
            process->waitForFinished(5'000);
        }
    }
    process.reset();
}

} // namespace

// Port 0 lets the system pick a free port; the probe closes on return, which releases the port for
// a server to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// ---- PostgreSQL

Postgres::~Postgres()
{
    // Runs pg_ctl as the account that start() used; immediate mode stops without waiting for
    // clients.
    if (m_running)
        runProgram(QDir(m_bin).filePath(QStringLiteral("pg_ctl")),
                   {QStringLiteral("-D"), m_dir->filePath(QStringLiteral("data")), QStringLiteral("-m"),
                    QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
                   unprivileged());
}

bool Postgres::start(Failure *failure, const QStringList &setup)
{
    QStringList extra;
    // Each installed version folder under /usr/lib/postgresql, in reverse name order, is searched
    // for initdb when PATH has none.
    for (const QString &version : QDir(QStringLiteral("/usr/lib/postgresql"))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed))
        extra << QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
    const QString initdb = findProgram(QStringLiteral("initdb"), extra);
    const QString psql = findProgram(QStringLiteral("psql"));
    if (initdb.isEmpty() || psql.isEmpty())
        return fail(failure, true, QStringLiteral("PostgreSQL (initdb, pg_ctl, psql) is not installed"));
    // pg_ctl is taken from the folder where initdb was found, so both come from the same
    // installation.
    m_bin = QFileInfo(initdb).absolutePath();
    const std::optional<Account> account = unprivileged();
    // "nobody" must reach the folder: under root it goes to /tmp, whatever TMPDIR says.
    m_dir = account ? std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/bx-pg-XXXXXX"))
                    : std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(failure, false, QStringLiteral("no temporary folder"));
    // initdb reads the superuser password from this file.
    const QString pwfile = m_dir->filePath(QStringLiteral("pw"));
    {
        QFile file(pwfile);
        if (!file.open(QIODevice::WriteOnly) || file.write("superpw\n") < 0)
            return fail(failure, false, QStringLiteral("cannot write the password file"));
    }
    // Under root, initdb runs as "nobody" and must be able to create the data folder and read the
    // password file, so both are handed to that account.
    if (account && !(chownTo(m_dir->path(), *account) && chownTo(pwfile, *account)))
        return fail(failure, false, QStringLiteral("cannot hand the folder to nobody"));
    const QString data = m_dir->filePath(QStringLiteral("data"));
    // TCP logins need a scram-sha-256 password, while socket logins are trusted; the superuser
    // lambda relies on that to log in without a password.
    Result r = runProgram(initdb,
                          {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("postgres"),
                           QStringLiteral("--pwfile=") + pwfile, QStringLiteral("-A"), QStringLiteral("scram-sha-256"),
                           QStringLiteral("--auth-local=trust"), QStringLiteral("--no-sync"),
                           QStringLiteral("--no-instructions"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                           QStringLiteral("--locale=C")},
                          account);
    if (r.code != 0)
        return fail(failure, false, QStringLiteral("initdb failed: ") + r.output);
    m_port = freePort();
    // The socket goes in the temporary folder, the server listens only on loopback, and -F turns
    // off fsync.
    const QString options =
        QStringLiteral("-k %1 -p %2 -c listen_addresses=127.0.0.1 -F").arg(m_dir->path()).arg(m_port);
    // -w makes pg_ctl wait, at most 60 seconds, until the server accepts connections.
    r = runProgram(QDir(m_bin).filePath(QStringLiteral("pg_ctl")),
                   {QStringLiteral("-D"), data, QStringLiteral("-l"), m_dir->filePath(QStringLiteral("log")),
                    QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("-o"), options,
                    QStringLiteral("start")},
                   account);
    if (r.code != 0)
        return fail(failure, false, QStringLiteral("pg_ctl start failed: ") + r.output);
    // Set before the remaining steps, so the destructor stops the server even when creating the
    // role or the setup fails.
    m_running = true;
    auto superuser = [&](const QString &db, const QStringList &statements) {
        // A -h that names a folder makes psql use the Unix socket there, where trust applies. -X
        // skips any psqlrc file, and ON_ERROR_STOP makes a failing statement end psql with a
        // nonzero code.
        QStringList args = {QStringLiteral("-X"),
                            QStringLiteral("-h"),
                            m_dir->path(),
                            QStringLiteral("-p"),
                            QString::number(m_port),
                            QStringLiteral("-U"),
                            QStringLiteral("postgres"),
                            QStringLiteral("-d"),
                            db,
                            QStringLiteral("-v"),
                            QStringLiteral("ON_ERROR_STOP=1")};
        for (const QString &statement : statements)
            args << QStringLiteral("-c") << statement;
        return runProgram(psql, args);
    };
    r = superuser(QStringLiteral("postgres"), {QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(user, password),
                                               QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(database, user)});
    if (r.code != 0)
        return fail(failure, false, QStringLiteral("creating the role failed: ") + r.output);
    // Setup statements run as the superuser inside the new database, in the order given.
    if (!setup.isEmpty()) {
        r = superuser(database, setup);
        if (r.code != 0)
            return fail(failure, false, QStringLiteral("setup failed: ") + r.output);
    }
    return true;
}

// ---- MariaDB

Mariadb::~Mariadb()
{
    stopProcess(m_server);
}

bool Mariadb::start(Failure *failure, const QStringList &setup)
{
    const QStringList sbin = {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")};
    // mariadbd is preferred and mysqld is the fallback; the client is chosen the same way.
    QString server = findProgram(QStringLiteral("mariadbd"), sbin);
    if (server.isEmpty())
        server = findProgram(QStringLiteral("mysqld"), sbin);
    QString client = findProgram(QStringLiteral("mariadb"));
    if (client.isEmpty())
        client = findProgram(QStringLiteral("mysql"));
    QString share;
    // Both folders are checked; when both hold the file, the later one, /usr/share/mariadb, wins.
    for (const QString &candidate : {QStringLiteral("/usr/share/mysql"), QStringLiteral("/usr/share/mariadb")}) {
        if (QFile::exists(candidate + QStringLiteral("/mysql_system_tables.sql")))
            share = candidate;
    }
    if (server.isEmpty() || client.isEmpty() || share.isEmpty())
        return fail(failure, true,
                    QStringLiteral("MariaDB (mariadbd, its system tables and the mysql client) is not installed"));
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(failure, false, QStringLiteral("no temporary folder"));
    const QString data = m_dir->filePath(QStringLiteral("data"));
    // The data folder must exist before bootstrap writes into it.
    QDir().mkpath(data);
    // Small files and no syncing: the server lives for one test run.
    QStringList common = {QStringLiteral("--no-defaults"),
                          QStringLiteral("--datadir=") + data,
                          QStringLiteral("--innodb-log-file-size=4M"),
                          QStringLiteral("--innodb-buffer-pool-size=16M"),
                          QStringLiteral("--innodb-flush-log-at-trx-commit=0"),
                          QStringLiteral("--innodb-doublewrite=0"),
                          QStringLiteral("--innodb-data-file-path=ibdata1:4M:autoextend"),
                          QStringLiteral("--innodb-temp-data-file-path=ibtmp1:4M:autoextend"),
                          QStringLiteral("--skip-log-bin"),
                          QStringLiteral("--log-warnings=0")};
    // Under root the server is told to run as root, since it does not switch to "nobody" here.
    if (::geteuid() == 0)
        common << QStringLiteral("--user=root");
    // The system table scripts follow these lines and are fed on stdin to --bootstrap, which fills
    // the mysql database.
    QByteArray bootstrap = "create database if not exists mysql;\nuse mysql;\nSET @auth_root_socket=NULL;\n";
    for (const char *name : {"mysql_system_tables.sql", "mysql_system_tables_data.sql"}) {
        QFile file(share + QLatin1Char('/') + QLatin1StringView(name));
        if (!file.open(QIODevice::ReadOnly))
            return fail(failure, false, QStringLiteral("cannot read ") + file.fileName());
        bootstrap += file.readAll() + '\n';
    }
    Result r = runProgram(server,
                          common
                              + QStringList{QStringLiteral("--bootstrap"), QStringLiteral("--enforce-storage-engine="),
                                            QStringLiteral("--max_allowed_packet=8M"),
                                            QStringLiteral("--net_buffer_length=16K")},
                          std::nullopt, bootstrap);
    // Only the last 2000 characters of the output are kept in the message.
    if (r.code != 0)
        return fail(failure, false, QStringLiteral("bootstrap failed: ") + r.output.right(2000));
    m_port = freePort();
    const QString socket = m_dir->filePath(QStringLiteral("sock"));
    m_server = std::make_unique<QProcess>();
    m_server->setProcessChannelMode(QProcess::MergedChannels);
    // The server's output goes to server.log, whose tail is reported when the server does not
    // answer.
    m_server->setStandardOutputFile(m_dir->filePath(QStringLiteral("server.log")));
    m_server->start(server,
                    common
                        + QStringList{QStringLiteral("--socket=") + socket,
                                      QStringLiteral("--port=") + QString::number(m_port),
                                      QStringLiteral("--bind-address=127.0.0.1"), QStringLiteral("--skip-name-resolve"),
                                      QStringLiteral("--pid-file=") + m_dir->filePath(QStringLiteral("pid"))});
    // waitForStarted only shows that the program was launched, not that it accepts connections, so
    // the loop below polls.
    if (!m_server->waitForStarted(waits::kLimitMs))
        return fail(failure, false, QStringLiteral("mariadbd did not start: ") + m_server->errorString());
    const QStringList root = {QStringLiteral("--no-defaults"), QStringLiteral("-uroot"),
                              QStringLiteral("--socket=") + socket};
    QElapsedTimer clock;
    clock.start();
    // Asks for "select 1" as root over the socket every 100 ms. It gives up after 60 s or as soon
    // as the server has exited.
    while (runProgram(client, root + QStringList{QStringLiteral("-e"), QStringLiteral("select 1")}).code != 0) {
        if (clock.elapsed() > 60'000 || m_server->state() == QProcess::NotRunning) {
            QFile log(m_dir->filePath(QStringLiteral("server.log")));
            log.open(QIODevice::ReadOnly);
            return fail(failure, false,
                        QStringLiteral("mariadbd is not answering: ")
                            + QString::fromLocal8Bit(log.readAll().right(2000)));
        }
        QThread::msleep(100);
    }
    QString sql = QStringLiteral("CREATE DATABASE %1; CREATE USER '%2'@'127.0.0.1' IDENTIFIED BY '%3'; "
                                 "GRANT ALL ON %1.* TO '%2'@'127.0.0.1'; USE %1; ")
                      .arg(database, user, password);
    for (const QString &statement : setup)
        sql += statement + QStringLiteral("; ");
    r = runProgram(client, root + QStringList{QStringLiteral("-e"), sql});
    if (r.code != 0)
        return fail(failure, false, QStringLiteral("setup failed: ") + r.output);
    return true;
}

// ---- redis

Redis::~Redis()
{
    stopProcess(m_server);
}

bool Redis::start(Failure *failure)
{
    const QString server = findProgram(QStringLiteral("redis-server"));
    if (server.isEmpty())
        return fail(failure, true, QStringLiteral("redis-server is not installed"));
    m_dir = std::make_unique<QTemporaryDir>();
    m_port = freePort();
    m_server = std::make_unique<QProcess>();
    m_server->setProcessChannelMode(QProcess::MergedChannels);
    m_server->setStandardOutputFile(m_dir->filePath(QStringLiteral("server.log")));
    // An empty --save turns off snapshots and appendonly is off, so nothing persists beyond the
    // run. --daemonize no keeps redis a direct child that stopProcess can end.
    m_server->start(server, {QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--bind"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--save"), QString(),
                             QStringLiteral("--appendonly"), QStringLiteral("no"), QStringLiteral("--dir"),
                             m_dir->path(), QStringLiteral("--daemonize"), QStringLiteral("no")});
    // Redis is ready only once its port accepts a connection; that wait is allowed twice the usual
    // limit.
    if (!m_server->waitForStarted(waits::kLimitMs) || !waitForPort(m_port, 2 * waits::kLimitMs))
        return fail(failure, false, QStringLiteral("redis-server did not start listening"));
    return true;
}

} // namespace db_servers
