#!/usr/bin/env bash
# Rewrites src/services/executor/sql_builtins.cpp, the built-in functions and operators that a
# read_only db_query may use, from the catalogues of a running PostgreSQL and MariaDB server.
# The file is committed, so a normal build never runs this; run it again on a newer server and
# review the difference.
#
#   PG_CONNECTION='host=127.0.0.1 port=5432 user=postgres' \
#   MARIADB_ARGS='--socket=/run/mysqld/mysqld.sock -uroot' scripts/make-sql-builtins.sh
#
# What is left out here is left out because it writes, changes the server's or the session's
# state, runs a text as a query, loads code or reads the server's files. The hand-written lists in
# sql_read_only.cpp still apply on top: a name they refuse stays refused whatever this file says.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
out="$root/src/services/executor/sql_builtins.cpp"
: "${PG_CONNECTION:?PG_CONNECTION is the libpq connection of a PostgreSQL server}"
: "${MARIADB_ARGS:?MARIADB_ARGS are the mariadb client arguments of a MariaDB server}"

pg() { psql "$PG_CONNECTION" -X -At -v ON_ERROR_STOP=1 -c "$1"; }
# shellcheck disable=SC2086 # the arguments are a list on purpose
my() { mariadb --no-defaults $MARIADB_ARGS -N -B -e "$1"; }

pg_version="$(pg "SHOW server_version" | cut -d' ' -f1)"
my_version="$(my "SELECT VERSION()" | cut -d- -f1)"

# Functions of pg_catalog that no overload declares volatile (a volatile one may write, and a
# name stands for all of its overloads); no procedures, nothing that takes or returns a type a
# query cannot hold (internal, cstring, triggers, handlers), no operator's implementation and no
# type's input or output function, which a query reaches through the operator or the cast.
pg_functions="$(pg "
SELECT DISTINCT p.proname COLLATE \"C\"
FROM pg_proc p
WHERE p.pronamespace = 'pg_catalog'::regnamespace
  AND p.prokind IN ('f', 'a', 'w')
  AND NOT EXISTS (SELECT 1 FROM pg_proc v
                  WHERE v.pronamespace = p.pronamespace AND v.proname = p.proname
                    AND (v.provolatile = 'v' OR v.prokind = 'p'))
  AND p.prorettype NOT IN ('internal'::regtype, 'cstring'::regtype, 'trigger'::regtype,
                           'event_trigger'::regtype, 'language_handler'::regtype, 'fdw_handler'::regtype,
                           'index_am_handler'::regtype, 'table_am_handler'::regtype, 'tsm_handler'::regtype)
  AND NOT ('internal'::regtype = ANY (p.proargtypes))
  AND NOT ('cstring'::regtype = ANY (p.proargtypes))
  AND coalesce(obj_description(p.oid, 'pg_proc'), '') NOT LIKE 'implementation of %'
  AND coalesce(obj_description(p.oid, 'pg_proc'), '') NOT LIKE 'I/O%'
  AND p.proname ~ '^[a-z_][a-z0-9_]*\$'
  -- loads a function's library to check it
  AND p.proname !~ '_validator\$'
  -- give the transaction an id, which the server writes down
  AND p.proname NOT IN ('txid_current', 'pg_current_xact_id')
  -- read the server's files: extension scripts and control files, the time zone database
  AND p.proname NOT IN ('pg_available_extensions', 'pg_available_extension_versions',
                        'pg_extension_update_paths', 'pg_timezone_names', 'pg_timezone_abbrevs')
ORDER BY 1")"

# Operators of pg_catalog whose function is not volatile.
pg_operators="$(pg "
SELECT DISTINCT o.oprname COLLATE \"C\"
FROM pg_operator o JOIN pg_proc p ON p.oid = o.oprcode
WHERE o.oprnamespace = 'pg_catalog'::regnamespace AND p.provolatile <> 'v'
ORDER BY 1")"

# MariaDB keeps no volatility: its native functions and the functions of its help, minus those
# that write, lock, wait on replication, or read files.
my_candidates="$(my "
SELECT DISTINCT LOWER(name) AS fn FROM (
  SELECT FUNCTION AS name FROM information_schema.SQL_FUNCTIONS
  UNION
  SELECT REGEXP_REPLACE(REPLACE(t.name, '\\\\', ''), ' (Function|FUNCTION)\$', '')
  FROM mysql.help_topic t JOIN mysql.help_category c ON c.help_category_id = t.help_category_id
  WHERE c.name LIKE '%Functions%' OR c.name IN ('Functions', 'Geographic Features')
) n
WHERE name REGEXP '^[A-Za-z_][A-Za-z0-9_]*\$'
  AND LOWER(name) NOT IN (
    'benchmark', 'get_lock', 'release_lock', 'release_all_locks', 'last_insert_id',
    'master_pos_wait', 'master_gtid_wait', 'wsrep_sync_wait_upto_gtid',
    'load_file', 'des_encrypt', 'des_decrypt', 'binlog_gtid_pos')
ORDER BY BINARY fn")"
# The help also names functions of later versions and topics that are no function. A name this
# server does not know would reach a stored function of that name, so each one is called, with no
# arguments, where no stored function can be: the names the server does not know are left out.
probe=""
while IFS= read -r fn; do
    probe+="SELECT $fn();"$'\n'
done <<<"$my_candidates"
# shellcheck disable=SC2086
unknown="$(mariadb --no-defaults $MARIADB_ARGS -N -B -f -D information_schema <<<"$probe" 2>&1 >/dev/null |
    sed -n 's/.*FUNCTION information_schema\.\([a-z0-9_]*\) does not exist.*/\1/p' || true)"
my_functions="$(grep -vxF -f <(printf '%s\n' "$unknown" | sed '/^$/d'; echo '@@none@@') <<<"$my_candidates")"

table() {
    local name="$1" list="$2"
    echo "const char *const ${name}[] = {"
    while IFS= read -r item; do
        [ -n "$item" ] || continue
        # Operators hold backslashes nowhere, but quote what a C++ string needs anyway.
        item="${item//\\/\\\\}"
        item="${item//\"/\\\"}"
        echo "    \"$item\","
    done <<<"$list"
    echo "};"
}

{
    cat <<EOF
// Written by scripts/make-sql-builtins.sh from PostgreSQL $pg_version and MariaDB $my_version; run it again
// instead of editing by hand. The built-in functions and operators that no catalogue marks as
// writing, in the servers' own names, sorted; sql_read_only.cpp still refuses what its own lists
// refuse.
#include "services/executor/sql_builtins.h"

namespace sql_builtins {

namespace {

// clang-format off
EOF
    table postgresFunctionNames "$pg_functions"
    echo
    table postgresOperatorNames "$pg_operators"
    echo
    table mariadbFunctionNames "$my_functions"
    cat <<'EOF'
// clang-format on

} // namespace

std::span<const char *const> postgresFunctions()
{
    return postgresFunctionNames;
}

std::span<const char *const> postgresOperators()
{
    return postgresOperatorNames;
}

std::span<const char *const> mariadbFunctions()
{
    return mariadbFunctionNames;
}

} // namespace sql_builtins
EOF
} >"$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $out: $(grep -c '^    "' "$out") names"
