#include "platform/process_tree.h"

namespace platform {

std::optional<ProcessEntry> parseProcStat(QByteArrayView line)
{
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields after
    // it start after the last ")".
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open <= 0 || close < open || close + 2 >= line.size())
        return std::nullopt;
    bool ok = false;
    ProcessEntry entry;
    entry.pid = line.first(open).toByteArray().trimmed().toLongLong(&ok);
    if (!ok || entry.pid <= 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.sliced(close + 2).toByteArray().split(' ');
    if (fields.size() < 2 || fields.at(0).size() != 1)
        return std::nullopt;
    entry.parent = fields.at(1).toLongLong(&ok);
    if (!ok || entry.parent < 0)
        return std::nullopt;
    const char state = fields.at(0).at(0);
    entry.ended = state == 'Z' || state == 'X';
    return entry;
}

} // namespace platform
