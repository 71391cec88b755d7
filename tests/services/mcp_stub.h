#pragma once

// The scripted MCP server of tests/services/data/mcp_stub.py: a behaviour file per server, and
// a look at the process table.

#include "child_process.h"
#include "core/json_util.h"
#include "services/mcp/mcp.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace stub {

inline QString script()
{
    return QStringLiteral(BX_TEST_DATA_DIR "/mcp_stub.py");
}

// A server that runs the stub with this behaviour (written to a file in `dir`).
inline McpServerConfig server(const QTemporaryDir &dir, const QString &name, const Json &behaviour)
{
    static int counter = 0;
    const QString path = dir.filePath(QStringLiteral("behaviour-%1.json").arg(++counter));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(json::dump(behaviour));
    file.close();
    McpServerConfig config;
    config.name = name;
    // The system's own interpreter where there is one: a version manager's shim can take seconds
    // to start on a busy machine.
    static const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                                      ? QStringLiteral("/usr/bin/python3")
                                      : QStringLiteral("python3");
    config.command = python;
    config.args = {script(), path};
    return config;
}

// {"name": name} tools with a description each.
inline Json tools(std::initializer_list<const char *> names)
{
    Json list = Json::array();
    for (const char *name : names)
        list.push_back(Json{{"name", name}, {"description", std::string("does ") + name}});
    return list;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The pids of a "starts" file: one line per start, the server's pid first.
inline QList<qint64> startedPids(const QString &path)
{
    QList<qint64> pids;
    for (const QByteArray &line : readFile(path).split('\n')) {
        for (const QByteArray &word : line.split(' ')) {
            if (!word.trimmed().isEmpty())
                pids.append(word.trimmed().toLongLong());
        }
    }
    return pids;
}

inline int startCount(const QString &path)
{
    return int(readFile(path).count('\n'));
}

inline bool allGone(const QList<qint64> &pids, int waitMs = waits::kLimitMs)
{
    for (qint64 pid : pids) {
        if (!processGone(pid, waitMs))
            return false;
    }
    return true;
}

} // namespace stub
