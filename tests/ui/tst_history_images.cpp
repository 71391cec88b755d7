// The reduced images stored with a message in the chat history.
#include "run_task.h"
#include "ui/chat/history_images.h"

#include <QBuffer>
#include <QImage>
#include <QTest>

namespace {

// Builds a data URL of a solid-colour image of the given size. The MIME type in the prefix is
// written separately from the encoder's format, so callers must keep the two matching, as the JPEG
// call in reduced() does.
QString dataUrl(QSize size, const char *format = "PNG", const QString &mime = QStringLiteral("image/png"))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, format);
    return QStringLiteral("data:%1;base64,").arg(mime) + QString::fromLatin1(bytes.toBase64());
}

QSize sizeOf(const QString &url)
{
    // Decodes everything after the first comma. With no comma, indexOf gives -1, the slice starts
    // at 0 and the whole string is decoded as base64.
    return QImage::fromData(QByteArray::fromBase64(url.mid(url.indexOf(QLatin1Char(',')) + 1).toLatin1())).size();
}

} // namespace

class TestHistoryImages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reduced_data();
    void reduced();
    void brokenOrBareStaysAsGiven_data();
    void brokenOrBareStaysAsGiven();
    void allOffTheUiThread();
};

void TestHistoryImages::reduced_data()
{
    QTest::addColumn<QSize>("given");
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<bool>("unchanged");
    // The rows pin a limit of 768 on the longer side with the aspect kept: 1024x600 scales by 0.75
    // to 768x450, and 600x1024 turns the other way.
    QTest::newRow("wide") << QSize(1024, 600) << QSize(768, 450) << false;
    QTest::newRow("tall") << QSize(600, 1024) << QSize(450, 768) << false;
    QTest::newRow("square") << QSize(800, 800) << QSize(768, 768) << false;
    // A longer side of exactly 768 is not re-encoded, so the JPEG URL comes back byte for byte.
    QTest::newRow("fits") << QSize(768, 500) << QSize(768, 500) << true;
    // 4000x2 scales by 768/4000 = 0.192, which gives a height of 0.384; the result keeps one pixel
    // instead of rounding to zero.
    QTest::newRow("thin strip keeps a pixel") << QSize(4000, 2) << QSize(768, 1) << false;
}

void TestHistoryImages::reduced()
{
    QFETCH(QSize, given);
    QFETCH(QSize, stored);
    QFETCH(bool, unchanged);
    // A JPEG in, as a photo is usually pasted: a reduced copy is always PNG.
    const QString url = dataUrl(given, "JPG", QStringLiteral("image/jpeg"));
    const QString out = history_images::reduced(url);
    QCOMPARE(sizeOf(out), stored);
    QCOMPARE(out == url, unchanged);
    if (!unchanged)
        QVERIFY(out.startsWith(QLatin1String("data:image/png;base64,")));
}

void TestHistoryImages::brokenOrBareStaysAsGiven_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("not base64 image") << QStringLiteral("data:image/png;base64,bm90IGFuIGltYWdl");
    QTest::newRow("empty") << QString();
    // Dropping everything up to the comma leaves bare base64 of a 10x10 image, with no data
    // prefix.
    QTest::newRow("no comma, small") << dataUrl(QSize(10, 10)).section(QLatin1Char(','), 1);
}

void TestHistoryImages::brokenOrBareStaysAsGiven()
{
    QFETCH(QString, url);
    QCOMPARE(history_images::reduced(url), url);
}

void TestHistoryImages::allOffTheUiThread()
{
    // The middle entry has no image at all. The output must keep the input's order, and one broken
    // entry must not spoil its neighbours.
    const QStringList in{dataUrl(QSize(1024, 600)), QStringLiteral("data:,broken"), dataUrl(QSize(20, 20))};
    const QStringList out = waitTask(history_images::reduceAll(in));
    QCOMPARE(out.size(), 3);
    QCOMPARE(sizeOf(out.at(0)), QSize(768, 450));
    QCOMPARE(out.at(1), in.at(1));
    QCOMPARE(out.at(2), in.at(2));
}

QTEST_MAIN(TestHistoryImages)
#include "tst_history_images.moc"
