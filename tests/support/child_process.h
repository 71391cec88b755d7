#pragma once

// Helpers for tests that run real child processes: fake programs, and whether a child has really
// ended (a kill must reach the whole group).

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QString>
#include <QThread>

// Gone, or a zombie nobody has reaped yet (it no longer runs); waits up to waitMs for it to go.
inline bool processGone(qint64 pid, int waitMs = 3000)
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
inline qint64 pidFromFile(const QString &path, int waitMs = 3000)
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
