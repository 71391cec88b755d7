#include "services/clipboard_image.h"

#include "run_task.h"
#include "waits.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>

// The desktop clipboard of a real X server (Xvfb), held by another program: the reader must fetch
// the image across processes, as it does on a user's desktop.

namespace {

QImage sample()
{
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(qRgba(10, 200, 30, 255));
    image.setPixel(3, 2, qRgba(255, 0, 0, 255));
    return image;
}

// The helper: owns the clipboard with what it is told until it is ended.
int hold(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QByteArray what = argv[2];
    if (what == "image")
        QGuiApplication::clipboard()->setImage(sample());
    else if (what == "text")
        QGuiApplication::clipboard()->setText(QStringLiteral("just words"));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}

// An Xvfb of our own, on the first free display from :91; none when it cannot be started.
std::unique_ptr<QProcess> startXvfb(QByteArray &display)
{
    for (int n = 91; n < 130; ++n) {
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        auto server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->start(QStringLiteral("Xvfb"),
                      {QStringLiteral(":%1").arg(n), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                       QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("320x240x24")});
        if (!server->waitForStarted(waits::kLimitMs))
            return nullptr;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < waits::kLimitMs && server->state() == QProcess::Running) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                display = ':' + QByteArray::number(n);
                return server;
            }
            QThread::msleep(50);
        }
        server->kill();
        server->waitForFinished();
    }
    return nullptr;
}

} // namespace

class TestClipboardX11 : public QObject {
    Q_OBJECT
public:
    explicit TestClipboardX11(bool haveServer) : m_haveServer(haveServer) {}

private Q_SLOTS:
    void initTestCase();
    void heldByAnotherProgram_data();
    void heldByAnotherProgram();

private:
    bool m_haveServer;
};

void TestClipboardX11::initTestCase()
{
    if (!m_haveServer)
        QSKIP("Xvfb could not be started");
}

void TestClipboardX11::heldByAnotherProgram_data()
{
    QTest::addColumn<QString>("holds");
    QTest::addColumn<bool>("image");
    QTest::newRow("an image") << QStringLiteral("image") << true;
    QTest::newRow("text only") << QStringLiteral("text") << false;
    QTest::newRow("nothing") << QStringLiteral("nothing") << false;
}

void TestClipboardX11::heldByAnotherProgram()
{
    QFETCH(QString, holds);
    QFETCH(bool, image);
    QProcess helper;
    helper.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), holds});
    QVERIFY(helper.waitForReadyRead(waits::kLimitMs));
    QCOMPARE(helper.readLine().trimmed(), QByteArray("ready"));

    const ClipboardImageResult result = waitTask(clipboard_image::readClipboardImage(), 30000);
    helper.kill();
    helper.waitForFinished();
    QVERIFY(!result.needsTool);
    QCOMPARE(result.bytes.has_value(), image);
    if (image) {
        QVERIFY(clipboard_image::isPng(*result.bytes));
        QImage read;
        QVERIFY(read.loadFromData(*result.bytes, "PNG"));
        QCOMPARE(read.convertToFormat(QImage::Format_ARGB32), sample());
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--hold")
        return hold(argc, argv);
    QByteArray display;
    std::unique_ptr<QProcess> server = startXvfb(display);
    if (server) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        TestClipboardX11 test(server != nullptr);
        status = QTest::qExec(&test, argc, argv);
    }
    if (server) {
        server->terminate();
        if (!server->waitForFinished(3000)) {
            server->kill();
            server->waitForFinished();
        }
    }
    return status;
}

#include "tst_clipboard_x11.moc"
