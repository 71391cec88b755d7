/*
 * Tests the clipboard image reader in three parts: the isPng signature check, reading the desktop
 * clipboard through Qt, and runProbes, which runs a list of external programs until one yields a
 * PNG. initTestCase must run first. It points TMPDIR at a folder of the test's own, so cleanup can
 * demand after every row that no probe output is left there, whatever the outcome. Shell probes
 * run a script with "probe" as $0, the output placeholder as $1 and the sample PNG as $2, so a
 * script that copies $2 to $1 imitates a tool that found an image.
 */
#include "services/clipboard_image.h"

#include "run_task.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

using clipboard_image::isPng;

namespace {

QImage sample()
{
    // A 3 by 2 image, transparent except for one opaque pixel and one half-transparent pixel, so a
    // round trip through PNG must keep both colour and alpha.
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setPixel(0, 0, qRgba(255, 0, 0, 255));
    image.setPixel(2, 1, qRgba(0, 0, 255, 128));
    return image;
}

QByteArray pngOf(const QImage &image)
{
    // The image is encoded in memory, with no file involved.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The eight-byte signature that starts every PNG file.
const QByteArray Signature("\x89PNG\r\n\x1a\n", 8);

} // namespace

class TestClipboardImage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void pngCheck_data();
    void pngCheck();
    void desktopClipboard_data();
    void desktopClipboard();
    void probes_data();
    void probes();
    void probeOverItsTimeLimit();

private:
    ClipboardImageProbe shell(const QString &script) const;

    QTemporaryDir m_tmp;   // the system's temporary folder for this test
    QTemporaryDir m_files; // the test's own files
    QString m_png;         // a real PNG file
};

void TestClipboardImage::initTestCase()
{
    QVERIFY(m_tmp.isValid() && m_files.isValid());
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    // This confirms that Qt took up the new TMPDIR. The canonical path allows for a temporary root
    // reached through a symbolic link.
    QCOMPARE(QDir::tempPath(), QDir(m_tmp.path()).canonicalPath());
    m_png = m_files.filePath(QStringLiteral("sample.png"));
    QVERIFY(sample().save(m_png, "PNG"));
}

void TestClipboardImage::cleanup()
{
    // Whatever happened, the probe's file and its folder are gone.
    QCOMPARE(QDir(m_tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    // The clipboard is cleared so that the next row starts from nothing.
    QGuiApplication::clipboard()->clear();
}

ClipboardImageProbe TestClipboardImage::shell(const QString &script) const
{
    // "probe" fills $0 of sh -c. The scripts treat $1, the placeholder, as the path to write, and
    // $2 as the PNG to copy.
    return {QStringLiteral("sh"),
            {QStringLiteral("-c"), script, QStringLiteral("probe"), QStringLiteral("{OUT}"), m_png}};
}

void TestClipboardImage::pngCheck_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("png");
    QTest::newRow("a real PNG") << pngOf(sample()) << true;
    // The signature alone is not a PNG, but the signature followed by one more byte is.
    QTest::newRow("only the signature") << Signature << false;
    QTest::newRow("the signature and one byte") << Signature + 'x' << true;
    // The explicit length keeps the bytes that follow the embedded zero bytes.
    QTest::newRow("another format") << QByteArray("GIF89a\x01\x00\x01\x00\x00\x00", 12) << false;
    QTest::newRow("nearly the signature") << QByteArray("\x89PNX\r\n\x1a\nxxxx", 12) << false;
    QTest::newRow("nothing") << QByteArray() << false;
}

void TestClipboardImage::pngCheck()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, png);
    QCOMPARE(isPng(bytes), png);
}

void TestClipboardImage::desktopClipboard_data()
{
    QTest::addColumn<QString>("holds");
    QTest::addColumn<bool>("image");
    QTest::newRow("an image") << QStringLiteral("image") << true;
    QTest::newRow("a PNG, taken as it is") << QStringLiteral("png") << true;
    QTest::newRow("a PNG type holding only the signature") << QStringLiteral("signature") << false;
    QTest::newRow("text only") << QStringLiteral("text") << false;
    QTest::newRow("nothing") << QStringLiteral("nothing") << false;
}

