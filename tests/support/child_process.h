#pragma once

// Helpers for tests that run real child processes: fake programs, and whether a child has really
// ended (a kill must reach the whole group).

#include "waits.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <unistd.h>

// Gone, or a zombie nobody has reaped yet (it no longer runs); waits up to waitMs for it to go.
inline bool processGone(qint64 pid, int waitMs = waits::kLimitMs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close > 0 && line.mid(close + 2, 1) == "Z")
            return true;
        QThread::msleep(20);
    } while (clock.elapsed() < waitMs);
    return false;
}

// Writes an executable script (a "#!" line first) and answers whether it could.
inline bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size())
        return false;
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                               | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

// The pid a child wrote into a file, or 0 when it has not within waitMs.
inline qint64 pidFromFile(const QString &path, int waitMs = waits::kLimitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
            if (ok && pid > 0)
                return pid;
        }
        if (clock.elapsed() >= waitMs)
            return 0;
        QThread::msleep(20);
    }
}

// Watches the command lines of this process's children while a test waits for a task, so that a
// test can show what every local user could read in /proc about them.

class ChildCommandLines : public QObject {
public:
    explicit ChildCommandLines(int intervalMs = 5)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { scan(); });
        m_timer.start(intervalMs);
    }

    // Every distinct argument list seen, the program first.
    const QList<QStringList> &seen() const { return m_seen; }

    void scan()
    {
        const QString self = QString::number(::getpid());
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &pid : entries) {
            if (pid.isEmpty() || !pid.at(0).isDigit())
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = stat.readAll();
            // The field after the name (which may hold blanks) is the state, then the parent.
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() < 2 || QString::fromLatin1(fields.at(1)) != self)
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            QStringList args;
            for (const QByteArray &arg : cmdline.readAll().split('\0'))
                args << QString::fromUtf8(arg);
            if (!args.isEmpty() && args.last().isEmpty())
                args.removeLast();
            if (!args.isEmpty() && !m_seen.contains(args))
                m_seen << args;
        }
    }

private:
    QTimer m_timer;
    QList<QStringList> m_seen;
};
