#include "platform/tcp_table.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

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

// Reads one table. False when the file cannot be opened.
bool readTable(const QString &path, QList<Socket> &sockets)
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

// The lowest process id holding each wanted socket. Processes and descriptors that cannot be read
// (another user's, or gone meanwhile) are passed over.
QHash<quint64, qint64> socketOwners(const QString &procRoot, const QHash<quint64, qint64> &wanted)
{
    QHash<quint64, qint64> owners = wanted;
    const QByteArray root = QFile::encodeName(procRoot);
    DIR *processes = opendir(root.constData());
    if (!processes)
        return owners;
    while (const dirent *process = readdir(processes)) {
        if (!allDigits(process->d_name))
            continue;
        const qint64 pid = QByteArray(process->d_name).toLongLong();
        const QByteArray fdPath = root + '/' + process->d_name + "/fd";
        DIR *fds = opendir(fdPath.constData());
        if (!fds)
            continue;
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
            const auto it = owners.find(inode);
            if (it != owners.end() && (*it == 0 || pid < *it))
                *it = pid;
        }
        closedir(fds);
    }
    closedir(processes);
    return owners;
}

QString processName(const QString &procRoot, qint64 pid)
{
    QFile comm(procRoot + QLatin1Char('/') + QString::number(pid) + QLatin1String("/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.read(256)).trimmed();
}

} // namespace

std::optional<QList<TcpConnection>> readTcpConnections(const QString &procRoot)
{
    QList<Socket> sockets;
    const bool v4 = readTable(procRoot + QLatin1String("/net/tcp"), sockets);
    const bool v6 = readTable(procRoot + QLatin1String("/net/tcp6"), sockets);
    if (!v4 && !v6)
        return std::nullopt;
    QHash<quint64, qint64> wanted;
    for (const Socket &socket : sockets)
        wanted.insert(socket.inode, 0);
    const QHash<quint64, qint64> owners = wanted.isEmpty() ? wanted : socketOwners(procRoot, wanted);
    QHash<qint64, QString> names;
    QList<TcpConnection> connections;
    for (const Socket &socket : sockets) {
        const qint64 pid = owners.value(socket.inode);
        if (pid == 0) // held by no process we can see
            continue;
        auto name = names.find(pid);
        if (name == names.end())
            name = names.insert(pid, processName(procRoot, pid));
        connections.append({socket.local, socket.peer, QString::number(pid), *name});
    }
    return connections;
}

} // namespace platform
