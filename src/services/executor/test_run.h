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

// Whether the line holds a count: a whole number standing on its own, blanks, and passed,
// failed, error, errors or skipped (any letter case).
bool holdsCount(QStringView line);

// The counts of one line in the order they first appear: the word lower-cased without one final
// "s", the number it last had on the line. Throws for a count beyond a 64-bit whole number.
QList<std::pair<QString, qint64>> counts(const QString &line);

// "TESTS: 3 failed, 10 passed (exit 1)", or without a counted line "TESTS: exit 1 (FAILED)".
QString summaryLine(const std::optional<QString> &countLine, int exitCode);

enum class Part { Out, Err };

// Watches a run's output, standard output followed by standard error, for the last line that
// holds a count, without keeping the output: only the line being read, the first line of each
// stream (the first of standard error continues the unfinished last line of standard output) and
// the last counted line. A line is judged by its first 64 Ki units.
class Scan {
public:
    void feed(Part part, QStringView chunk);
    std::optional<QString> lastCountLine() const;

private:
    struct Lines {
        QString first;
        bool broken = false;                // a line break has come: `first` is whole
        QString current;                    // after the last line break
        std::optional<QString> lastCounted; // among the whole lines after the first
    };
    Lines m_out;
    Lines m_err;
};

} // namespace test_run
