// The read-only allowlist on its own, without servers: how each dialect's text is cut into tokens
// (literals, quoted names, comments, the comments MySQL runs), which kinds of statement read, and
// which calls are built-in reads. The servers' own answers are checked in tst_db_servers.
#include "services/executor/sql_read_only.h"

#include <QTest>

using sql_read_only::Dialect;
using sql_read_only::Verdict;

Q_DECLARE_METATYPE(sql_read_only::Dialect)
Q_DECLARE_METATYPE(sql_read_only::Verdict)

class TestSqlReadOnly : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void verdicts_data();
    void verdicts();
    void listsWhereTheSessionAllowsThem();
    void noWriterAmongTheReadFunctions_data();
    void noWriterAmongTheReadFunctions();
};

// Fills the table that verdicts() runs once per row: each row is a dialect, a piece of SQL and the
// verdict that sql_read_only::check must return for it with lists not allowed.
void TestSqlReadOnly::verdicts_data()
{
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<Verdict>("verdict");
    // Short aliases let each row fit on one line; they only rename the enum values.
    const Dialect pg = Dialect::Postgres;
    const Dialect my = Dialect::Mysql;
    const Dialect lite = Dialect::Sqlite;
    const Dialect ms = Dialect::Mssql;
    const Dialect ora = Dialect::Oracle;
    const Verdict reads = Verdict::Reads;
    const Verdict writes = Verdict::Writes;
    const Verdict unknown = Verdict::Unknown;
    const Verdict list = Verdict::List;
    // The row name is the data tag shown in the test output, and the SQL is turned into a QString
    // from UTF-8.
    auto row = [](const char *name, Dialect dialect, const char *sql, Verdict verdict) {
        QTest::newRow(name) << dialect << QString::fromUtf8(sql) << verdict;
    };
    // Reads.
    row("pg: a trailing comment after the last semicolon", pg, "SELECT 1; -- done", reads);
    // Blanks and a comment after the last semicolon must not count as a second statement; compare
    // "SELECT 1; SELECT 2" further down, which gives List.
    row("pg: a trailing block comment and blanks", pg, "SELECT 1;  /* done */ \n ", reads);
    // Words refused as statements, used here as column aliases, must still read.
    row("pg: refused words as names", pg, "SELECT 1 AS exec, 2 AS call", reads);
    row("pg: SHOW", pg, "SHOW transaction_read_only", reads);
    row("pg: a quoted name holding a refused word", pg, "SELECT \"delete\", \"drop table\" FROM t", reads);
    // Everything between the $x$ tags is literal text, so neither the call nor DROP inside it
    // counts.
    row("pg: words in a dollar-quoted text", pg, "SELECT $x$ lo_unlink(1); DROP $x$", reads);
    row("pg: words in a nested comment", pg, "SELECT /* a /* lo_unlink(1) */ ; */ 1", reads);
    // In an E'' string a backslash escapes the quote, so the string runs to the final quote and
    // the call stays inside it.
    row("pg: an E string with an escaped quote", pg, "SELECT E'it\\'s lo_unlink(1)'", reads);
    // FILTER, WITHIN GROUP and OVER are followed by parentheses but are grammar, not calls.
    row("pg: window, FILTER, WITHIN GROUP", pg,
        "SELECT count(*) FILTER (WHERE a > 1), percentile_cont(0.5) WITHIN GROUP (ORDER BY a), "
        "row_number() OVER (PARTITION BY b ORDER BY a) FROM t",
        reads);
    // The alias g(n) looks like a call to g, with or without AS, and must not be taken for one.
    row("pg: an alias with columns", pg, "SELECT n FROM generate_series(1, 3) AS g(n)", reads);
    row("pg: an alias with columns after a call", pg, "SELECT n FROM generate_series(1, 3) g(n)", reads);
    row("pg: a WITH of reads", pg, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT * FROM c",
        reads);
    // Type modifiers such as varchar(10) and numeric(10, 2) also look like calls.
    row("pg: casts with modifiers", pg, "SELECT CAST(a AS varchar(10)), b::numeric(10, 2) FROM t", reads);
    row("pg: pg_catalog qualified", pg, "SELECT pg_catalog.lower('A')", reads);
    row("pg: a quoted built-in name", pg, "SELECT \"lower\"('A')", reads);
    // IN, EXISTS, ANY and ROW take parentheses as grammar forms.
    row("pg: grammar forms that take parentheses", pg,
        "SELECT * FROM t WHERE a IN (1) AND EXISTS (SELECT 1) AND b = ANY (ARRAY[1]) AND ROW(a, b) = ROW(1, 2)", reads);
    row("pg: JSON operators", pg, "SELECT j -> 'a', j ->> 'b', j #> '{c}', j @> '{}' FROM t", reads);
    // An EXPLAIN options list without ANALYZE reads; "EXPLAIN (ANALYZE)" below writes, because
    // ANALYZE runs the statement.
    row("pg: EXPLAIN of a query", pg, "EXPLAIN (FORMAT JSON, COSTS OFF) SELECT * FROM t", reads);
    row("pg: VALUES", pg, "VALUES (1, 'a'), (2, 'b')", reads);
    row("pg: TABLE", pg, "TABLE t", reads);
    // COPY of a query to STDOUT only sends rows back; COPY to a program or from STDIN below
    // writes.
    row("pg: COPY a query to the answer", pg, "COPY (SELECT 1) TO STDOUT WITH (FORMAT csv, HEADER)", reads);
    row("pg: reading a server file", pg, "SELECT pg_read_file('postgresql.conf')", reads);
    row("pg: a parenthesized union", pg, "(SELECT 1) UNION (SELECT 2)", reads);
    // Built-in reads that the server's catalogue lists.
    row("pg: hashtext, date, host, string_to_table", pg,
        "SELECT hashtext('a'), date(now()), host(inet '10.0.0.1'), x FROM string_to_table('a,b', ',') AS x", reads);
    row("pg: blocking processes and the snapshot", pg, "SELECT pg_blocking_pids(1), txid_current_snapshot()", reads);
    row("pg: range functions and operators", pg,
        "SELECT int4range(1, 5) && int4range(3, 7), upper(int4range(1, 5)), int4range(1, 5) * int4range(3, 7), "
        "int4range(1, 5) -|- int4range(5, 7), isempty(int4range(1, 1))",
        reads);
    // Operators as the server cuts them: "=-" is "=" and "-", "+--" ends where the comment starts.
    row("pg: an operator before a negative number", pg, "SELECT 1 WHERE 2 =-1 OR 3 <-2 OR 4 >=+1", reads);
    // "+-- one" is the operator "+" and then a comment, so 2 on the next line is still an operand.
    row("pg: an operator before a comment", pg, "SELECT 1 +-- one\n 2", reads);
    row("pg: != and a named argument", pg, "SELECT 1 != 2, make_interval(days => 1)", reads);
    row("pg: jsonb key operators", pg, "SELECT '{}'::jsonb ?| array['a'], '{}'::jsonb #- '{a}', 'a' ^@ 'b'", reads);
    // MySQL @@ variables, including the @@global. form, are reads.
    row("my: a variable", my, "SELECT @@tx_read_only, @@global.max_connections", reads);
    row("my: SHOW CREATE TABLE", my, "SHOW CREATE TABLE t", reads);
    row("my: DESCRIBE", my, "DESCRIBE shop.items", reads);
    row("my: DESC with a column", my, "DESC items name", reads);
    row("my: backticked names holding refused words", my, "SELECT `exec`, `delete` FROM `call`", reads);
    // In MySQL, # starts a comment that runs to the end of the line, so the DROP is never run.
    row("my: a hash comment with a write", my, "SELECT 1 # ; DROP TABLE t", reads);
    // MySQL starts a "--" comment only when whitespace follows, so 1--1 is 1 minus -1.
    row("my: 1--1 is arithmetic", my, "SELECT 1--1", reads);
    // REPLACE, INSERT and TRUNCATE followed by parentheses are functions here, not statements.
    row("my: REPLACE, INSERT and TRUNCATE functions", my,
        "SELECT REPLACE('a','a','b'), INSERT('ab',1,1,'c'), TRUNCATE(1.5,0)", reads);
    row("my: a hint MySQL runs", my, "SELECT /*! STRAIGHT_JOIN */ 1", reads);
    row("my: JSON_TABLE", my, "SELECT * FROM JSON_TABLE('[1]', '$[*]' COLUMNS (v INT PATH '$')) AS j", reads);
    row("my: index hints", my, "SELECT * FROM t USE INDEX (i) WHERE a = 1", reads);
    // PREVIOUS VALUE FOR only reports; NEXT VALUE FOR below moves the sequence.
    row("my: the previous value of a sequence", my, "SELECT PREVIOUS VALUE FOR s, LASTVAL(s)", reads);
    row("my: built-in reads the server lists", my,
        "SELECT BIT_COUNT(5), COLUMN_JSON(COLUMN_CREATE('a', 1)), TO_CHAR(NOW(), 'YYYY'), ST_X(POINTFROMTEXT('POINT(1 2)'))",
        reads);
    // Without an argument LAST_INSERT_ID reports; with one, below, it sets the value and counts as
    // a write.
    row("my: LAST_INSERT_ID without an argument", my, "SELECT LAST_INSERT_ID()", reads);
    row("lite: a read-only pragma", lite, "PRAGMA table_info(items)", reads);
    row("lite: a pragma that reports", lite, "PRAGMA user_version", reads);
    row("lite: a pragma table", lite, "SELECT name FROM pragma_table_info('items')", reads);
    row("lite: EXPLAIN QUERY PLAN", lite, "EXPLAIN QUERY PLAN SELECT * FROM items", reads);
    // Square brackets quote names in SQL Server, so refused words inside them are names.
    row("ms: a bracketed name", ms, "SELECT [delete] FROM [exec] WHERE len(x) > 1", reads);
    row("ms: TOP", ms, "SELECT TOP (5) * FROM t", reads);
    row("ora: DESC", ora, "DESC emp", reads);
    // In an Oracle q'[...]' text, the quote inside is not a closing quote, so the text ends at ]'.
    row("ora: a q-quoted text", ora, "SELECT q'[it's; DROP]' FROM dual", reads);
    // Writes and actions.
    row("pg: a large object removed", pg, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata", writes);
    row("pg: a large object created in FROM", pg, "SELECT * FROM lo_create(0)", writes);
    // A writer is still found when it is quoted, when its name is qualified, or when a comment
    // separates the name from its parenthesis.
    row("pg: a quoted writer", pg, "SELECT \"lo_unlink\"(1)", writes);
    row("pg: a qualified writer", pg, "SELECT pg_catalog.lo_unlink(1)", writes);
    row("pg: a comment between name and parenthesis", pg, "SELECT lo_unlink/**/(1)", writes);
    row("pg: a replication slot", pg, "SELECT pg_create_physical_replication_slot('s')", writes);
    row("pg: another session ended", pg, "SELECT pg_terminate_backend(123)", writes);
    row("pg: a setting changed", pg, "SELECT set_config('default_transaction_read_only', 'off', false)", writes);
    row("pg: a sequence moved", pg, "SELECT nextval('s')", writes);
    // A function that is not built in could do anything, so the verdict is Unknown rather than
    // Reads.
    row("pg: a user function", pg, "SELECT public.add_row()", unknown);
    row("pg: a user function without schema", pg, "SELECT add_row()", unknown);
    // When a known writer sits beside an unknown function, the statement is expected to come out
    // as Writes, not Unknown.
    row("pg: a user function beside a writer", pg, "SELECT add_row(), lo_unlink(1)", writes);
    row("pg: a user operator", pg, "SELECT 1 |=| 2", unknown);
    row("pg: a user operator ending in a minus", pg, "SELECT 1 @- 2", unknown);
    row("pg: a user operator before a comment", pg, "SELECT 1 <=> /* x */ 2", unknown);
    // hex and instr exist in other dialects but are not PostgreSQL built-ins, so they give
    // Unknown.
    row("pg: a name that PostgreSQL does not have built in", pg, "SELECT hex(1), instr('a', 'b')", unknown);
    // The SQL text is '\' , lo_unlink(1) --'. Read without backslash escapes, the string closes
    // after the backslash, the call is exposed and the last quote is a comment, so that reading
    // must be covered as well.
    row("pg: after an escaped quote read without escapes", pg, "SELECT '\\' , lo_unlink(1) --'", writes);
    row("pg: a write after a string with a doubled quote", pg, "SELECT 'it''s', lo_unlink(1)", writes);
    // A DELETE inside a WITH writes even when the outer statement is a SELECT.
    row("pg: a data-modifying WITH", pg, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", writes);
    row("pg: WITH ending in a write", pg, "WITH d AS (SELECT 1) DELETE FROM t", writes);
    // SELECT INTO creates a table, and FOR UPDATE or FOR NO KEY UPDATE lock rows.
    row("pg: SELECT INTO", pg, "SELECT * INTO t2 FROM t", writes);
    row("pg: FOR UPDATE", pg, "SELECT * FROM t FOR UPDATE", writes);
    row("pg: FOR NO KEY UPDATE", pg, "SELECT * FROM t FOR NO KEY UPDATE", writes);
    row("pg: EXPLAIN ANALYZE", pg, "EXPLAIN ANALYZE SELECT lo_unlink(1)", writes);
    row("pg: EXPLAIN (ANALYZE)", pg, "EXPLAIN (ANALYZE) SELECT 1", writes);
    row("pg: COPY to a program", pg, "COPY t TO PROGRAM 'true'", writes);
    row("pg: COPY from", pg, "COPY t FROM STDIN", writes);
    // A psql backslash command is not SQL the server sees and is expected to give Writes.
    row("pg: a psql command", pg, "\\! true", writes);
    // A quote or block comment left open is expected to give Writes, not Reads.
    row("pg: an open quote", pg, "SELECT 'abc", writes);
    row("pg: an open comment", pg, "SELECT 1 /* abc", writes);
    row("pg: OPERATOR()", pg, "SELECT 1 OPERATOR(public.+) 2", writes);
    row("pg: SET", pg, "SET default_transaction_read_only = off", writes);
    row("pg: a DO block", pg, "DO $$BEGIN PERFORM 1; END$$", writes);
    // query_to_xml runs the query held in its text argument, which cannot be seen as code.
    row("pg: a query run from a text", pg, "SELECT query_to_xml('SELECT 1', true, true, '')", writes);
    // Two statements give List when lists are not allowed; see listsWhereTheSessionAllowsThem.
    row("pg: two statements", pg, "SELECT 1; SELECT 2", list);
    row("my: SET STATEMENT with a backticked name", my, "SET STATEMENT `tx_read_only`=0 FOR SELECT SETVAL(s,5000)",
        writes);
    row("my: SETVAL", my, "SELECT SETVAL(s, 5000)", writes);
    row("my: NEXT VALUE FOR", my, "SELECT NEXT VALUE FOR s", writes);
    row("my: a stored function", my, "SELECT add_row()", unknown);
    row("my: a qualified stored function", my, "SELECT shop.add_row()", unknown);
    // A backticked `lower` gives Unknown in MySQL, whereas the double-quoted "lower" in PostgreSQL
    // above reads.
    row("my: a backticked stored function", my, "SELECT `lower`('A')", unknown);
    row("my: a name that MariaDB does not have built in", my, "SELECT TRUNC(1.5)", unknown);
    row("my: LAST_INSERT_ID with an argument", my, "SELECT LAST_INSERT_ID(5)", writes);
    row("my: CHANGE MASTER", my, "CHANGE MASTER TO MASTER_HOST='h'", writes);
    row("my: a write in a comment MySQL runs", my, "SELECT 1 /*!, SETVAL(s, 9) */", writes);
    row("my: a versioned comment MariaDB runs", my, "SELECT 1 /*M!100000 , SETVAL(s, 9) */", writes);
    // Without the comment this is add_row(1), a call to an unknown function, so the comment must
    // not turn the statement into Reads.
    row("my: a call hidden by a versioned comment", my, "SELECT add_row /*!99999 + */ (1)", unknown);
    row("my: a write after an escaped quote", my, "SELECT 'it\\'s', SETVAL(s, 9)", writes);
    // The SQL text is '\', SETVAL(s, 9) -- '. With backslash escapes it is one string, but without
    // them the SETVAL is code, so it is expected to give Writes.
    row("my: a write that reads as a string only with escapes", my, "SELECT '\\', SETVAL(s, 9) -- '", writes);
    row("my: INTO OUTFILE", my, "SELECT 1 INTO OUTFILE '/tmp/x'", writes);
    row("my: INTO a variable", my, "SELECT 1 INTO @a", writes);
    row("my: LOCK IN SHARE MODE", my, "SELECT * FROM t LOCK IN SHARE MODE", writes);
    row("my: GET_LOCK", my, "SELECT GET_LOCK('a', 1)", writes);
    row("my: KILL", my, "KILL 5", writes);
    row("my: FLUSH", my, "FLUSH PRIVILEGES", writes);
    // MySQL names may start with digits, so 9fn( is a call; the expected verdict is Writes.
    row("my: a name that starts with digits before (", my, "SELECT 9fn(1)", writes);
    // DELIMITER, \g and system are mysql client commands, not server SQL.
    row("my: DELIMITER", my, "SELECT 1 delimiter //", writes);
    row("my: the mysql client's \\g", my, "SELECT 1 \\g", writes);
    row("my: system", my, "system touch /tmp/x", writes);
    row("lite: a pragma that sets", lite, "PRAGMA user_version = 7", writes);
    row("lite: a pragma that sets with parentheses", lite, "PRAGMA user_version(7)", writes);
    row("lite: a pragma that acts", lite, "PRAGMA optimize", writes);
    row("lite: writefile", lite, "SELECT writefile('/tmp/x', 'y')", writes);
    row("lite: a dot-command", lite, ".shell true", writes);
    // A GO line splits the text into batches, so this is a list of two statements.
    row("ms: a GO line", ms, "SELECT 1\nGO\nDROP TABLE t", list);
    row("ms: a sqlcmd command", ms, "SELECT 1\n:!! touch /tmp/x", writes);
    row("ms: EXEC", ms, "EXEC sp_who", writes);
    // In T-SQL a statement can follow without a semicolon, so a keyword such as DELETE, DROP, EXEC
    // or SHUTDOWN after a read starts a new statement.
    row("ms: a delete after a read, no semicolon", ms, "SELECT 1 DELETE FROM t", writes);
    row("ms: a drop after a read, no semicolon", ms, "SELECT a FROM t DROP TABLE t", writes);
    row("ms: EXEC after a read, no semicolon", ms, "SELECT 1 EXEC('DROP TABLE t')", writes);
    row("ms: SHUTDOWN after a read", ms, "SELECT 1\nSHUTDOWN", writes);
    // A sqlplus command line, including one after a line holding only a period, is expected to
    // give Writes.
    row("ora: a sqlplus command line inside the statement", ora, "SELECT 1\n#HOST touch /tmp/x\nFROM dual", writes);
    row("ora: a line of only a period, then a command", ora, "SELECT 1 FROM dual\n .\nHOST touch /tmp/x", writes);
    row("ms: SELECT INTO", ms, "SELECT * INTO #t FROM t", writes);
    row("ora: a package call", ora, "SELECT dbms_lock.sleep(1) FROM dual", unknown);
    // Oracle's EXPLAIN PLAN stores the plan in a table, so unlike EXPLAIN in PostgreSQL it writes.
    row("ora: EXPLAIN PLAN", ora, "EXPLAIN PLAN FOR SELECT x FROM t", writes);
}

// Runs once per row of verdicts_data and leaves the third argument of check at its default, so
// lists are not allowed.
void TestSqlReadOnly::verdicts()
{
    QFETCH(Dialect, dialect);
    QFETCH(QString, sql);
    QFETCH(Verdict, verdict);
    QCOMPARE(sql_read_only::check(dialect, sql), verdict);
}

// Passing true as the third argument allows a list: two reads then give Reads instead of List.
void TestSqlReadOnly::listsWhereTheSessionAllowsThem()
{
    const QString reads = QStringLiteral("SELECT 1; SELECT 2;");
    QCOMPARE(sql_read_only::check(Dialect::Sqlite, reads, true), Verdict::Reads);
    QCOMPARE(sql_read_only::check(Dialect::Sqlite, reads), Verdict::List);
    // Each statement of an allowed list is checked.
    QCOMPARE(sql_read_only::check(Dialect::Sqlite, QStringLiteral("SELECT 1; DELETE FROM t"), true), Verdict::Writes);
}

// Builds, for each dialect, the known writers that must never appear in its set of built-in read
// functions.
void TestSqlReadOnly::noWriterAmongTheReadFunctions_data()
{
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QString>("name");
    for (const char *name : {"lo_unlink",
                             "lo_from_bytea",
                             "lo_create",
                             "lo_put",
                             "lo_import",
                             "lo_export",
                             "pg_create_physical_replication_slot",
                             "pg_create_logical_replication_slot",
                             "pg_replication_origin_create",
                             "pg_import_system_collations",
                             "pg_terminate_backend",
                             "pg_cancel_backend",
                             "pg_reload_conf",
                             "pg_rotate_logfile",
                             "pg_switch_wal",
                             "pg_promote",
                             "set_config",
                             "nextval",
                             "setval",
                             "pg_advisory_lock",
                             "pg_notify",
                             "dblink_exec",
                             "pg_logical_slot_get_changes",
                             "pg_stat_reset",
                             "txid_current",
                             "pg_current_xact_id",
                             "ts_rewrite",
                             "cursor_to_xml",
                             "fmgr_c_validator"})
        QTest::newRow(name) << Dialect::Postgres << QString::fromLatin1(name);
    // setval and nextval also appear in the PostgreSQL list, so the MySQL and SQLite tags get a
    // dialect prefix to stay distinct.
    for (const char *name : {"setval", "nextval", "get_lock", "release_lock", "benchmark", "master_pos_wait",
                             "last_insert_id", "sys_exec", "release_all_locks", "master_gtid_wait"})
        QTest::newRow(qPrintable(QStringLiteral("mysql ") + QLatin1StringView(name)))
            << Dialect::Mysql << QString::fromLatin1(name);
    for (const char *name : {"writefile", "edit", "load_extension", "fts3_tokenizer"})
        QTest::newRow(qPrintable(QStringLiteral("sqlite ") + QLatin1StringView(name)))
            << Dialect::Sqlite << QString::fromLatin1(name);
}

// Each writer must be missing from the read set and must also give Writes, not Unknown, when it is
// called with one argument.
void TestSqlReadOnly::noWriterAmongTheReadFunctions()
{
    QFETCH(Dialect, dialect);
    QFETCH(QString, name);
    QVERIFY(!sql_read_only::readFunctions(dialect).contains(name));
    QCOMPARE(sql_read_only::check(dialect, QStringLiteral("SELECT %1(1)").arg(name)), Verdict::Writes);
}

// Runs the tests without a GUI application; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSqlReadOnly)
#include "tst_sql_read_only.moc"
