#pragma once

// The tokens of a statement as a server of its dialect reads it, for the read-only check: strings,
// quoted names, comments (MySQL's versioned comments read as code), parameters and variables.
//
// Pure: no process, no server, no Qt object.

#include "services/executor/sql_read_only.h"

#include <QList>
#include <QString>

#include <optional>

namespace sql_tokenizer {

using sql_read_only::Dialect;

enum class Type { Word, Quoted, String, Number, Punct, Semicolon, Variable, Param };

struct Token {
    Type type = Type::Punct;
    // A word in lower case; a quoted name as its name; a punctuation character, or in PostgreSQL a
    // whole operator ("->>", "|=|").
    QString text;
    bool lineStart = false;
};

// How the server may read what depends on its settings.
struct Reading {
    bool singleQuoteEscapes = false; // a backslash escapes inside '...'
    bool doubleQuoteEscapes = false; // ... inside MySQL's "..."
    bool runComments = true;         // the body of MySQL's /*! */ and /*M! */ is code
};

// The characters of which PostgreSQL makes operators.
bool isPgOperatorChar(QChar c);

// The tokens of the text, or none when it cannot be read safely: a quote or a comment left open,
// a backslash outside a literal (a command of psql or mysql rather than SQL), a control character,
// or a client command of sqlcmd or sqlplus.
std::optional<QList<Token>> tokenize(Dialect dialect, const QString &sql, const Reading &reading);

} // namespace sql_tokenizer
