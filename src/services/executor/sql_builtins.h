#pragma once

// The built-in functions and operators of PostgreSQL and MariaDB that their own catalogues do not
// mark as writing: the larger part of what a read_only db_query may call. Generated from running
// servers by scripts/make-sql-builtins.sh; each list is sorted, in the servers' lower-case names.
//
// Pure data: no process, no server, no Qt object.

#include <span>

namespace sql_builtins {

std::span<const char *const> postgresFunctions();
std::span<const char *const> postgresOperators();
std::span<const char *const> mariadbFunctions();

} // namespace sql_builtins