void TestClipboardImage::desktopClipboard()
{
    QFETCH(QString, holds);
    QFETCH(bool, image);
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QByteArray png = pngOf(sample());
    if (holds == QLatin1String("image")) {
        clipboard->setImage(sample());
    } else if (holds == QLatin1String("png") || holds == QLatin1String("signature")) {
        // The clipboard takes ownership of the QMimeData, so it is not deleted here.
        auto *data = new QMimeData;
        data->setData(QStringLiteral("image/png"), holds == QLatin1String("png") ? png : Signature);
        clipboard->setMimeData(data);
    } else if (holds == QLatin1String("text")) {
        clipboard->setText(QStringLiteral("just words"));
    } else {
        clipboard->clear();
    }

    const ClipboardImageResult result = waitTask(clipboard_image::readClipboardImage());
    // The desktop path never asks for a tool, whatever the clipboard holds.
    QVERIFY(!result.needsTool);
    QCOMPARE(result.bytes.has_value(), image);
    if (!image)
        return;
    QVERIFY(isPng(*result.bytes));
    // Only PNG data put on the clipboard must come back byte for byte. A QImage only needs to
    // decode to the same pixels.
    if (holds == QLatin1String("png"))
        QCOMPARE(*result.bytes, png);
    QImage read;
    QVERIFY(read.loadFromData(*result.bytes, "PNG"));
    // The conversion is needed because the decoded image need not be in ARGB32.
    QCOMPARE(read.convertToFormat(QImage::Format_ARGB32), sample());
}

void TestClipboardImage::probes_data()
{
    QTest::addColumn<QStringList>("scripts"); // one probe each; "missing" is a program that is not there
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("needsTool");

    const QString writes = QStringLiteral("cp \"$2\" \"$1\"");
    QTest::newRow("the probe saves the image") << QStringList{writes} << true << false;
    QTest::newRow("the path also comes through the environment")
        << QStringList{QStringLiteral("cp \"$2\" \"$BRINDLET_PASTE_OUT\"")} << true << false;
    // Exit 1 stands for an empty clipboard. A saved file with exit 1, or exit 0 with no file, also
    // gives no image.
    QTest::newRow("empty clipboard: exit 1") << QStringList{QStringLiteral("exit 1")} << false << false;
    QTest::newRow("saved, but exit 1") << QStringList{writes + QStringLiteral("; exit 1")} << false << false;
    QTest::newRow("exit 0 without a file") << QStringList{QStringLiteral("exit 0")} << false << false;
    QTest::newRow("a file of only the signature")
        << QStringList{QStringLiteral("printf '\\211PNG\\r\\n\\032\\n' > \"$1\"")} << false << false;
    QTest::newRow("not a PNG") << QStringList{QStringLiteral("echo GIF89a-not-png > \"$1\"")} << false << false;
    // needsTool is set only when no probe could run at all, or there were no probes. A missing
    // tool followed by one that ran and found nothing does not set it.
    QTest::newRow("no tool at all") << QStringList{QStringLiteral("missing")} << false << true;
    QTest::newRow("no probes") << QStringList{} << false << true;
    QTest::newRow("a missing tool, then one that works")
        << QStringList{QStringLiteral("missing"), writes} << true << false;
    QTest::newRow("a failing probe, then one that works")
        << QStringList{QStringLiteral("exit 1"), writes} << true << false;
    QTest::newRow("a missing tool and an empty clipboard")
        << QStringList{QStringLiteral("missing"), QStringLiteral("exit 1")} << false << false;
}

void TestClipboardImage::probes()
{
    QFETCH(QStringList, scripts);
    QFETCH(bool, image);
    QFETCH(bool, needsTool);
    QList<ClipboardImageProbe> probes;
    for (const QString &script : scripts)
        probes << (script == QLatin1String("missing")
                       ? ClipboardImageProbe{QStringLiteral("brindlet-no-such-tool"), {QStringLiteral("{OUT}")}}
                       : shell(script));
    // 10000 is the time limit argument, the same one probeOverItsTimeLimit sets to 300.
    const ClipboardImageResult result = waitTask(clipboard_image::runProbes(probes, 10000));
    QCOMPARE(result.needsTool, needsTool);
    QCOMPARE(result.bytes.has_value(), image);
    if (image) {
        QFile file(m_png);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The bytes must equal the sample PNG file exactly, not merely decode to it.
        QCOMPARE(*result.bytes, file.readAll());
    }
}

void TestClipboardImage::probeOverItsTimeLimit()
{
    QElapsedTimer clock;
    clock.start();
    const ClipboardImageResult result = waitTask(
        clipboard_image::runProbes({shell(QStringLiteral("cp \"$2\" \"$1\"; sleep 20"))}, 300));
    QVERIFY(!result.bytes);
    QVERIFY(!result.needsTool);
    QVERIFY(clock.elapsed() < 10000);
}

QTEST_MAIN(TestClipboardImage)
#include "tst_clipboard_image.moc"
