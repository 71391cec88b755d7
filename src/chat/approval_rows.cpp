/*
 * Turns each pending tool call into the text of its approval row, and keeps the user's approve or
 * refuse choice for each row until it is sent. rowOf picks the path and the command from fixed
 * argument keys, then builds a one-line title, a summary of shortened arguments and a capped full
 * text. Decisions holds one optional choice per pending call, indexed like approval.pending, and
 * submission folds those choices into one answer per call key.
 */
#include "chat/approval_rows.h"

#include "core/i18n/strings.h"
#include "core/json_util.h"
#include "core/text_util.h"

#include <QStringList>

namespace approval_rows {

namespace {

// The text form of the first of the keys that is present, and which key it was.
QString firstArg(const Json &arguments, std::initializer_list<const char *> keys, QString *which = nullptr)
{
    // Keys are tried in the order given, so when both "path" and "file_path" are present the first
    // one wins.
    for (const char *key : keys)
        if (const Json *value = json::present(arguments, key)) {
            if (which)
                *which = QString::fromLatin1(key);
            return json::textForm(*value);
        }
    return {};
}

QString oneLine(QString text)
{
    // CRLF is folded first, so that it yields one ⏎ marker rather than two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text.replace(QLatin1Char('\n'), QStringLiteral(" \u23CE "));
}

} // namespace

QString callKey(const PendingCall &call)
{
    return call.id.value_or(call.name);
}

bool isEdit(const QString &tool)
{
    return tool == QLatin1String("write_file") || tool == QLatin1String("apply_patch")
           || tool == QLatin1String("edit_file");
}

QString fileName(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // With no separator lastIndexOf gives -1, so the whole path is returned; "C:\dir\a.txt" gives
    // "a.txt".
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString shortValue(const Json &value)
{
    const QString text = json::textForm(value);
    if (text.size() <= shortUnits)
        return text;
    return text::headUnits(text, shortUnits) + QStringLiteral("\u2026");
}

QString CallRow::expandKey() const
{
    return key + QLatin1Char('\n') + title + QLatin1Char('\n') + fullText;
}

CallRow rowOf(const PendingCall &call, const TrFn &tr)
{
    CallRow row;
    row.key = callKey(call);
    row.edit = isEdit(call.name);
    const Json &args = call.arguments;
    row.path = firstArg(args, {"path", "file_path"});
    QString commandKey;
    // commandKey records whether "command" or "cmd" matched, so that key can be left out of the
    // full text below, which already opens with the command as a "$ " line.
    row.command = firstArg(args, {"command", "cmd"}, &commandKey);
    const std::optional<QString> content = json::optText(args, "content");
    const bool showsContent = row.edit && content && !content->isEmpty();

    if (row.edit)
        row.title = tr(QStringLiteral("edit"), {}) + QLatin1Char(' ') + fileName(row.path);
    else if (!row.command.isEmpty())
        row.title = QStringLiteral("$ ") + oneLine(row.command);
    else
        row.title = call.name;

    QStringList pairs;
    QStringList lines;
    if (!row.edit && !row.command.isEmpty())
        lines << QStringLiteral("$ ") + row.command;
    if (args.is_object())
        for (auto it = args.begin(); it != args.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            pairs << key + QStringLiteral(": ") + shortValue(it.value());
            // The pair is added before the skip, so the summary still lists the command and the
            // content; only the full text drops them, because it shows them elsewhere.
            if ((!row.edit && key == commandKey) || (showsContent && key == QLatin1String("content")))
                continue;
            lines << key + QStringLiteral(": ") + json::textForm(it.value());
        }
    if (!row.edit && row.command.isEmpty())
        row.argumentLine = pairs.join(QStringLiteral("   "));
    if (showsContent)
        lines << QString() << *content;

    const QString full = lines.join(QLatin1Char('\n'));
    row.fullLength = full.size();
    row.cut = full.size() > fullUnits;
    row.fullText = row.cut ? text::headUnits(full, fullUnits) : full;
    return row;
}

QString cutNotice(const CallRow &row, const TrFn &tr)
{
    return tr(QStringLiteral("approval_cut"),
              strings::isolated({{QStringLiteral("shown"), QString::number(row.fullText.size())},
                                 {QStringLiteral("total"), QString::number(row.fullLength)}}));
}

// ---------------------------------------------------------------------------------------------

bool Decisions::show(const PendingApproval &approval)
{
    // The same approval with a matching row count keeps its choices, so showing it again does not
    // wipe what the user already picked.
    if (approval == m_approval && m_rows.size() == approval.pending.size())
        return false;
    m_approval = approval;
    m_rows = QList<std::optional<bool>>(approval.pending.size());
    return true;
}

std::optional<bool> Decisions::decision(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : std::nullopt;
}

void Decisions::choose(int row, bool approve)
{
    if (row >= 0 && row < m_rows.size())
        m_rows[row] = approve;
}

void Decisions::approveAll()
{
    for (std::optional<bool> &d : m_rows)
        d = true;
}

bool Decisions::allDecided() const
{
    for (const std::optional<bool> &d : m_rows)
        if (!d)
            return false;
    return true;
}

QMap<QString, bool> Decisions::submission() const
{
    QMap<QString, bool> out;
    for (int i = 0; i < m_rows.size(); ++i) {
        // An undecided row sends nothing for its key.
        if (!m_rows.at(i))
            continue;
        const QString key = callKey(m_approval.pending.at(i));
        const bool approve = *m_rows.at(i);
        // Each key starts as true and is ANDed with every choice for it: two "read_file" calls
        // without ids, one approved and one refused, send read_file: false.
        out.insert(key, out.value(key, true) && approve);
    }
    return out;
}

} // namespace approval_rows
