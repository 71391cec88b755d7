/*
 * Tests a decoder that turns a byte stream of "event:" and "data:" lines into frames, each ended
 * by a blank line. stream::parseFrame is checked on the text of single frames. FrameDecoder is fed
 * a fixed sample cut at every position, at every pair of positions in its first 80 bytes, and byte
 * by byte, and each way must give the same frames. Other cases cover invalid or cut-off UTF-8, a
 * per-frame size limit, and the bytes kept pending between feeds; after an error, feed yields
 * nothing. decodeInChunks is the common driver: it feeds every chunk, calls finish, then reads
 * error.
 */
#include "core/stream.h"

#include <QTest>

using stream::Frame;
using stream::FrameDecoder;

namespace QTest {
// Lets QCOMPARE print a Frame on failure as its event and decoded text; QTest takes the qstrdup'd
// buffer and frees it.
template<>
char *toString(const Frame &frame)
{
    return qstrdup(QStringLiteral("Frame(%1, %2)").arg(frame.event, frame.text()).toUtf8().constData());
}
} // namespace QTest

namespace {

// Frame keeps its data as bytes, so the expected text is encoded to UTF-8 to compare equal with
// decoded frames.
Frame frame(const QString &event, const QString &data)
{
    return Frame{event, data.toUtf8()};
}

// A stream with multi-byte characters of every length, frames of several lines, a comment, a
// ping and a frame without data.
const QByteArray sample = QByteArray("event: say\ndata: {\"text\":\"caf\xC3\xA9\"}\n\n"
                                     ": a comment\n\n"
                                     "event: ping\ndata: 1\n\n"
                                     "data: \xE2\x82\xAC and \xF0\x9F\x98\x80\ndata:  two\n\n"
                                     "id: 7\nretry: 10\n\n"
                                     "event: token\r\ndata: \xE4\xB8\xAD\xE6\x96\x87\r\n\n"
                                     "event:final\ndata:{\"answer\":\"ok\"}\n\n"
                                     "data: lost without separator");

// These are the frames the sample must give, in order. The comment frame, the id/retry frame and
// the unterminated last frame give none. A frame with no event line is named "message". Data lines
// join with "\n" and lose only the first blank after the colon, so "data:  two" keeps " two". The
// "\r" before "\r\n\n" stays in the data.
const QList<Frame> sampleFrames = {
    frame(QStringLiteral("say"), QStringLiteral("{\"text\":\"caf\u00E9\"}")),
    frame(QStringLiteral("ping"), QStringLiteral("1")),
    frame(QStringLiteral("message"), QStringLiteral("\u20AC and \U0001F600\n two")),
    frame(QStringLiteral("token"), QStringLiteral("\u4E2D\u6587\r")),
    frame(QStringLiteral("final"), QStringLiteral("{\"answer\":\"ok\"}")),
};

// Holds the frames of a whole run and the error left after finish(), which is empty when the
// stream decoded cleanly.
struct Result {
    QList<Frame> frames;
    std::optional<QString> error;
};

// Feeds the chunks in order to one decoder, then calls finish() so that bytes still waiting are
// judged. The result holds only the frames returned by feed().
Result decodeInChunks(const QList<QByteArray> &chunks)
{
    FrameDecoder decoder;
    Result result;
    for (const QByteArray &chunk : chunks)
        result.frames += decoder.feed(chunk);
    decoder.finish();
    result.error = decoder.error();
    return result;
}

// Cuts bytes at ascending offsets into one more chunk than there are cuts. A cut at 0, at the end,
// or equal to the previous cut gives an empty chunk, so empty feeds are exercised too. Example:
// "abcd" with {1, 3} gives "a", "bc", "d".
QList<QByteArray> splitAt(const QByteArray &bytes, std::initializer_list<qsizetype> cuts)
{
    QList<QByteArray> chunks;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        chunks << bytes.mid(from, cut - from);
        from = cut;
    }
    chunks << bytes.mid(from);
    return chunks;
}

// Makes one chunk per byte, so every multi-byte character and every separator is split across
// feeds.
QList<QByteArray> bytewise(const QByteArray &bytes)
{
    QList<QByteArray> chunks;
    for (char c : bytes)
        chunks << QByteArray(1, c);
    return chunks;
}

} // namespace

