#pragma once

// Whether a statement only reads. A read-only call of db_query runs a statement only when every
// part of it is known to read: its kind (SELECT, WITH ... SELECT, VALUES, TABLE, SHOW, EXPLAIN
// without ANALYZE, DESCRIBE, COPY ... TO STDOUT, sqlite's read-only pragmas) and every function it
// calls (a list of built-in read functions per dialect, most of it taken from the servers' own
// catalogues) and, in PostgreSQL, every operator it uses. Anything else, a name this module does
// not know included, is refused: a user-defined function or operator or a server function can
// write, and a list of refused words always misses one. What code stored in the database does
// (a view, a type's functions, a trigger) cannot be seen in the text and is not judged. The text
// is read by a tokenizer of the dialect; where the server's reading depends on a setting
// (backslash escapes, ANSI quotes, versioned executable comments), every reading must pass.
//
// Pure: no process, no server, no Qt object.

#include <QString>
#include <QStringList>

namespace sql_read_only {

enum class Dialect { Postgres, Mysql, Sqlite, Mssql, Oracle };

enum class Verdict {
    Reads,   // every statement reads
    Writes,  // a statement that may write or act on the server, or a text that cannot be read safely
    Unknown, // a call of a function, or an operator, that is not known to read
    List,    // more than one statement, and the caller lets only one through
};

// `allowList` lets several statements through, each checked on its own.
Verdict check(Dialect dialect, const QString &sql, bool allowList = false);

// The built-in functions (and type names with a modifier, "varchar(10)") a read may call, lower
// case, sorted. Exposed so that the tests can name what is in and what is not.
const QStringList &readFunctions(Dialect dialect);

} // namespace sql_read_only
