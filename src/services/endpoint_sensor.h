#pragma once

// The network endpoint sensor: which programs on this machine hold TCP connections to the services
// of known AI providers, as a report for the server's governance page. It also gives both sensors
// the machine's identity (the id, whether it is the strong one, the local address).

#include "core/json_util.h"
#include "platform/tcp_table.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// One row of the provider table: a host name to look up (itself and with "api." in front) and the
// provider it belongs to.
struct EndpointProvider {
    QString key;
    QString name;
};

class EndpointSensor {
public:
    // A connection as netstat (or the system's own table) shows it.
    using NetstatRow = platform::TcpConnection;

    // The endpoint report, or none when no connection to a provider was found, anything failed, or
    // another scan is still running. Never fails.
    static QCoro::Task<std::optional<Json>> scan();
    // The machine id, lower case, computed once per process. Never fails.
    static QCoro::Task<QString> machineId();
    // Whether the machine id is the system's own id rather than the host name; valid once machineId
    // has completed.
    static bool machineIdStrong();
    // The first address of the machine's interfaces, in the system's order, that is neither loopback
    // nor link-local; empty when there is none.
    static QCoro::Task<QString> localIp();

    // The connections in netstat's output (-no or -noab): listening rows and rows of process 0 are
    // left out; a bracketed line after a row names that row's program.
    static QList<NetstatRow> parseNetstatRows(const QString &text);
    // Process id to program name, from tasklist's CSV output without header.
    static QHash<QString, QString> parseTasklist(const QString &text);
    // The MachineGuid value in reg's output; empty when it is not there.
    static QString parseRegMachineGuid(const QString &text);

    // The local address used most among these, loopback left out; between equal counts the first
    // counted. Empty when none is left.
    static QString mostUsedLocal(const QStringList &locals);

    // Replaces the provider table (its order kept); the provider names are fixed, the host names
    // are settings.
    static void setProviderTable(QList<EndpointProvider> table);

    // The address as the sensor compares it: without zone, an IPv4 address mapped into IPv6 as the
    // IPv4 one. A text that is no address is returned as it is.
    static QString normalAddress(const QString &address);

private:
    static QCoro::Task<QHash<QString, QString>> addressMap();
    static QCoro::Task<std::optional<QList<Json>>> connections(QHash<QString, QString> addresses);
    static QCoro::Task<std::optional<QList<Json>>> scanWindows(QHash<QString, QString> addresses);
    static QCoro::Task<QHash<QString, QString>> pidNames();
    static QCoro::Task<QString> osInstallUuid();
    static QList<Json> entriesFor(const QList<NetstatRow> &rows, const QHash<QString, QString> &names,
                                  const QHash<QString, QString> &addresses);
    static QString providerFor(const QHash<QString, QString> &addresses, const QString &peer);
};
