// save_document's memory at size: the peak resident memory of the process while it saves a 30 MiB
// and a 300 MiB document, served by a child process of this program over loopback (so that the
// server's own buffers are not counted). The difference is what the client held of the body at
// once: the pieces that arrived while it wrote the earlier ones. Loopback outruns the writes, so
// this is the worst case; a real network is slower than the disk.
//
//   make bench && build/bench/bench_save_document
//
// Linux only: the peak is read from /proc/self/status (VmHWM), reset through /proc/self/clear_refs.

#include "core/api_session.h"
#include "core/json_util.h"
#include "run_task.h"
#include "services/executor/executor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The child: answers every request with `size` bytes, written as the socket drains.
int serve(qint64 size)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    std::printf("%d\n", int(server.serverPort()));
    std::fflush(stdout);
    const QByteArray piece(MiB, 'd');
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        auto *left = new qint64(-1);
        QObject::connect(socket, &QObject::destroyed, [left] { delete left; });
        const auto more = [socket, left, &piece] {
            while (*left > 0 && socket->bytesToWrite() < 4 * MiB) {
                const qint64 n = std::min<qint64>(*left, piece.size());
                socket->write(piece.constData(), n);
                *left -= n;
            }
            if (*left == 0 && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, left, size, more] {
            if (*left >= 0 || !socket->readAll().contains("\r\n\r\n"))
                return;
            *left = size;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                          "Content-Length: "
                          + QByteArray::number(size) + "\r\n\r\n");
            more();
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    return QCoreApplication::exec();
}

qint64 peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Peak resident memory, in MiB, of one save of `size` bytes; -1 when the save failed.
double savePeak(qint64 size, const QString &root)
{
    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), QString::number(size)});
    if (!server.waitForReadyRead(10000))
        return -1;
    const int port = server.readLine().trimmed().toInt();
    ApiSession session;
    session.setAddress(QStringLiteral("http://127.0.0.1:%1").arg(port));
    LocalToolExecutor executor(root, {}, {}, &session);
    resetPeak();
    const ToolExecResult result =
        waitTask(executor.execute(QStringLiteral("save_document"), Json{{"url", "/doc"}, {"path", "doc.bin"}}), 600000);
    const qint64 peak = peakKiB();
    server.kill();
    server.waitForFinished();
    if (!result.success) {
        std::printf("failed: %s\n", qPrintable(result.observation));
        return -1;
    }
    return double(peak) / 1024.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--serve")
        return serve(QByteArray(argv[2]).toLongLong());
    QTemporaryDir root;
    const double small = savePeak(30 * MiB, root.path());
    const double large = savePeak(300 * MiB, root.path());
    if (small < 0 || large < 0)
        return 1;
    // A document ten times larger may cost no more than the read buffer and the pieces in flight.
    constexpr double targetGrowth = 32.0;
    const bool met = large - small <= targetGrowth;
    std::printf("peak resident memory: 30 MiB document %.1f MiB, 300 MiB document %.1f MiB (+%.1f MiB); target +%.0f "
                "MiB: %s\n",
                small, large, large - small, targetGrowth, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
