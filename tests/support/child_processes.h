#pragma once

// Watches the command lines of this process's children while a test waits for a task, so that a
// test can show what every local user could read in /proc about them.

#include <QDir>
#include <QFile>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <unistd.h>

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