class TestStreamDecoder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parseFrame_data();
    void parseFrame();
    void wholeSample();
    void everySplitGivesSameFrames();
    void everyPairOfSplits();
    void oneByteChunks();
    void separatorRuns();
    void invalidUtf8_data();
    void invalidUtf8();
    void framesBeforeBadByteSurviveAnySplit();
    void cutOffAtEnd();
    void byteOrderMarkIsText();
    void pendingDoesNotKeepConsumedText();
    void sizeLimit_data();
    void sizeLimit();
};

// Each row is one frame's text without its blank-line separator. "yields" says whether parseFrame
// returns a frame, and event and data are checked only when it does.
void TestStreamDecoder::parseFrame_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("yields");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("data");
    QTest::newRow("named") << "event: say\ndata: {\"a\":1}" << true << "say"
                           << "{\"a\":1}";
    QTest::newRow("unnamed") << "data: plain words" << true << "message"
                             << "plain words";
    QTest::newRow("two blanks keep one") << "data:  x" << true << "message"
                                         << " x";
    QTest::newRow("no blank") << "data:x" << true << "message"
                              << "x";
    QTest::newRow("two data lines") << "data: a\ndata: b" << true << "message"
                                    << "a\nb";
    QTest::newRow("empty data line") << "data:" << true << "message"
                                     << "";
    QTest::newRow("empty data lines joined") << "data:\ndata:" << true << "message"
                                             << "\n";
    // Only the last event line counts, even when it comes after the data.
    QTest::newRow("later event replaces") << "event: a\ndata: 1\nevent: b" << true << "b"
                                          << "1";
    // The event name is trimmed of blanks, tabs and "\r", while data keeps a trailing "\r", as the
    // next two rows show.
    QTest::newRow("event trimmed") << "event:  final \t\ndata: 1" << true << "final"
                                   << "1";
    QTest::newRow("carriage return kept in data") << "data: x\r" << true << "message"
                                                  << "x\r";
    QTest::newRow("carriage return trimmed from name") << "event: say\r\ndata: x" << true << "say"
                                                       << "x";
    QTest::newRow("empty event name") << "event:\ndata: x" << true << ""
                                      << "x";
    QTest::newRow("other fields ignored") << "id: 3\nretry: 1\n: note\ndata: x" << true << "message"
                                          << "x";
    QTest::newRow("field names are case-sensitive") << "DATA: x\nEvent: y\ndata: z" << true << "message"
                                                    << "z";
    // A frame needs a data line. A line that does not start with a field name and colon gives
    // none, and neither does an event line alone.
    QTest::newRow("leading blank is not a field") << " data: x" << false << ""
                                                  << "";
    QTest::newRow("data without colon") << "data" << false << ""
                                        << "";
    QTest::newRow("event only") << "event: say" << false << ""
                                << "";
    QTest::newRow("comment only") << ": keep-alive" << false << ""
                                  << "";
    QTest::newRow("empty") << "" << false << ""
                           << "";
}

void TestStreamDecoder::parseFrame()
{
    QFETCH(QString, text);
    QFETCH(bool, yields);
    QFETCH(QString, event);
    QFETCH(QString, data);
    const std::optional<Frame> parsed = stream::parseFrame(text.toUtf8());
    QCOMPARE(parsed.has_value(), yields);
    if (yields)
        QCOMPARE(*parsed, frame(event, data));
}

void TestStreamDecoder::wholeSample()
{
    // With the whole sample in one chunk, the trailing frame without a separator is dropped at
    // finish without raising an error.
    const Result r = decodeInChunks({sample});
    QCOMPARE(r.error, std::nullopt);
    QCOMPARE(r.frames, sampleFrames);
}

