#include "platform/tcp_table.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// A connection row of /proc/net/tcp or tcp6 before its owner is known.
struct Socket {
    QString local;
    QString peer;
    quint64 inode = 0;
};

// The kernel prints each 32-bit word of the address as the number it reads from memory, so the
// word copied back into memory gives the address bytes in network order on any byte order.
bool decodeAddress(const QByteArray &hex, QString &address, quint16 &port)
{
    const qsizetype colon = hex.indexOf(':');
    if (colon != 8 && colon != 32)
        return false;
    quint8 bytes[16];
    for (qsizetype word = 0; word < colon / 8; ++word) {
        bool ok = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    bool ok = false;
    port = quint16(hex.mid(colon + 1).toUInt(&ok, 16));
    if (!ok)
        return false;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(colon == 8 ? AF_INET : AF_INET6, bytes, text, sizeof text))
        return false;
    address = QString::fromLatin1(text);
    return true;
}

// Reads one table. False when the file cannot be opened. The kernel writes the table in pieces
// while sockets come and go, so a socket can show up twice in one read: it is kept once.
bool readTable(const QString &path, QList<Socket> &sockets, QSet<quint64> &seen)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    bool header = true;
    for (const QByteArray &line : text.split('\n')) {
        if (header) { // the column names
            header = false;
            continue;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10)
            continue;
        Socket socket;
        quint16 localPort = 0;
        quint16 peerPort = 0;
        bool inodeOk = false;
        socket.inode = fields[9].toULongLong(&inodeOk);
        if (!inodeOk || socket.inode == 0) // no process holds it any more
            continue;
        if (fields[3] == "0A") // listening
            continue;
        if (!decodeAddress(fields[1], socket.local, localPort) || !decodeAddress(fields[2], socket.peer, peerPort))
            continue;
        if (peerPort == 0)
            continue;
        if (seen.contains(socket.inode))
            continue;
        seen.insert(socket.inode);
        sockets.append(socket);
    }
    return true;
}

bool allDigits(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

// Who holds the wanted sockets: the lowest process id for each, and whether some process's
// descriptors could not be read (another user's, for an account without the right to look).
struct Owners {
    QHash<quint64, qint64> pids; // 0: no readable process holds it
    bool hidden = false;
};

// A process that is gone meanwhile hides nothing; any other failure to open its descriptors does.
bool hidesDescriptors(int error)
{
    return error != ENOENT && error != ESRCH;
}

Owners socketOwners(const QString &procRoot, const QHash<quint64, qint64> &wanted)
{
    Owners owners{wanted};
    const QByteArray root = QFile::encodeName(procRoot);
    DIR *processes = opendir(root.constData());
    if (!processes) {
        owners.hidden = true;
        return owners;
    }
    while (const dirent *process = readdir(processes)) {
        if (!allDigits(process->d_name))
            continue;
        const qint64 pid = QByteArray(process->d_name).toLongLong();
        const QByteArray fdPath = root + '/' + process->d_name + "/fd";
        DIR *fds = opendir(fdPath.constData());
        if (!fds) {
            owners.hidden = owners.hidden || hidesDescriptors(errno);
            continue;
        }
        while (const dirent *fd = readdir(fds)) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
            if (n <= 0)
                continue;
            const QByteArrayView link(target, n);
            if (!link.startsWith("socket:[") || !link.endsWith("]"))
                continue;
            bool ok = false;
            const quint64 inode = link.sliced(8, n - 9).toByteArray().toULongLong(&ok);
            if (!ok)
                continue;
            const auto it = owners.pids.find(inode);
            if (it != owners.pids.end() && (*it == 0 || pid < *it))
                *it = pid;
        }
        closedir(fds);
    }
    closedir(processes);
    return owners;
}

// The last name of a path, without the mark the kernel adds to a program deleted since it started.
QString baseName(QByteArray path)
{
    if (path.endsWith(" (deleted)"))
        path.chop(10);
    const qsizetype slash = path.lastIndexOf('/');
    return QString::fromUtf8(slash < 0 ? path : path.mid(slash + 1));
}

// The program's own name: the base name of the executable it runs, else of the first word of its
// command line (another user's executable link is closed to us), else the kernel's short name,
// which is cut to 15 characters ("chromium-browse").
QString processName(const QString &procRoot, qint64 pid)
{
    const QString base = procRoot + QLatin1Char('/') + QString::number(pid);
    const QByteArray exe = QFile::encodeName(base + QLatin1String("/exe"));
    char target[4096];
    const ssize_t n = readlink(exe.constData(), target, sizeof target);
    if (n > 0 && n < qsizetype(sizeof target)) {
        const QString name = baseName(QByteArray(target, n));
        if (!name.isEmpty())
            return name;
    }
    QFile cmdline(base + QLatin1String("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        QByteArray first = cmdline.read(4096);
        for (const char end : {'\0', ' '})
            if (const qsizetype at = first.indexOf(end); at >= 0)
                first.truncate(at);
        const QString name = baseName(first);
        if (!name.isEmpty())
            return name;
    }
    QFile comm(base + QLatin1String("/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.read(256)).trimmed();
}

} // namespace

std::optional<QList<TcpConnection>> readTcpConnections(const QString &procRoot)
{
    QList<Socket> sockets;
    QSet<quint64> seen;
    const bool v4 = readTable(procRoot + QLatin1String("/net/tcp"), sockets, seen);
    const bool v6 = readTable(procRoot + QLatin1String("/net/tcp6"), sockets, seen);
    if (!v4 && !v6)
        return std::nullopt;
    QHash<quint64, qint64> wanted;
    for (const Socket &socket : sockets)
        wanted.insert(socket.inode, 0);
    const Owners owners = wanted.isEmpty() ? Owners{} : socketOwners(procRoot, wanted);
    QHash<qint64, QString> names;
    QList<TcpConnection> connections;
    for (const Socket &socket : sockets) {
        const qint64 pid = owners.pids.value(socket.inode);
        if (pid == 0) {
            // Held by a process whose descriptors are closed to us: reported without an owner.
            // With every process readable, its holder is gone meanwhile.
            if (owners.hidden)
                connections.append({socket.local, socket.peer, QString(), QString()});
            continue;
        }
        auto name = names.find(pid);
        if (name == names.end())
            name = names.insert(pid, processName(procRoot, pid));
        connections.append({socket.local, socket.peer, QString::number(pid), *name});
    }
    return connections;
}

} // namespace platform
