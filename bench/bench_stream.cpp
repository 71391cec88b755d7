// Throughput of the agent-loop stream: frames over loopback through LoopRun next to parsing the
// same JSON payloads alone, and the cost of a large answer delivered in tiny chunks (which must stay
// linear in its size).

#include "core/api.h"
#include "core/api_session.h"
#include "core/stream.h"

#include "fake_server.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

namespace {

constexpr int frameCount = 100000;

QByteArray payloadOf(int i)
{
    return R"({"text":"token )" + QByteArray::number(i) + R"( of the answer ","index":)" + QByteArray::number(i)
           + R"(,"meta":{"phase":"answer","ok":true}})";
}

QByteArray frameOf(int i)
{
    return "event: token\ndata: " + payloadOf(i) + "\n\n";
}

QByteArray bigAnswer(qsizetype bytes)
{
    QByteArray text(bytes, 'x');
    for (qsizetype i = 79; i < bytes; i += 80)
        text[i] = ' ';
    return "event: final\ndata: {\"answer\":\"" + text + "\"}\n\n";
}

AgentLoopRequest request()
{
    AgentLoopRequest r;
    r.message = QStringLiteral("bench");
    r.clientTurnId = QStringLiteral("ct-bench");
    return r;
}

void report(const char *what, double count, const char *unit, qint64 ns)
{
    const double seconds = double(ns) / 1e9;
    qInfo("%-52s %10.0f %s/s  (%.3f s)", what, count / seconds, unit, seconds);
}

} // namespace

class BenchStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void parseJsonAlone();
    void decodeFramesAlone();
    void framesThroughLoopRun();
    void decoderOneByteChunks_data();
    void decoderOneByteChunks();
    void bigAnswerOverLoopback_data();
    void bigAnswerOverLoopback();

private:
    FakeServer m_server;
    ApiSession m_session;
};

void BenchStream::initTestCase()
{
    QVERIFY(m_server.start());
    m_session.setAddress(m_server.baseUrl());
    m_session.setToken(QStringLiteral("bench"));
}

void BenchStream::parseJsonAlone()
{
    QList<QByteArray> payloads;
    for (int i = 0; i < frameCount; ++i)
        payloads << payloadOf(i);
    qsizetype keys = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &p : payloads)
        keys += qsizetype(Json::parse(p.constBegin(), p.constEnd()).size());
    report("JSON payloads parsed alone", frameCount, "frames", clock.nsecsElapsed());
    QCOMPARE(keys, qsizetype(frameCount) * 3);
}

void BenchStream::decodeFramesAlone()
{
    // The decoder and the event building of LoopRun without the network, in 16 KiB chunks.
    QByteArray all;
    for (int i = 0; i < frameCount; ++i)
        all += frameOf(i);
    int events = 0;
    QElapsedTimer clock;
    clock.start();
    stream::FrameDecoder decoder;
    for (qsizetype at = 0; at < all.size(); at += 16384) {
        const QByteArrayView chunk = QByteArrayView(all).sliced(at, std::min<qsizetype>(16384, all.size() - at));
        for (const stream::Frame &frame : decoder.feed(chunk)) {
            const LoopEvent e = models::loopEventFrom(frame.event,
                                                      Json::parse(frame.data.constBegin(), frame.data.constEnd()));
            events += e.kind == LoopKind::token;
        }
    }
    decoder.finish();
    report("frames decoded and parsed, no network", frameCount, "frames", clock.nsecsElapsed());
    QCOMPARE(events, frameCount);
}

void BenchStream::framesThroughLoopRun()
{
    // Written in batches as a server would flush them; timed from the first byte to the outcome.
    QList<QByteArray> chunks;
    QByteArray chunk;
    for (int i = 0; i < frameCount; ++i) {
        chunk += frameOf(i);
        if (chunk.size() >= 8192) {
            chunks << std::exchange(chunk, {});
        }
    }
    chunk += "event: final\ndata: {\"answer\":\"done\"}\n\n";
    chunks << chunk;

    FakeStream *stream = m_server.enqueueStream("POST", "/agent/loop/stream");
    LoopRun run(&m_session, request());
    int events = 0;
    connect(&run, &LoopRun::events, this, [&events](const LoopEvent &) { ++events; });
    QVERIFY(QTest::qWaitFor([&] { return stream->isStarted(); }));
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &c : chunks)
        stream->write(c);
    stream->finish();
    const std::optional<FinalPayload> final = QCoro::waitFor(run.done().wait());
    QVERIFY(final);
    report("frames over loopback through LoopRun", frameCount, "frames", clock.nsecsElapsed());
    QCOMPARE(events, frameCount + 1);
}

