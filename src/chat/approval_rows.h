#pragma once

#include "core/i18n/strings.h"
#include "core/models.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// What the approval panel shows for each pending call, and the decisions it holds until Send.
namespace approval_rows {

// An argument value in the summary line keeps this many units whole, longer ones are cut.
constexpr int shortUnits = 60;
// The expanded text of a row keeps this many units; the rest is cut and the cut is marked.
constexpr int fullUnits = 8'000;

// A call's key in the decisions sent: its id, or its name when it has none.
QString callKey(const PendingCall &call);
// write_file, apply_patch and edit_file.
bool isEdit(const QString &tool);
// The text after the last "/", a backslash counting as one.
QString fileName(const QString &path);
// The text form of a value, cut to its first 60 units and "…" when longer.
QString shortValue(const Json &value);

struct CallRow {
    QString key;
    bool edit = false;
    QString path;
    QString command;
    // One line: "edit" and the file name, "$ " and the command (its line breaks shown as ⏎), or the
    // tool name.
    QString title;
    // For a call that is neither an edit nor a command: its arguments as "key: value" pairs, each
    // value shortened; empty otherwise.
    QString argumentLine;
    // Everything the call would do, in full: the command, every argument as "key: value" on a line
    // of its own, an edit's content after a blank line. Capped at fullUnits; `cut` says it was.
    QString fullText;
    bool cut = false;
    qsizetype fullLength = 0; // before the cap
    // The row opens to the full text; a call without arguments has nothing more to show.
    bool expandable() const { return !fullText.isEmpty(); }
    // Identifies the row by what it shows, so that an open row stays open when rows move.
    QString expandKey() const;
};

// The row of one call; `tr` gives the "edit" word.
CallRow rowOf(const PendingCall &call, const TrFn &tr);
// The line after a cut full text, naming how much there was.
QString cutNotice(const CallRow &row, const TrFn &tr);

// The user's decisions on the approval shown: one per call, so that two calls sharing a key (the
// same name and no id) are decided each on its own. A different approval starts undecided.
class Decisions {
public:
    // Shows this approval; true when it differs from the one shown, whose decisions are dropped.
    bool show(const PendingApproval &approval);
    const PendingApproval &approval() const { return m_approval; }

    std::optional<bool> decision(int row) const;
    // Another choice of the same value changes nothing.
    void choose(int row, bool approve);
    void approveAll();
    bool allDecided() const;
    // What Send posts: each call key of the approval shown, true to approve. Calls that share a
    // key share one answer on the wire, so that answer approves only when each of them was
    // approved.
    QMap<QString, bool> submission() const;

private:
    PendingApproval m_approval;
    QList<std::optional<bool>> m_rows;
};

} // namespace approval_rows
