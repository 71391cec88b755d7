#pragma once

// What the process table says about a child a test started.

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtGlobal>

// Gone, or a zombie nobody has reaped yet (it no longer runs); asked again until waitMs pass.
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
