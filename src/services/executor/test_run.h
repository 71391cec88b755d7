#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>

// The rules of a test run: which command a workspace's project files ask for, and the one-line
// summary of the counts its runner printed last.
namespace test_run {

// The command that the project files directly in `root` ask for ("npm test --silent" for a
// package.json, and so on); empty when none fits.
QString detectCommand(const QString &root);

// Counts in the order they are reported: the word (passed, failed, error, skipped) and its number.
using Counts = QList<std::pair<QString, qint64>>;

// The counts of a run, read only from the summary lines a test runner prints of its own: pytest's
// "2 failed, 5 passed in 0.12s" (with or without its "=" rule), jest's "Tests: ... total", node's
// "# pass N" and "# fail N", ctest's "N% tests passed, M tests failed out of T", cargo's
// "test result:" lines (summed over the test binaries) and go's "--- PASS:", "--- FAIL:" and
// "--- SKIP:" lines of top-level tests. Any other line is ignored, so a test whose name says
// "12 passed" counts for nothing. The runner of the last such line is the one reported. Throws
// for a count beyond a 64-bit whole number.
class Tally {
public:
    void line(QStringView line);
    // The lines of `later`, taken as if they came after this tally's.
    void append(const Tally &later);
    Counts counts() const;

private:
    enum class Kind { None, Pytest, Jest, Node, Ctest, Cargo, Go };
    Kind m_last = Kind::None;
    Counts m_pytest; // each of these: the last line's
    Counts m_jest;
    Counts m_ctest;
    std::optional<qint64> m_nodePass;
    std::optional<qint64> m_nodeFail;
    Counts m_cargo; // each of these: summed
    Counts m_go;
};

// The counts of a whole output, read as standard output.
Counts countsOf(const QString &output);

// "TESTS: 3 failed, 10 passed (exit 1)", or without counts "TESTS: exit 1 (FAILED)".
QString summaryLine(const Counts &counts, int exitCode);

enum class Part { Out, Err };

// Watches a run's output, standard output followed by standard error, for the runner's summary
// lines, without keeping the output: only the line being read, the first line of each stream (the
// first of standard error continues the unfinished last line of standard output) and the tally of
// the lines between. A line is judged by its first 64 Ki units.
class Scan {
public:
    void feed(Part part, QStringView chunk);
    Counts counts() const;

private:
    struct Lines {
        QString first;
        bool broken = false; // a line break has come: `first` is whole
        QString current;     // after the last line break
        Tally middle;        // the whole lines after the first
    };
    Lines m_out;
    Lines m_err;
};

} // namespace test_run
