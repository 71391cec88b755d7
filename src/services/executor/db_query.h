#pragma once

// The pieces of db_query that decide what runs: the refusals, the command line of each database
// client and the MongoDB script. They start nothing, so the argument lists can be checked without
// the clients.

#include "core/json_util.h"
#include "core/setting.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace db_query {

// The name of the server appliance's own database; a connection (or a MongoDB database) that
// names it, in any letter case, is refused. A blank value refuses nothing.
extern const Setting<QString> refusedDatabase;

// How long a client may run, in the executor's seconds (executor::ProcessSettings::secondMs).
inline constexpr int clientLimitSeconds = 60;

// One call of the tool, its arguments read.
struct Request {
    QString kind;       // lower-cased and trimmed
    QString connection; // trimmed
    QString sql;
    bool readOnly = false;
    Json mongo; // an object, or null when the call gave none
};
Request readRequest(const Json &args);

// The refusal that comes before anything is built, as the text after "ERROR: ", or none.
std::optional<QString> refusal(const Request &request);

// What starts a client: never a shell; secrets only in the environment or in the private file.
struct ClientCall {
    QString program;
    QStringList arguments;
    // Added to the inherited environment.
    QList<QPair<QString, QString>> environment;
    std::optional<QByteArray> input;
    // Written to a file only the user can read, whose path the arguments name (mongosh).
    std::optional<QByteArray> privateScript;
};

// Thrown when the connection cannot be turned into a command line; the tool reports it as a
// connection it could not parse.
class BadConnection : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line for the kind, or none for a kind this tool does not know. `sqlitePath` is the
// connection already confined to the workspace (sqlite only), `scriptPath` the private script
// file (mongosh only). Throws BadConnection.
std::optional<ClientCall> buildCall(const Request &request, const QString &sqlitePath = QString(),
                                    const QString &scriptPath = QString());

// True for the kinds whose client opens a session that no statement can turn writable again.
bool sessionStaysReadOnly(const QString &kind);

// The pieces of a connection address that mysql and sqlcmd are given. The user information is
// split at its first ":" and percent-decoded, so a password may hold ":" or an encoded "@".
struct UriParts {
    QString host;
    int port = -1;
    QString user;
    QString password;
    QString database;
};
UriParts parseUri(const QString &connection); // throws BadConnection

// A PostgreSQL connection (URI, key=value list or plain database name) without its password,
// and the password it held.
struct PgConnection {
    QString connection;
    std::optional<QString> password;
};
PgConnection splitPgPassword(const QString &connection); // throws BadConnection

// The mongosh script for a structured request (or the statement itself).
QString mongoEval(const Json &mongo, const QString &sql);

} // namespace db_query
