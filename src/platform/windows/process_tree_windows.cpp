#include "platform/process_tree.h"

#include <windows.h>

#include <tlhelp32.h>

namespace platform {

bool becomeSubreaper()
{
    // Windows keeps no parent links to reparent: each tool's processes are held by its job.
    return false;
}

QList<ProcessEntry> processTable()
{
    QList<ProcessEntry> table;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        table.append(ProcessEntry{qint64(entry.th32ProcessID), qint64(entry.th32ParentProcessID), false});
    CloseHandle(snapshot);
    return table;
}

std::optional<QByteArray> environmentValue(qint64, const QByteArray &)
{
    // Another process's environment is not readable without reading its memory; the job finds
    // the tool's processes instead.
    return std::nullopt;
}

void signalProcess(qint64 pid, bool)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return;
    TerminateProcess(process, 1);
    CloseHandle(process);
}

bool reap(qint64)
{
    return false; // nothing waits to be reaped on Windows
}

ProcessJob::ProcessJob()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return;
    // Closing the last handle (the client's quit or crash included) ends every process of the job.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    m_handle = job;
}

ProcessJob::~ProcessJob()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
}

void ProcessJob::add(qint64 pid)
{
    if (!m_handle)
        return;
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return;
    // What the child starts from now on belongs to the job too (nested jobs: Windows 8 and later).
    AssignProcessToJobObject(static_cast<HANDLE>(m_handle), process);
    CloseHandle(process);
}

void ProcessJob::terminate()
{
    if (m_handle)
        TerminateJobObject(static_cast<HANDLE>(m_handle), 1);
}

} // namespace platform
