/*
 * Linux side of the process tree. It lists processes by parsing each /proc/<pid>/stat, reads a
 * process's starting environment from /proc, and signals and reaps by pid. ProcessJob does nothing
 * here.
 */
#include "platform/process_tree.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

bool becomeSubreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

QList<ProcessEntry> processTable()
{
    QList<ProcessEntry> table;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        // Only numeric entries of /proc are processes.
        if (name.isEmpty() || !name.at(0).isDigit())
            continue;
        QFile stat(QStringLiteral("/proc/") + name + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // gone meanwhile
        if (const std::optional<ProcessEntry> entry = parseProcStat(stat.readAll()))
            table.append(*entry);
    }
    return table;
}

std::optional<QByteArray> environmentValue(qint64 pid, const QByteArray &name)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A sequence of NUL-terminated "NAME=value" entries.
    const QByteArray all = environ.readAll();
    const QByteArray prefix = name + '=';
    for (qsizetype from = 0; from < all.size();) {
        qsizetype end = all.indexOf('\0', from);
        // The last entry may lack its NUL, so it runs to the end. Example: "A=1\0B=2" with name
        // "B" matches the prefix "B=" and yields "2".
        if (end < 0)
            end = all.size();
        const QByteArrayView entry = QByteArrayView(all).sliced(from, end - from);
        if (entry.startsWith(prefix))
            return entry.sliced(prefix.size()).toByteArray();
        from = end + 1;
    }
    return std::nullopt;
}

void signalProcess(qint64 pid, bool hard)
{
    // Pids of 1 or less are refused, because kill treats 0 and negative ids as process groups or
    // all processes, and 1 is init.
    if (pid > 1)
        ::kill(pid_t(pid), hard ? SIGKILL : SIGTERM);
}

bool reap(qint64 pid)
{
    if (pid <= 1)
        return false;
    int status = 0;
    pid_t got = 0;
    do {
        // With WNOHANG, a child that has not ended gives 0 at once, so this never blocks; a call
        // cut short by a signal is retried.
        got = ::waitpid(pid_t(pid), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got == pid_t(pid);
}

ProcessJob::ProcessJob() = default;
ProcessJob::~ProcessJob() = default;

void ProcessJob::add(qint64)
{
}

void ProcessJob::terminate()
{
}

} // namespace platform
