#pragma once

// The processes below the client: the process table, the orphans the client takes in, and on
// Windows the job that holds whatever a tool's child starts. A kill of a tool must reach every
// process the tool started, also one that left its process group or session.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace platform {

// One entry of the process table.
struct ProcessEntry {
    qint64 pid = 0;
    qint64 parent = 0;
    bool ended = false; // ran to its end and waits to be reaped (a zombie)
};

// Makes the client the reaper of orphans among its descendants (Linux: a child subreaper), so that
// a program whose parent went is still found below the client instead of below init. False where
// the system has no such thing (Windows: a job holds each tool's processes there).
bool becomeSubreaper();
// Every process the system lists now.
QList<ProcessEntry> processTable();
// One line of /proc/<pid>/stat; none when the text is no such line.
std::optional<ProcessEntry> parseProcStat(QByteArrayView line);
// The value of a variable in the environment a process started with; none when it has none or the
// environment cannot be read (another user's process, a zombie, Windows).
std::optional<QByteArray> environmentValue(qint64 pid, const QByteArray &name);
// SIGTERM, or SIGKILL when hard (Windows: terminates the process either way).
void signalProcess(qint64 pid, bool hard);
// Reaps an ended child that no one else waits for (an orphan the client took in); true when it
// was reaped.
bool reap(qint64 pid);

// On Windows a job object (killed when closed) that every process a started child makes in turn
// belongs to; elsewhere nothing (the tree walk of the process table does the work there).
class ProcessJob {
public:
    ProcessJob();
    ~ProcessJob();
    ProcessJob(const ProcessJob &) = delete;
    ProcessJob &operator=(const ProcessJob &) = delete;

    // Puts a started process into the job.
    void add(qint64 pid);
    // Ends every process of the job.
    void terminate();

private:
    void *m_handle = nullptr;
};

} // namespace platform