void TestStreamDecoder::everySplitGivesSameFrames()
{
    // Tries every single cut from 0 to the size, both ends included, so each byte boundary is
    // tested: inside a character, inside a separator, and inside the unterminated tail.
    for (qsizetype cut = 0; cut <= sample.size(); ++cut) {
        const Result r = decodeInChunks(splitAt(sample, {cut}));
        QVERIFY2(!r.error, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(r.error.value_or(QString()))));
        QVERIFY2(r.frames == sampleFrames, qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
}

void TestStreamDecoder::everyPairOfSplits()
{
    // Two cuts cover a character split over three chunks and a separator split around a chunk.
    const QByteArray head = sample.first(80);
    // The expected frames come from the whole head rather than sampleFrames, since the head ends
    // wherever byte 80 falls. The nested loops then run 81 + 80 + … + 1 = 3321 splits.
    QList<Frame> expected = decodeInChunks({head}).frames;
    for (qsizetype a = 0; a <= head.size(); ++a) {
        for (qsizetype b = a; b <= head.size(); ++b) {
            const Result r = decodeInChunks(splitAt(head, {a, b}));
            QVERIFY2(!r.error && r.frames == expected, qPrintable(QStringLiteral("cuts %1, %2").arg(a).arg(b)));
        }
    }
}

void TestStreamDecoder::oneByteChunks()
{
    const Result r = decodeInChunks(bytewise(sample));
    QCOMPARE(r.error, std::nullopt);
    QCOMPARE(r.frames, sampleFrames);
}

void TestStreamDecoder::separatorRuns()
{
    // "\n\n\n" ends a frame and starts the next with an empty line; four end it and an empty one.
    const QByteArray text = "data: a\n\n\ndata: b\n\n\n\ndata: c\n\n";
    const QList<Frame> expected = {frame("message", "a"), frame("message", "b"), frame("message", "c")};
    QCOMPARE(decodeInChunks({text}).frames, expected);
    QCOMPARE(decodeInChunks(bytewise(text)).frames, expected);
}

void TestStreamDecoder::invalidUtf8_data()
{
    // Each row is a byte sequence that is invalid UTF-8 in the way its name says; the test places
    // it inside a frame's data.
    QTest::addColumn<QByteArray>("bad");
    QTest::newRow("lone continuation") << QByteArray("\x80");
    QTest::newRow("overlong two bytes") << QByteArray("\xC0\xAF");
    QTest::newRow("C1 lead") << QByteArray("\xC1\xBF");
    QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80");
    QTest::newRow("overlong four bytes") << QByteArray("\xF0\x8F\xBF\xBF");
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80");
    QTest::newRow("F5 lead") << QByteArray("\xF5\x80\x80\x80");
    QTest::newRow("FF") << QByteArray("\xFF");
    QTest::newRow("cut by ASCII") << QByteArray("\xE2\x82"
                                                "a");
    QTest::newRow("cut by new lead") << QByteArray("\xC3\xC3\xA9");
}

void TestStreamDecoder::invalidUtf8()
{
    QFETCH(QByteArray, bad);
    // The bad bytes start at offset 17, because "data: ok\n\n" is 10 bytes and "data: x" is 7
    // more. The error must name that offset even when the sequence is found bad only at a later
    // byte, as in "cut by ASCII".
    const QByteArray text = "data: ok\n\ndata: x" + bad + "y\n\ndata: after\n\n";
    for (const QList<QByteArray> &chunks : {QList<QByteArray>{text}, bytewise(text)}) {
        const Result r = decodeInChunks(chunks);
        QVERIFY(r.error);
        QVERIFY2(r.error->startsWith(QLatin1String("FormatException: ")), qPrintable(*r.error));
        QVERIFY2(r.error->contains(QLatin1String("(at offset 17)")), qPrintable(*r.error));
        // The frame completed before the bad bytes still arrives; the bad frame and every later
        // one are dropped.
        QCOMPARE(r.frames, QList<Frame>{frame("message", "ok")});
    }
}

void TestStreamDecoder::framesBeforeBadByteSurviveAnySplit()
{
    // There is no finish() here: feed() alone must raise the error wherever the cut falls, and the
    // first frame must already have been returned by then.
    const QByteArray text = "event: say\ndata: \xC3\xA9\n\ndata: \xC3\xA9\xFF\n\ndata: never\n\n";
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        FrameDecoder decoder;
        QList<Frame> frames;
        for (const QByteArray &chunk : splitAt(text, {cut}))
            frames += decoder.feed(chunk);
        QVERIFY2(decoder.error(), qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QCOMPARE(frames, QList<Frame>{frame("say", QStringLiteral("\u00E9"))});
        // Once in error the decoder stays there, and a new complete frame gives nothing.
        QVERIFY(decoder.feed("data: more\n\n").isEmpty());
    }
}

void TestStreamDecoder::cutOffAtEnd()
{
    // A character missing its last byte is an error only at finish(), because until then the next
    // feed could still complete it.
    FrameDecoder cut;
    QCOMPARE(cut.feed("data: a\n\n\xF0\x9F\x98"), QList<Frame>{frame("message", "a")});
    QVERIFY(!cut.error());
    cut.finish();
    QVERIFY(cut.error());
    QVERIFY2(cut.error()->contains(QLatin1String("Unfinished")), qPrintable(*cut.error()));

    // Completing the character in a later feed leaves no error, even though those bytes never
    // reach a separator.
    FrameDecoder whole;
    whole.feed("data: a\n\n\xF0\x9F\x98");
    whole.feed("\x80");
    whole.finish();
    QVERIFY(!whole.error());
}

void TestStreamDecoder::byteOrderMarkIsText()
{
    // A mark at the start is a character of the text, so the first line is no field; a mark after
    // a chunk boundary is the same character.
    QCOMPARE(decodeInChunks({"\xEF\xBB\xBF"
                             "data: a\n\ndata: b\n\n"})
                 .frames,
             QList<Frame>{frame("message", "b")});
    // A mark arriving mid-frame is kept in the data as an ordinary character.
    const QList<Frame> mid = decodeInChunks({"data: a", "\xEF\xBB\xBF\n\n"}).frames;
    QCOMPARE(mid, QList<Frame>{frame("message", QStringLiteral("a\uFEFF"))});
    QCOMPARE(mid.at(0).text(), QStringLiteral("a\uFEFF"));
    // text() decodes the bytes as given and keeps a leading mark.
    QCOMPARE((Frame{"message", "\xEF\xBB\xBF"
                               "x"})
                 .text(),
             QStringLiteral("\uFEFFx"));
}

void TestStreamDecoder::pendingDoesNotKeepConsumedText()
{
    FrameDecoder decoder;
    // A thousand complete frames, each returned from its own feed, must leave nothing pending, so
    // consumed bytes are dropped rather than piled up.
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(decoder.feed("data: 0123456789\n\n").size(), 1);
    QCOMPARE(decoder.pendingLength(), 0);
    // "data: tail" is 10 bytes with no separator yet, so all 10 stay pending.
    decoder.feed("data: tail");
    QCOMPARE(decoder.pendingLength(), 10);
}

void TestStreamDecoder::sizeLimit_data()
{
    // With a limit of 16 bytes a frame; "-1" for no error.
    QTest::addColumn<QByteArray>("text");
    // errorAt is the stream offset where the frame that broke the limit starts.
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<int>("errorAt");
    // "data: 0123456789" is 6 + 10 = 16 bytes, exactly the limit, so both frames pass.
    QTest::newRow("at the limit") << QByteArray("data: 0123456789\n\ndata: 0123456789\n\n")
                                  << QStringList{"0123456789", "0123456789"} << -1;
    // The second frame is 17 bytes and starts after the 10 bytes of "data: ok\n\n", hence offset
    // 10; the frame after it is lost.
    QTest::newRow("one over") << QByteArray("data: ok\n\ndata: 01234567890\n\ndata: after\n\n") << QStringList{"ok"}
                              << 10;
    // Bytes that never reach a separator count too, before the answer ends.
    QTest::newRow("pending over") << QByteArray("data: ok\n\ndata: 01234567890") << QStringList{"ok"} << 10;
    // Sixteen bytes followed by a single newline, with no second newline, still give no error.
    QTest::newRow("pending at the limit") << QByteArray("data: ok\n\ndata: 0123456789\n") << QStringList{"ok"} << -1;
    // "data: a\ndata: b\ndata: c" is 23 bytes even though each line is short. The limit applies to
    // the whole frame, so the error is at offset 0 and no frame is given.
    QTest::newRow("many lines") << QByteArray("data: a\ndata: b\ndata: c\n\n") << QStringList{} << 0;
}

void TestStreamDecoder::sizeLimit()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, frames);
    QFETCH(int, errorAt);
    for (const QList<QByteArray> &chunks : {QList<QByteArray>{text}, bytewise(text)}) {
        // The constructor argument sets a limit of 16 bytes per frame.
        FrameDecoder decoder(16);
        QStringList got;
        for (const QByteArray &chunk : chunks) {
            for (const Frame &f : decoder.feed(chunk))
                got << f.text();
        }
        QCOMPARE(got, frames);
        if (errorAt < 0) {
            QCOMPARE(decoder.error(), std::nullopt);
            continue;
        }
        QVERIFY(decoder.error());
        QCOMPARE(*decoder.error(),
                 QStringLiteral("FormatException: Stream frame larger than 16 bytes (at offset %1)").arg(errorAt));
        // After the limit error, further frames yield nothing and the pending buffer is emptied.
        QVERIFY(decoder.feed("data: x\n\n").isEmpty());
        QCOMPARE(decoder.pendingLength(), 0);
    }
}

QTEST_GUILESS_MAIN(TestStreamDecoder)
#include "tst_stream_decoder.moc"
