#include "services/executor/sql_read_only.h"
#include "services/executor/sql_builtins.h"
#include "services/executor/sql_tokenizer.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <optional>

namespace sql_read_only {

namespace {

// ---- the lists

QStringList words(std::initializer_list<const char *> lines)
{
    // Each string holds several names separated by blanks; runs of blanks give no empty names, and
    // a name that appears twice is kept twice, which `assembled` removes later.
    QStringList out;
    for (const char *line : lines)
        out << QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return out;
}

// The same names as `words`, as a set, so repeated names collapse into one entry.
QSet<QString> wordSet(std::initializer_list<const char *> lines)
{
    const QStringList list = words(lines);
    return QSet<QString>(list.cbegin(), list.cend());
}

// Built-in functions that every dialect here has, or that mean the same wherever they exist, and
// the type names that take a modifier in a cast.
const QStringList &commonFunctions()
{
    // Built on first call and kept for the process. It enters every dialect's hand list, so a name
    // here is a read everywhere unless `notBuiltIn` or a writer list takes it out again.
    static const QStringList list = words({
        // aggregates and window functions
        "count sum avg min max stddev stddev_pop stddev_samp variance var_pop var_samp bit_and bit_or bit_xor",
        "row_number rank dense_rank percent_rank cume_dist ntile lag lead first_value last_value nth_value",
        // text
        "lower upper length char_length character_length octet_length bit_length substring substr trim ltrim",
        "rtrim lpad rpad replace reverse repeat left right concat concat_ws position instr ascii char format",
        "md5 sha1 sha2 hex unhex soundex space translate regexp_replace regexp_substr regexp_instr regexp_like",
        "regexp_count upper lower",
        // numbers
        "abs ceil ceiling floor round trunc mod power pow sqrt exp ln log log10 log2 sign pi degrees radians",
        "sin cos tan asin acos atan atan2 cot",
        // conditions and casts
        "coalesce nullif greatest least cast convert",
        // time
        "current_date current_time current_timestamp localtime localtimestamp",
        // types written with a modifier
        "varchar char character nchar nvarchar numeric decimal dec float timestamp time interval bit binary",
        "varbinary datetime",
    });
    return list;
}

// The hand-written half of PostgreSQL's reads; `readFunctions` joins it with the catalogue list of
// the same name in `sql_builtins`, which is a different function.
const QStringList &postgresFunctions()
{
    static const QStringList list =
        commonFunctions()
        + words({
            "every bool_and bool_or array_agg string_agg json_agg jsonb_agg json_object_agg jsonb_object_agg",
            "percentile_cont percentile_disc mode regr_slope regr_intercept corr covar_pop covar_samp",
            "btrim strpos initcap split_part chr to_hex quote_ident quote_literal quote_nullable regexp_match",
            "regexp_matches regexp_split_to_array regexp_split_to_table starts_with encode decode difference",
            "string_to_array array_to_string overlay to_ascii normalize unistr sha224 sha256 sha384 sha512",
            "random cbrt width_bucket gcd lcm factorial scale div min_scale trim_scale",
            "now date_trunc date_part extract age to_char to_date to_timestamp to_number make_date make_time",
            "make_timestamp make_timestamptz make_interval justify_days justify_hours justify_interval",
            "clock_timestamp statement_timestamp transaction_timestamp timeofday isfinite date_bin timezone",
            "array_length array_lower array_upper cardinality array_position array_positions array_remove",
            "array_replace array_append array_prepend array_cat array_ndims array_dims unnest generate_series",
            "generate_subscripts array_fill",
            "json_build_object jsonb_build_object json_build_array jsonb_build_array to_json to_jsonb row_to_json",
            "array_to_json json_array_elements jsonb_array_elements json_array_elements_text",
            "jsonb_array_elements_text json_each jsonb_each json_each_text jsonb_each_text json_object_keys",
            "jsonb_object_keys json_extract_path jsonb_extract_path json_extract_path_text jsonb_extract_path_text",
            "json_array_length jsonb_array_length json_typeof jsonb_typeof jsonb_set jsonb_insert jsonb_strip_nulls",
            "json_strip_nulls jsonb_pretty jsonb_path_query jsonb_path_query_array jsonb_path_query_first",
            "jsonb_path_exists jsonb_path_match json_populate_record jsonb_populate_record json_to_record",
            "jsonb_to_record json_to_recordset jsonb_to_recordset json_object jsonb_object json_array json_scalar",
            "to_tsvector to_tsquery plainto_tsquery phraseto_tsquery websearch_to_tsquery ts_rank ts_headline",
            "xmlelement xmlforest xmlconcat xmlparse xmlpi xmlroot xmlserialize xmlexists xmltable xmlagg xpath",
            "xpath_exists xml_is_well_formed",
            "version current_database current_schema current_schemas current_user session_user current_setting",
            "inet_server_addr inet_server_port inet_client_addr inet_client_port pg_backend_pid",
            "pg_postmaster_start_time pg_conf_load_time pg_is_in_recovery pg_size_pretty pg_relation_size",
            "pg_total_relation_size pg_table_size pg_indexes_size pg_database_size pg_column_size",
            "pg_get_viewdef pg_get_functiondef pg_get_indexdef pg_get_constraintdef pg_get_triggerdef pg_get_expr",
            "pg_get_userbyid pg_get_serial_sequence pg_typeof format_type obj_description col_description",
            "shobj_description has_table_privilege has_schema_privilege has_database_privilege",
            "has_column_privilege has_function_privilege has_sequence_privilege pg_has_role to_regclass",
            "to_regtype to_regproc to_regnamespace to_regrole pg_encoding_to_char pg_client_encoding",
            "pg_table_is_visible pg_type_is_visible pg_function_is_visible pg_sleep currval lastval",
            "gen_random_uuid pg_current_wal_lsn pg_last_wal_receive_lsn pg_last_wal_replay_lsn",
            "pg_wal_lsn_diff pg_tablespace_location pg_relation_filenode pg_relation_filepath",
            // Reading the server's files is a read; the session and the server's own rights still apply.
            "pg_read_file pg_read_binary_file pg_ls_dir pg_stat_file pg_ls_logdir pg_ls_waldir",
            // Reads that the catalogue calls volatile, because their answer changes within a query.
            "pg_blocking_pids pg_safe_snapshot_blocking_pids pg_lock_status pg_last_xact_replay_timestamp",
            "pg_is_wal_replay_paused pg_get_wal_replay_pause_state pg_jit_available",
            // grammar forms that look like calls
            "rollup cube grouping",
            "int2 int4 int8 float4 float8 timestamptz timetz varbit",
        });
    return list;
}

// Paired in `readFunctions` with the MariaDB catalogue list, so names here add to what the
// server's catalogue already holds.
const QStringList &mysqlFunctions()
{
    static const QStringList list =
        commonFunctions()
        + words({
            "group_concat json_arrayagg json_objectagg std",
            "lcase ucase mid insert field find_in_set elt make_set export_set substring_index locate to_base64",
            "from_base64 crc32 bin oct conv ord quote strcmp char_length weight_string format_bytes",
            "natural_sort_key sformat",
            "truncate rand div crc32c",
            "if ifnull isnull interval",
            "now curdate curtime sysdate utc_date utc_time utc_timestamp date year month day dayofmonth dayofweek",
            "dayofyear dayname monthname hour minute second microsecond week weekday weekofyear yearweek quarter",
            "date_add date_sub adddate subdate addtime subtime datediff timediff timestampdiff timestampadd",
            "date_format time_format str_to_date from_unixtime unix_timestamp last_day makedate maketime",
            "period_add period_diff sec_to_time time_to_sec to_days from_days to_seconds convert_tz get_format",
            "extract",
            "json_extract json_unquote json_object json_array json_length json_keys json_contains",
            "json_contains_path json_search json_value json_query json_valid json_type json_depth json_merge",
            "json_merge_patch json_merge_preserve json_set json_insert json_replace json_remove json_array_append",
            "json_array_insert json_quote json_compact json_detailed json_pretty json_loose json_exists json_table",
            "json_overlaps json_normalize json_equals",
            "version database schema user current_user session_user system_user connection_id found_rows",
            "row_count uuid uuid_short inet_aton inet_ntoa inet6_aton inet6_ntoa is_ipv4 is_ipv6 sleep",
            "charset collation coercibility default values match",
            "lastval",
            // Reading a server file is a read; the account's FILE right still applies.
            "load_file",
            "signed unsigned",
            // dynamic columns, which the grammar reads itself
            "column_create column_get column_add column_delete",
        });
    return list;
}

// SQLite has no catalogue list here, so this hand list, with the common names, is all it can call
// as a read.
const QStringList &sqliteFunctions()
{
    static const QStringList list =
        commonFunctions()
        + words({
            "group_concat string_agg total",
            "ifnull iif instr printf quote glob like likelihood likely unlikely unicode typeof zeroblob randomblob",
            "random changes last_insert_rowid total_changes sqlite_version sqlite_source_id",
            "date time datetime julianday unixepoch strftime timediff",
            "json json_array json_array_length json_extract json_insert json_object json_patch json_remove",
            "json_replace json_set json_type json_valid json_quote json_group_array json_group_object json_each",
            "json_tree jsonb json_error_position json_pretty",
            "pragma_table_info pragma_table_xinfo pragma_index_list pragma_index_info pragma_index_xinfo",
            "pragma_foreign_key_list pragma_database_list pragma_collation_list pragma_function_list",
            "pragma_table_list",
        });
    return list;
}

// T-SQL has no catalogue list and no writer names, so only this list and the common names decide
// its calls.
const QStringList &mssqlFunctions()
{
    static const QStringList list =
        commonFunctions()
        + words({
            "string_agg count_big checksum_agg grouping",
            "len datalength charindex patindex stuff str quotename replicate string_split concat_ws",
            "isnull iif choose try_cast try_convert parse try_parse isnumeric isdate",
            "getdate sysdatetime getutcdate sysutcdatetime datediff dateadd datename datepart eomonth year month",
            "day datefromparts",
            "json_value json_query isjson openjson",
            "db_name db_id schema_name object_id object_name user_name suser_sname newid square",
            "datetime2 varchar",
        });
    return list;
}

// Like T-SQL, Oracle's reads are only these names and the common ones.
const QStringList &oracleFunctions()
{
    static const QStringList list =
        commonFunctions()
        + words({
            "listagg median",
            "nvl nvl2 decode lengthb initcap chr to_char to_date to_number to_timestamp add_months months_between",
            "next_day last_day systimestamp regexp_substr",
            "json_value json_query json_object json_array",
            "varchar2 nvarchar2 number raw",
        });
    return list;
}

// Built-in functions that write, act on the server, another session or this one, wait on
// replication, or run a text as a query: never a read, whatever a list of reads holds. A name
// ending in "*" stands for every name it starts.
const QStringList &writers(Dialect dialect)
{
    // Checked before any list of reads, in `callVerdict` and in `assembled`, so a name here is a
    // write even if a catalogue marks it as reading.
    static const QStringList postgres = words({
        "lo_* loread lowrite nextval setval setseed set_config txid_current pg_current_xact_id",
        "pg_advisory_* pg_try_advisory_* pg_notify pg_terminate_backend pg_cancel_backend pg_reload_conf",
        "pg_rotate_logfile pg_switch_wal pg_promote pg_create_* pg_drop_replication_slot",
        "pg_copy_physical_replication_slot pg_copy_logical_replication_slot pg_replication_slot_advance",
        "pg_replication_origin_* pg_logical_* pg_import_system_collations pg_stat_reset*",
        "pg_log_backend_memory_contexts pg_backup_start pg_backup_stop pg_wal_replay_pause pg_wal_replay_resume",
        "pg_nextoid pg_stop_making_pinned_objects binary_upgrade_* dblink* pg_file_write pg_file_rename",
        "pg_file_unlink pg_file_sync",
        // run a text, or a cursor, as a query
        "query_to_xml query_to_xmlschema query_to_xml_and_xmlschema cursor_to_xml cursor_to_xmlschema ts_stat",
        "ts_rewrite",
        // load a function's library to check it
        "fmgr_c_validator fmgr_internal_validator fmgr_sql_validator plpgsql_validator",
    });
    // LAST_INSERT_ID is here as a writer, but `readsWithoutArguments` lets the call with empty
    // parentheses through before this list is consulted.
    static const QStringList mysql = words({
        "setval nextval get_lock release_lock release_all_locks benchmark master_pos_wait master_gtid_wait",
        "wsrep_sync_wait_upto_gtid last_insert_id sys_exec sys_eval",
    });
    static const QStringList sqlite = words({"writefile edit load_extension fts3_tokenizer"});
    // T-SQL and Oracle fall through to this empty list, so no name is a writer for them and their
    // unknown calls end as Unknown rather than Writes.
    static const QStringList none;
    switch (dialect) {
    case Dialect::Postgres:
        return postgres;
    case Dialect::Mysql:
        return mysql;
    case Dialect::Sqlite:
        return sqlite;
    case Dialect::Mssql:
    case Dialect::Oracle:
        break;
    }
    return none;
}

// Splits each dialect's writer list once into exact names and prefixes: "pg_advisory_*" becomes
// the prefix "pg_advisory_", which matches "pg_advisory_lock", while "pg_stat_reset*" matches
// "pg_stat_reset" itself as well as "pg_stat_reset_shared". The comparison is case-sensitive, so a
// name matches only in the lists' lower case.
bool isWriter(Dialect dialect, const QString &name)
{
    struct Names {
        QSet<QString> exact;
        QStringList prefixes;
    };
    static const QHash<int, Names> sets = [] {
        QHash<int, Names> out;
        for (const Dialect d : {Dialect::Postgres, Dialect::Mysql, Dialect::Sqlite, Dialect::Mssql, Dialect::Oracle}) {
            Names names;
            for (const QString &word : writers(d)) {
                if (word.endsWith(QLatin1Char('*')))
                    names.prefixes << word.chopped(1);
                else
                    names.exact.insert(word);
            }
            out.insert(int(d), names);
        }
        return out;
    }();
    // Each of the five dialects was inserted by the loop above, so for them the lookup always
    // finds an entry.
    const Names &names = *sets.constFind(int(dialect));
    if (names.exact.contains(name))
        return true;
    for (const QString &prefix : names.prefixes) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

// Names of the lists above that the dialect's server does not have as built-ins (checked against
// PostgreSQL 15 and MariaDB 10.11): a call of one of them reaches a function that a user made.
const QSet<QString> &notBuiltIn(Dialect dialect)
{
    // A name in both a hand list and here is dropped by `assembled`: "sha1" is among the common
    // names, so it stays a read for MariaDB, but a PostgreSQL call of sha1(...) finds no entry and
    // is Unknown.
    static const QSet<QString> postgres = wordSet({
        "binary datetime difference hex instr json_array json_scalar log2 nvarchar sha1 sha2 soundex space",
        "unhex varbinary",
    });
    static const QSet<QString> mysql = wordSet({"format_bytes regexp_count regexp_like translate trunc"});
    static const QSet<QString> none;
    if (dialect == Dialect::Postgres)
        return postgres;
    if (dialect == Dialect::Mysql)
        return mysql;
    return none;
}

// Built-ins that only read when called without arguments: LAST_INSERT_ID(x) sets what the next
// LAST_INSERT_ID() answers.
const QSet<QString> &readsWithoutArguments(Dialect dialect)
{
    // Only MySQL has such a built-in; `callVerdict` treats it as a read only when ")" directly
    // follows its "(".
    static const QSet<QString> mysql = wordSet({"last_insert_id"});
    static const QSet<QString> none;
    return dialect == Dialect::Mysql ? mysql : none;
}

// The hand-written list and the one taken from the server's catalogue, without the writers and
// without the names the server does not have.
QStringList assembled(Dialect dialect, const QStringList &hand, std::span<const char *const> catalogue = {})
{
    // Copies the hand list, appends the catalogue, drops writers and names the server lacks, then
    // sorts so that `removeDuplicates` leaves each name once, e.g. "upper", written twice in the
    // common list, ends as one entry.
    QStringList all = hand;
    all.reserve(hand.size() + qsizetype(catalogue.size()));
    for (const char *name : catalogue)
        all << QString::fromLatin1(name);
    all.removeIf([&](const QString &name) { return isWriter(dialect, name) || notBuiltIn(dialect).contains(name); });
    all.sort();
    all.removeDuplicates();
    return all;
}

// PostgreSQL's built-in operators, and the two pieces of grammar written like one ("!=" is "<>",
// "=>" names an argument).
const QSet<QString> &postgresOperators()
{
    // Set of every catalogue operator plus the two extra spellings; `contentVerdict` marks any
    // other PostgreSQL operator token as Unknown.
    static const QSet<QString> set = [] {
        QSet<QString> out = {QStringLiteral("!="), QStringLiteral("=>")};
        for (const char *op : sql_builtins::postgresOperators())
            out.insert(QString::fromLatin1(op));
        return out;
    }();
    return set;
}

const QSet<QString> &functionSet(Dialect dialect)
{
    // The same names as `readFunctions` for each dialect, held as sets for the lookups of
    // `callVerdict`; built once for all five dialects on first use.
    static const QHash<int, QSet<QString>> sets = [] {
        QHash<int, QSet<QString>> out;
        for (const Dialect d : {Dialect::Postgres, Dialect::Mysql, Dialect::Sqlite, Dialect::Mssql, Dialect::Oracle}) {
            const QStringList &list = readFunctions(d);
            out.insert(int(d), QSet<QString>(list.cbegin(), list.cend()));
        }
        return out;
    }();
    return *sets.constFind(int(dialect));
}

// Words before "(" that the grammar reads itself, never as the name of a function a user defined.
const QSet<QString> &grammarWords(Dialect dialect)
{
    // Each dialect gets the common words plus its own, e.g. "in (" or "exists (" are never calls,
    // and for PostgreSQL "array (" is grammar as well.
    static const QHash<int, QSet<QString>> sets = [] {
        const QStringList common = words({
            "all and any as asc between both case cast collate desc distinct else end except exists fetch for",
            "from group having in intersect leading limit not offset on or order row select some table then to",
            "trailing union using values when where window with",
        });
        QHash<int, QSet<QString>> out;
        for (const Dialect d : {Dialect::Postgres, Dialect::Mysql, Dialect::Sqlite, Dialect::Mssql, Dialect::Oracle}) {
            QStringList list = common;
            if (d == Dialect::Postgres)
                list << words({"array lateral only returning symmetric"});
            if (d == Dialect::Mysql)
                list << words({"xor regexp rlike lateral"});
            if (d == Dialect::Mssql)
                list << QStringLiteral("top");
            out.insert(int(d), QSet<QString>(list.cbegin(), list.cend()));
        }
        return out;
    }();
    return *sets.constFind(int(dialect));
}

// Words that stand between two operands; after an operand, "word (" is that clause, not a call.
const QSet<QString> &infixWords()
{
    // Used only when the token before the word ends an operand: in "x like (...)" the word "like"
    // is a clause, while the same word after "select" would be read as a call.
    static const QSet<QString> set = wordSet({
        "join like ilike similar is overlaps cross inner outer natural full left right isnull notnull",
        "partition index key over filter within repeatable columns against sets tablesample glob match",
        "bernoulli system escape",
    });
    return set;
}

// Words after which an operand starts, so that a word and "(" after them is a call.
const QSet<QString> &operandStarts()
{
    // A word not in this set counts as ending an operand in `endsOperand`, so a plain column or
    // table name before an infix word makes that word grammar.
    static const QSet<QString> set = wordSet({
        "select distinct all where and or not on by when then else case having from join lateral using in",
        "exists any some as with union intersect except limit offset fetch returning values set is like",
        "ilike between similar escape over filter within interval array row to for top into xor div mod",
        "regexp rlike both leading trailing collate at zone only table default explain show describe desc",
        "asc nulls first last match against return glob",
    });
    return set;
}

// Statement words that may never open a parenthesis inside a read.
const QSet<QString> &statementWords()
{
    // Consulted only for DESCRIBE's target, so "describe insert" or "desc drop" is not taken as
    // the name of a table.
    static const QSet<QString> set = wordSet({
        "insert update delete merge upsert replace call exec execute do copy truncate create alter drop",
        "grant revoke set lock load handler rename install uninstall kill flush purge reset shutdown change",
        "analyze vacuum reindex cluster refresh comment security listen notify unlisten prepare deallocate",
        "discard begin commit rollback savepoint release start import attach detach checkpoint declare",
    });
    return set;
}

// The words that start a statement in T-SQL, all of them reserved there: T-SQL needs no ";"
// between two statements, so "SELECT 1 DELETE FROM t" is a read and then a delete.
const QSet<QString> &tsqlStatementWords()
{
    // Any of these words anywhere in a T-SQL statement makes it Writes, even inside what looks
    // like a query, because the server may start a new statement there.
    static const QSet<QString> set = wordSet({
        "insert update delete merge exec execute drop create alter truncate grant revoke deny backup",
        "restore dbcc bulk reconfigure shutdown kill use declare set begin commit rollback save waitfor",
        "goto raiserror print open close deallocate readtext writetext updatetext checkpoint revert",
        "setuser while if return break continue",
    });
    return set;
}

// sqlite's pragmas that only report; those in the second list also take an argument in
// parentheses. The "= value" form always sets and is refused.
const QSet<QString> &sqlitePragmas()
{
    static const QSet<QString> set = wordSet({
        "application_id auto_vacuum automatic_index busy_timeout cache_size cache_spill cell_size_check",
        "checkpoint_fullfsync collation_list compile_options data_version database_list defer_foreign_keys",
        "encoding foreign_keys freelist_count fullfsync function_list hard_heap_limit ignore_check_constraints",
        "journal_mode journal_size_limit legacy_alter_table locking_mode max_page_count mmap_size module_list",
        "page_count page_size pragma_list query_only read_uncommitted recursive_triggers",
        "reverse_unordered_selects secure_delete soft_heap_limit synchronous temp_store threads",
        "trusted_schema user_version wal_autocheckpoint schema_version",
        "table_info table_xinfo index_info index_xinfo index_list foreign_key_list foreign_key_check",
        "integrity_check quick_check table_list",
    });
    return set;
}

const QSet<QString> &sqlitePragmasWithArgument()
{
    static const QSet<QString> set = wordSet(
        {"table_info table_xinfo index_info index_xinfo index_list foreign_key_list",
         "foreign_key_check integrity_check quick_check table_list"});
    return set;
}

// ---- the tokens

using sql_tokenizer::Reading;
using sql_tokenizer::Token;
using sql_tokenizer::tokenize;
using sql_tokenizer::Type;

// ---- the statements

bool isWord(const Token &t, QLatin1StringView word)
{
    // Compares the token's text exactly, so it matches only where the token holds the word in the
    // lower case written here.
    return t.type == Type::Word && t.text == word;
}

bool isPunct(const Token &t, char c)
{
    // True only for a one-character punctuation token equal to `c`; longer operators such as "<>"
    // never match.
    return t.type == Type::Punct && t.text.size() == 1 && t.text.at(0) == QLatin1Char(c);
}

bool isName(const Token &t)
{
    // A bare word or a quoted identifier, either of which may name a table, column or function.
    return t.type == Type::Word || t.type == Type::Quoted;
}

// Judges one statement's tokens; it keeps a reference to the list, so the list must outlive it,
// and each instance is meant for a single call of `verdict`.
class Statement {
public:
    Statement(Dialect dialect, const QList<Token> &tokens) : m_dialect(dialect), m_t(tokens) {}

    // `topKind` must run first: it proves the form and fills `m_notCalls`, which the scan of
    // `contentVerdict` relies on. For everything but COPY `checkedEnd` stays at the end, so
    // `tailIsOptions` sees an empty range and passes.
    Verdict verdict()
    {
        const qsizetype end = m_t.size();
        qsizetype checkedEnd = end;
        if (!topKind(0, end, &checkedEnd))
            return Verdict::Writes;
        const Verdict content = contentVerdict(0, checkedEnd);
        if (content == Verdict::Writes || !tailIsOptions(checkedEnd, end))
            return Verdict::Writes;
        return content;
    }

private:
    // The ")" that closes the "(" at `open`, or -1.
    qsizetype closing(qsizetype open, qsizetype end) const
    {
        // Expects `open` to hold "("; counts depth from there, so for "( a ( b ) )" it returns the
        // index of the last token. An unbalanced list within `end` gives -1, which every caller
        // treats as not a read.
        int depth = 0;
        for (qsizetype k = open; k < end; ++k) {
            if (isPunct(m_t[k], '('))
                ++depth;
            else if (isPunct(m_t[k], ')') && --depth == 0)
                return k;
        }
        return -1;
    }

    // A query: SELECT, VALUES, TABLE or WITH ... one of them, in as many parentheses as it likes.
    bool queryKind(qsizetype b, qsizetype e)
    {
        // The counter is never lowered, so it caps the number of `queryKind` calls made in one
        // statement, nested or side by side, at 64; past that the statement is not a read.
        if (++m_depth > 64)
            return false;
        // Leading "(" are skipped without being matched here; "((select 1))" reaches "select" and
        // counts as a query, and the closing parentheses are left to the content scan.
        while (b < e && isPunct(m_t[b], '('))
            ++b;
        if (b >= e || m_t[b].type != Type::Word)
            return false;
        const QString &first = m_t[b].text;
        if (first == QLatin1StringView("select") || first == QLatin1StringView("values"))
            return true;
        // A bare TABLE statement is a query only for PostgreSQL and MySQL; other dialects refuse
        // it.
        if (first == QLatin1StringView("table"))
            return m_dialect == Dialect::Postgres || m_dialect == Dialect::Mysql;
        if (first == QLatin1StringView("with"))
            return withQuery(b + 1, e);
        return false;
    }

    // WITH [RECURSIVE] name [(columns)] AS [[NOT] MATERIALIZED] (query) [SEARCH|CYCLE ...], ... query
    bool withQuery(qsizetype k, qsizetype e)
    {
        // Each round reads one common table expression; a "," loops to the next one, and anything
        // else must be the main query.
        if (k < e && isWord(m_t[k], QLatin1StringView("recursive")))
            ++k;
        while (true) {
            if (k >= e || !isName(m_t[k]))
                return false;
            // The name of the expression, followed by its column list, looks like a call; marking
            // it keeps `contentVerdict` from judging it as one.
            m_notCalls.insert(k);
            ++k;
            if (k < e && isPunct(m_t[k], '(')) {
                k = closing(k, e);
                if (k < 0)
                    return false;
                ++k;
            }
            if (k >= e || !isWord(m_t[k], QLatin1StringView("as")))
                return false;
            ++k;
            if (k < e && isWord(m_t[k], QLatin1StringView("not")))
                ++k;
            if (k < e && isWord(m_t[k], QLatin1StringView("materialized")))
                ++k;
            // The body must be in parentheses; without them the form is not a WITH query at all.
            if (k >= e || !isPunct(m_t[k], '('))
                return false;
            const qsizetype close = closing(k, e);
            // A data-modifying WITH (INSERT/UPDATE/DELETE/MERGE ... RETURNING) is no query.
            if (close < 0 || !queryKind(k + 1, close))
                return false;
            k = close + 1;
            // The SEARCH or CYCLE clause is skipped up to the next ",", "(", or the main query's
            // first word; its tokens are still scanned later by `contentVerdict`.
            if (k < e && (isWord(m_t[k], QLatin1StringView("search")) || isWord(m_t[k], QLatin1StringView("cycle")))) {
                while (k < e && !isPunct(m_t[k], ',') && !isPunct(m_t[k], '(')
                       && !isWord(m_t[k], QLatin1StringView("select")) && !isWord(m_t[k], QLatin1StringView("values"))
                       && !isWord(m_t[k], QLatin1StringView("table")))
                    ++k;
            }
            if (k < e && isPunct(m_t[k], ',')) {
                ++k;
                continue;
            }
            // The main query after the last expression, which may itself be another WITH.
            return queryKind(k, e);
        }
    }

    // The kinds of statement that read. `checkedEnd` is where the options of COPY begin, which
    // are checked for their form instead.
    bool topKind(qsizetype b, qsizetype e, qsizetype *checkedEnd)
    {
        // An empty statement is never a read; "(" opens a parenthesized query, and every other
        // form is decided by its first word.
        if (b >= e)
            return false;
        if (isPunct(m_t[b], '('))
            return queryKind(b, e);
        if (m_t[b].type != Type::Word)
            return false;
        const QString &first = m_t[b].text;
        const bool pgOrMy = m_dialect == Dialect::Postgres || m_dialect == Dialect::Mysql;
        if (first == QLatin1StringView("select") || first == QLatin1StringView("values")
            || first == QLatin1StringView("table") || first == QLatin1StringView("with"))
            return queryKind(b, e);
        // SHOW passes for PostgreSQL and MySQL only, with nothing after it checked here;
        // `contentVerdict` still scans the rest.
        if (first == QLatin1StringView("show"))
            return pgOrMy;
        if (first == QLatin1StringView("explain") || first == QLatin1StringView("describe")
            || first == QLatin1StringView("desc")) {
            // Marking EXPLAIN lets "explain (verbose) select ..." pass without "explain" being
            // judged as a function.
            m_notCalls.insert(b); // EXPLAIN (options)
            return explain(b + 1, e);
        }
        if (first == QLatin1StringView("pragma"))
            return m_dialect == Dialect::Sqlite && pragma(b + 1, e);
        if (first == QLatin1StringView("copy")) {
            // Marked first so that "copy (select ...)" is not judged as a call of a function named
            // copy; COPY then passes only for PostgreSQL and only to standard output.
            m_notCalls.insert(b); // COPY (query)
            return m_dialect == Dialect::Postgres && copyToStdout(b + 1, e, checkedEnd);
        }
        return false;
    }

    // EXPLAIN without ANALYZE (which would run the statement), of a query; or MySQL's and
    // Oracle's DESCRIBE of a table.
    bool explain(qsizetype k, qsizetype e)
    {
        // ANALYZE or ANALYSE anywhere in the statement refuses it, since EXPLAIN ANALYZE runs what
        // it explains.
        for (qsizetype j = k; j < e; ++j) {
            if (isWord(m_t[j], QLatin1StringView("analyze")) || isWord(m_t[j], QLatin1StringView("analyse")))
                return false;
        }
        // PostgreSQL's parenthesized option list is skipped whole; its contents are still scanned
        // by `contentVerdict`, where the ANALYZE test above has already run.
        if (m_dialect == Dialect::Postgres && k < e && isPunct(m_t[k], '(')) {
            k = closing(k, e);
            if (k < 0)
                return false;
            ++k;
        }
        static const QSet<QString> options = {QStringLiteral("verbose"),    QStringLiteral("extended"),
                                              QStringLiteral("partitions"), QStringLiteral("format"),
                                              QStringLiteral("json"),       QStringLiteral("traditional"),
                                              QStringLiteral("tree")};
        // Skips option words, "=" (as in MySQL's "FORMAT=JSON") and SQLite's "QUERY PLAN", leaving
        // `k` at what is explained.
        while (k < e
               && ((m_t[k].type == Type::Word && options.contains(m_t[k].text)) || isPunct(m_t[k], '=')
                   || (m_dialect == Dialect::Sqlite
                       && (isWord(m_t[k], QLatin1StringView("query")) || isWord(m_t[k], QLatin1StringView("plan"))))))
            ++k;
        if (k >= e)
            return false;
        // What is explained must be a query; an explained INSERT or UPDATE falls through and is
        // refused below or by the dialect test.
        if (isPunct(m_t[k], '(') || isWord(m_t[k], QLatin1StringView("select"))
            || isWord(m_t[k], QLatin1StringView("values")) || isWord(m_t[k], QLatin1StringView("table"))
            || isWord(m_t[k], QLatin1StringView("with")))
            return queryKind(k, e);
        // Only MySQL and Oracle describe a table this way; other dialects have nothing else that
        // may follow EXPLAIN.
        if (m_dialect != Dialect::Mysql && m_dialect != Dialect::Oracle)
            return false;
        // name[.name] [column | 'pattern']
        if (!isName(m_t[k]) || (m_t[k].type == Type::Word && statementWords().contains(m_t[k].text))
            || isWord(m_t[k], QLatin1StringView("for")) || isWord(m_t[k], QLatin1StringView("plan")))
            return false;
        ++k;
        // Accepts dotted names of any length, e.g. "db.t" or "a.b.c", each part a word or quoted
        // name.
        while (k + 1 < e && isPunct(m_t[k], '.') && isName(m_t[k + 1]))
            k += 2;
        if (k < e && (isName(m_t[k]) || m_t[k].type == Type::String))
            ++k;
        // Anything left over after the name and its optional column or pattern refuses the
        // statement.
        return k == e;
    }

    // PRAGMA [schema.]name, or name(argument) for the pragmas that take one.
    bool pragma(qsizetype k, qsizetype e)
    {
        if (k + 2 < e && isName(m_t[k]) && isPunct(m_t[k + 1], '.'))
            k += 2;
        if (k >= e || m_t[k].type != Type::Word || !sqlitePragmas().contains(m_t[k].text))
            return false;
        // Marked so that "table_info(t)" is not judged as a call of a function.
        m_notCalls.insert(k);
        const QString &name = m_t[k].text;
        ++k;
        if (k == e)
            return true;
        return sqlitePragmasWithArgument().contains(name) && k + 3 == e && isPunct(m_t[k], '(')
               && (isName(m_t[k + 1]) || m_t[k + 1].type == Type::String || m_t[k + 1].type == Type::Number)
               && isPunct(m_t[k + 2], ')');
    }

    // COPY (query) TO STDOUT ... or COPY table [(columns)] TO STDOUT ...: the answer, not a file.
    bool copyToStdout(qsizetype k, qsizetype e, qsizetype *checkedEnd)
    {
        // COPY (query): the query inside must pass `queryKind`, so a data-modifying statement in
        // the parentheses is refused.
        if (k < e && isPunct(m_t[k], '(')) {
            const qsizetype close = closing(k, e);
            if (close < 0 || !queryKind(k + 1, close))
                return false;
            k = close + 1;
        } else {
            if (k >= e || !isName(m_t[k]))
                return false;
            ++k;
            while (k + 1 < e && isPunct(m_t[k], '.') && isName(m_t[k + 1]))
                k += 2;
            // Marks the last part of the table's name, so that "t(a, b)" with a column list is not
            // judged as a call.
            m_notCalls.insert(k - 1);
            if (k < e && isPunct(m_t[k], '(')) {
                const qsizetype close = closing(k, e);
                if (close < 0)
                    return false;
                // The column list may hold only names and commas; anything else there refuses the
                // statement.
                for (qsizetype j = k + 1; j < close; ++j) {
                    if (!isName(m_t[j]) && !isPunct(m_t[j], ','))
                        return false;
                }
                k = close + 1;
            }
        }
        // Only TO STDOUT passes; a file name or PROGRAM after TO, or COPY ... FROM, fails here.
        // The content scan then stops just after STDOUT, and the options that follow go to
        // `tailIsOptions`.
        if (k + 1 >= e || !isWord(m_t[k], QLatin1StringView("to")) || !isWord(m_t[k + 1], QLatin1StringView("stdout")))
            return false;
        *checkedEnd = k + 2;
        return true;
    }

    // COPY's options: names, values and lists of them, nothing that runs.
    bool tailIsOptions(qsizetype b, qsizetype e) const
    {
        // For "copy t to stdout with (format csv)" the tail "with ( format csv )" holds only names
        // and allowed punctuation, so it passes; a PROGRAM or FROM word anywhere in it refuses the
        // statement.
        for (qsizetype k = b; k < e; ++k) {
            const Token &t = m_t[k];
            if (isWord(t, QLatin1StringView("program")) || isWord(t, QLatin1StringView("from")))
                return false;
            if (!(isName(t) || t.type == Type::String || t.type == Type::Number || isPunct(t, ',') || isPunct(t, '(')
                  || isPunct(t, ')') || isPunct(t, '=') || isPunct(t, '*')))
                return false;
        }
        return true;
    }

    // Whether `t` can close an operand, so that a following infix word is grammar: a column name
    // or a literal can, "select" or "(" cannot. Semicolons never reach a statement, but count as
    // no operand.
    bool endsOperand(const Token &t) const
    {
        switch (t.type) {
        case Type::Word:
            return !operandStarts().contains(t.text);
        case Type::Quoted:
        case Type::String:
        case Type::Number:
        case Type::Variable:
        case Type::Param:
            return true;
        case Type::Punct:
            return isPunct(t, ')') || isPunct(t, ']');
        case Type::Semicolon:
            return false;
        }
        return false;
    }

    // Whether the name at k, followed by "(", is a call of a built-in read function or no call
    // (Reads), of a built-in that writes (Writes), or of a function not known to read (Unknown).
    Verdict callVerdict(qsizetype k) const
    {
        // Decides a name that `contentVerdict` found directly before "("; the cases run from
        // grammar that is no call, through schema rules, to the writer list and then the list of
        // reads.
        const Token &name = m_t[k];
        const Token *prev = k > 0 ? &m_t[k - 1] : nullptr;
        const bool qualified = prev && isPunct(*prev, '.');
        // For "cast(x as numeric(10,2))" the token before "numeric" is "as", so the type's
        // modifier is no call and reads.
        if (prev && !qualified) {
            // An alias's column list, a type's modifier, or a clause after an operand.
            if (isWord(*prev, QLatin1StringView("as")) || isPunct(*prev, ')') || isPunct(*prev, ']')
                || prev->type == Type::String || prev->type == Type::Number)
                return Verdict::Reads;
        }
        if (name.type == Type::Word && !qualified) {
            // In "select left(name, 3)" the word before "left" is "select", which does not end an
            // operand, so "left" is taken as a call and found among the reads.
            if (grammarWords(m_dialect).contains(name.text))
                return Verdict::Reads;
            if (infixWords().contains(name.text) && prev && endsOperand(*prev))
                return Verdict::Reads;
            // LAST_INSERT_ID() with empty parentheses reads; "last_insert_id(5)" falls through to
            // the writer list and is Writes.
            if (readsWithoutArguments(m_dialect).contains(name.text) && k + 2 < m_t.size() && isPunct(m_t[k + 2], ')'))
                return Verdict::Reads;
        }
        // A qualified call passes on only as "pg_catalog.name" under PostgreSQL, and not when
        // pg_catalog is itself qualified, as in "db.pg_catalog.f"; any other qualifier is Unknown.
        if (qualified) {
            // Only PostgreSQL's own catalog holds built-ins; any other schema holds what a user made.
            if (m_dialect != Dialect::Postgres || k < 2 || !isName(m_t[k - 2])
                || m_t[k - 2].text != QLatin1StringView("pg_catalog") || (k >= 3 && isPunct(m_t[k - 3], '.')))
                return Verdict::Unknown;
        }
        // Writers are checked before quoting is, so a writer's name is Writes whether written bare
        // or quoted.
        if (isWriter(m_dialect, name.text))
            return Verdict::Writes;
        // A quoted name is the name as written: "lower" is the built-in, "LOWER" another function.
        // Outside PostgreSQL a quoted name before "(" always means a stored function.
        if (name.type == Type::Quoted && m_dialect != Dialect::Postgres)
            return Verdict::Unknown;
        // Anything not in the dialect's assembled list, such as a user's own function, is Unknown
        // rather than Writes.
        return functionSet(m_dialect).contains(name.text) ? Verdict::Reads : Verdict::Unknown;
    }

    // What no read holds wherever it stands (Writes), and the calls and operators not known to
    // read (Unknown).
    Verdict contentVerdict(qsizetype b, qsizetype e) const
    {
        // Starts as Reads, drops to Unknown for each call or operator not known to read, and
        // returns Writes at the first sign of a write without scanning further.
        Verdict verdict = Verdict::Reads;
        for (qsizetype k = b; k < e; ++k) {
            const Token &t = m_t[k];
            // `next` stays within `e`, so for COPY the word after STDOUT is not taken into account
            // here.
            const Token *next = k + 1 < e ? &m_t[k + 1] : nullptr;
            const bool callsNext = next && isPunct(*next, '(');
            if (t.type == Type::Word) {
                // SELECT ... INTO a table, a file or a variable.
                if (t.text == QLatin1StringView("into"))
                    return Verdict::Writes;
                // FOR UPDATE / SHARE / NO KEY UPDATE / KEY SHARE, LOCK IN SHARE MODE: locks rows.
                if (next && next->type == Type::Word) {
                    // Row locks: "for update", "for share", "for no key update" and "for key
                    // share" are caught by their first two words.
                    if (t.text == QLatin1StringView("for")
                        && (next->text == QLatin1StringView("update") || next->text == QLatin1StringView("share")
                            || next->text == QLatin1StringView("no") || next->text == QLatin1StringView("key")))
                        return Verdict::Writes;
                    if (t.text == QLatin1StringView("lock") && next->text == QLatin1StringView("in"))
                        return Verdict::Writes;
                    // NEXT VALUE FOR a sequence moves it.
                    if (t.text == QLatin1StringView("next") && next->text == QLatin1StringView("value"))
                        return Verdict::Writes;
                }
                // The mysql client reads DELIMITER on any line; PROCEDURE runs a procedure on the rows.
                if (m_dialect == Dialect::Mysql
                    && (t.text == QLatin1StringView("delimiter") || t.text == QLatin1StringView("procedure")))
                    return Verdict::Writes;
                if (m_dialect == Dialect::Mssql && tsqlStatementWords().contains(t.text))
                    return Verdict::Writes;
                // OPERATOR(schema.op) runs the function behind an operator.
                if (t.text == QLatin1StringView("operator") && callsNext)
                    return Verdict::Writes;
            }
            // A number directly followed by "(" is refused outright.
            if (t.type == Type::Number && callsNext)
                return Verdict::Writes;
            // A data-modifying statement in parentheses.
            if (isPunct(t, '(') && next && next->type == Type::Word
                && (next->text == QLatin1StringView("insert") || next->text == QLatin1StringView("update")
                    || next->text == QLatin1StringView("delete") || next->text == QLatin1StringView("merge"))
                && !(k + 2 < e && isPunct(m_t[k + 2], '(')))
                return Verdict::Writes;
            // Names marked by `topKind` and its helpers are skipped; every other name before "("
            // goes through `callVerdict`.
            if (isName(t) && callsNext && !m_notCalls.contains(k)) {
                const Verdict call = callVerdict(k);
                if (call == Verdict::Writes)
                    return Verdict::Writes;
                if (call == Verdict::Unknown)
                    verdict = Verdict::Unknown;
            }
            // An operator that a user made runs the function behind it.
            if (m_dialect == Dialect::Postgres && t.type == Type::Punct && sql_tokenizer::isPgOperatorChar(t.text.at(0))
                && !postgresOperators().contains(t.text))
                verdict = Verdict::Unknown;
        }
        return verdict;
    }

    Dialect m_dialect;
    const QList<Token> &m_t;
    // Indices of names before "(" that the form of the statement shows are not calls; filled by
    // `topKind` and read by `contentVerdict`.
    QSet<qsizetype> m_notCalls;
    // Counts calls of `queryKind` for the 64 limit; starts at zero for each statement.
    int m_depth = 0;
};

// Text the tokenizer cannot read under this reading is Writes, the worst answer, rather than a
// guess.
Verdict checkReading(Dialect dialect, const QString &sql, const Reading &reading, bool allowList)
{
    const std::optional<QList<Token>> tokens = tokenize(dialect, sql, reading);
    if (!tokens)
        return Verdict::Writes;
    QList<QList<Token>> statements;
    QList<Token> current;
    for (const Token &t : *tokens) {
        // sqlcmd sends what stands before a line "GO" as a batch of its own.
        const bool go = dialect == Dialect::Mssql && t.lineStart && isWord(t, QLatin1StringView("go"));
        if (t.type == Type::Semicolon || go) {
            // Empty statements, as from ";;" or a trailing ";", are dropped, so "select 1;" is one
            // statement.
            if (!current.isEmpty())
                statements << current;
            current.clear();
            // The "GO" token becomes a statement of its own: "select 1" then "GO" makes two
            // statements, a List when lists are refused, and when they are allowed the lone "go"
            // fails `topKind` and is Writes.
            if (go)
                statements << QList<Token>{t}; // never a read: a list at least
            continue;
        }
        current << t;
    }
    if (!current.isEmpty())
        statements << current;
    // Refused as a list before any statement is judged, so a list that writes is reported as List
    // rather than Writes.
    if (statements.size() > 1 && !allowList)
        return Verdict::List;
    Verdict verdict = Verdict::Reads;
    for (const QList<Token> &statement : std::as_const(statements)) {
        // A fresh `Statement` for each one, so marks and the depth count never carry from one
        // statement to the next.
        const Verdict one = Statement(dialect, statement).verdict();
        if (one == Verdict::Writes)
            return Verdict::Writes;
        if (one == Verdict::Unknown)
            verdict = Verdict::Unknown;
    }
    return verdict;
}

} // namespace

// All five lists are built on the first call, whichever dialect it asks for, since their static
// declarations all come before the switch.
const QStringList &readFunctions(Dialect dialect)
{
    static const QStringList postgres = assembled(Dialect::Postgres, postgresFunctions(),
                                                  sql_builtins::postgresFunctions());
    static const QStringList mysql = assembled(Dialect::Mysql, mysqlFunctions(), sql_builtins::mariadbFunctions());
    static const QStringList sqlite = assembled(Dialect::Sqlite, sqliteFunctions());
    static const QStringList mssql = assembled(Dialect::Mssql, mssqlFunctions());
    static const QStringList oracle = assembled(Dialect::Oracle, oracleFunctions());
    switch (dialect) {
    case Dialect::Postgres:
        return postgres;
    case Dialect::Mysql:
        return mysql;
    case Dialect::Sqlite:
        return sqlite;
    case Dialect::Mssql:
        return mssql;
    case Dialect::Oracle:
        return oracle;
    }
    // Reached only for a value outside the five enumerators handled above.
    return postgres;
}

Verdict check(Dialect dialect, const QString &sql, bool allowList)
{
    // Each reading is a way the server might read the text; a text must pass under all of them,
    // since which one a server uses is not known here.
    QList<Reading> readings;
    switch (dialect) {
    case Dialect::Postgres:
        // standard_conforming_strings on, and off
        readings = {Reading{false, false, true}, Reading{true, false, true}};
        break;
    case Dialect::Mysql:
        // backslash escapes or NO_BACKSLASH_ESCAPES, "..." a string or (ANSI_QUOTES) a name; and a
        // versioned comment that this server runs, or skips.
        for (const bool run : {true, false})
            readings << Reading{true, true, run} << Reading{false, false, run} << Reading{true, false, run};
        break;
    default:
        readings = {Reading{}};
        break;
    }
    Verdict verdict = Verdict::Reads;
    for (const Reading &reading : std::as_const(readings)) {
        const Verdict one = checkReading(dialect, sql, reading, allowList);
        // A List from any reading is returned at once, even after an earlier reading gave Writes.
        if (one == Verdict::List)
            return Verdict::List;
        // The worst reading counts.
        if (one == Verdict::Writes || (one == Verdict::Unknown && verdict == Verdict::Reads))
            verdict = one;
    }
    return verdict;
}

} // namespace sql_read_only
