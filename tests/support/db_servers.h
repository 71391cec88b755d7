#pragma once

// Throw-away database servers for tests: each lives in a temporary folder, listens on a free
// loopback port and is gone when its object is. Start them once per test executable.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace db_servers {

// A free TCP port on 127.0.0.1 at the moment of asking.
quint16 freePort();

// Why a server could not be had: `missing` when its programs are not installed (the test is then
// skipped), otherwise it failed to start (the test fails).
struct Failure {
    bool missing = false;
    QString why;
};

// A PostgreSQL cluster with the login role `user` (password `password`) owning database `database`.
// As root the cluster runs as the unprivileged account "nobody", as PostgreSQL demands.
class Postgres {
public:
    static inline const QString user = QStringLiteral("bx");
    static inline const QString password = QStringLiteral("p:a@ss/w%rd");
    static inline const QString database = QStringLiteral("shop");

    ~Postgres();
    // Runs each statement as the superuser in `database` once the cluster is up.
    bool start(Failure *failure, const QStringList &setup = {});
    quint16 port() const { return m_port; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_bin;
    quint16 m_port = 0;
    bool m_running = false;
};

// A MariaDB server with the user `user`@127.0.0.1 (password `password`) allowed on `database`.
class Mariadb {
public:
    static inline const QString user = QStringLiteral("bx");
    static inline const QString password = QStringLiteral("a:b@c%d");
    static inline const QString database = QStringLiteral("shop");

    ~Mariadb();
    bool start(Failure *failure, const QStringList &setup = {});
    quint16 port() const { return m_port; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_server;
    quint16 m_port = 0;
};

// redis-server on loopback, without persistence.
class Redis {
public:
    ~Redis();
    bool start(Failure *failure);
    quint16 port() const { return m_port; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_server;
    quint16 m_port = 0;
};

} // namespace db_servers