void BenchStream::decoderOneByteChunks_data()
{
    QTest::addColumn<int>("megabytes");
    for (int mb : {1, 2, 5, 10})
        QTest::addRow("%d MB", mb) << mb;
}

void BenchStream::decoderOneByteChunks()
{
    // Time per byte must not grow with the size: a growing pending frame is never re-scanned.
    QFETCH(int, megabytes);
    const QByteArray answer = bigAnswer(qsizetype(megabytes) * 1000 * 1000);
    int frames = 0;
    QElapsedTimer clock;
    clock.start();
    stream::FrameDecoder decoder;
    for (qsizetype i = 0; i < answer.size(); ++i)
        frames += int(decoder.feed(QByteArrayView(answer).sliced(i, 1)).size());
    decoder.finish();
    const qint64 ns = clock.nsecsElapsed();
    qInfo("decoder, %2d MB answer in 1-byte chunks: %.3f s, %.1f ns per byte", megabytes, double(ns) / 1e9,
          double(ns) / double(answer.size()));
    QCOMPARE(frames, 1);
}

void BenchStream::bigAnswerOverLoopback_data()
{
    QTest::addColumn<int>("megabytes");
    for (int mb : {1, 2, 10})
        QTest::addRow("%d MB", mb) << mb;
}

void BenchStream::bigAnswerOverLoopback()
{
    // The server writes the answer in 256-byte pieces (each write is flushed, so one byte per
    // write measures only the server's system calls, and the client's reply buffers whatever has
    // arrived anyway: the 1-byte case is the decoder's above). The same answer read by a bare reply
    // that only collects the bytes gives the cost of the transport; the rest is LoopRun's.
    QFETCH(int, megabytes);
    const QByteArray answer = bigAnswer(qsizetype(megabytes) * 1000 * 1000);
    auto serve = [&](FakeStream *stream) {
        for (qsizetype i = 0; i < answer.size(); i += 256) {
            stream->write(answer.mid(i, 256));
            if ((i / 256) % 64 == 0)
                QCoreApplication::processEvents();
        }
        stream->finish();
    };

    qint64 bareNs = 0;
    qint64 reads = 0;
    {
        FakeStream *stream = m_server.enqueueStream("POST", "/agent/loop/stream", 200, {}, FakeStream::CloseDelimited);
        QNetworkAccessManager net;
        QNetworkReply *reply = net.post(QNetworkRequest(QUrl(m_session.base() + QStringLiteral("/agent/loop/stream"))),
                                        "{}");
        qint64 received = 0;
        connect(reply, &QIODevice::readyRead, this, [&] {
            received += reply->readAll().size();
            ++reads;
        });
        QVERIFY(QTest::qWaitFor([&] { return stream->isStarted(); }));
        QElapsedTimer clock;
        clock.start();
        serve(stream);
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 600000));
        bareNs = clock.nsecsElapsed();
        QCOMPARE(received, answer.size());
        delete reply;
    }

    FakeStream *stream = m_server.enqueueStream("POST", "/agent/loop/stream", 200, {}, FakeStream::CloseDelimited);
    LoopRun run(&m_session, request());
    QVERIFY(QTest::qWaitFor([&] { return stream->isStarted(); }));
    QElapsedTimer clock;
    clock.start();
    serve(stream);
    const std::optional<FinalPayload> final = QCoro::waitFor(run.done().wait());
    const qint64 runNs = clock.nsecsElapsed();
    QVERIFY(final);
    QCOMPARE(final->answer.size(), qsizetype(megabytes) * 1000 * 1000);
    qInfo("%2d MB answer in 256-byte writes: bare reply %.2f s (%lld reads, %.1f bytes each), through LoopRun %.2f s,"
          " %.0f ns per byte",
          megabytes, double(bareNs) / 1e9, reads, double(answer.size()) / double(std::max<qint64>(reads, 1)),
          double(runNs) / 1e9, double(runNs) / double(answer.size()));
}

QTEST_GUILESS_MAIN(BenchStream)
#include "bench_stream.moc"
