#include "services/executor/text_file.h"

#include <QIODevice>
#include <QStringDecoder>

#include <limits>
#include <stdexcept>

namespace text_file {

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

// Cuts text handed over in pieces into lines. A "\r" that ends one piece may be the first half of
// a "\r\n", so the decision waits for the next piece. Of a line that pieces carry over, only its
// first `headUnits` are held; its length is counted whole.
class LineSplitter {
public:
    LineSplitter(const LineHeadSink &onLine, qsizetype headUnits) : m_onLine(onLine), m_headUnits(headUnits) {}

    // False once the sink asked to stop.
    bool feed(QStringView piece)
    {
        qsizetype start = 0;
        if (m_afterCr && !piece.isEmpty()) {
            m_afterCr = false;
            if (piece.front() == QLatin1Char('\n'))
                start = 1;
        }
        const QChar *data = piece.data();
        const qsizetype size = piece.size();
        for (qsizetype i = start; i < size; ++i) {
            const char16_t c = data[i].unicode();
            if (c != u'\n' && c != u'\r')
                continue;
            if (!deliver(piece.sliced(start, i - start)))
                return false;
            if (c == u'\r') {
                if (i + 1 == size) {
                    m_afterCr = true;
                } else if (data[i + 1] == QLatin1Char('\n')) {
                    ++i;
                }
            }
            start = i + 1;
        }
        hold(piece.sliced(start));
        return true;
    }

    void finish()
    {
        if (m_length > 0)
            m_onLine(m_partial, m_length);
        m_partial.clear();
        m_length = 0;
    }

private:
    void hold(QStringView part)
    {
        m_length += part.size();
        const qsizetype room = m_headUnits - m_partial.size();
        if (room > 0)
            m_partial += part.first(qMin(room, part.size()));
    }

    bool deliver(QStringView tail)
    {
        if (m_length == 0)
            return m_onLine(tail.first(qMin(m_headUnits, tail.size())), tail.size());
        hold(tail);
        const bool more = m_onLine(m_partial, m_length);
        m_partial.clear();
        m_length = 0;
        return more;
    }

    const LineHeadSink &m_onLine;
    const qsizetype m_headUnits;
    QString m_partial;      // the start of a line that an earlier piece began
    qsizetype m_length = 0; // of that line so far
    bool m_afterCr = false;
};

LineHeadSink wholeLines(const LineSink &onLine)
{
    return [&onLine](QStringView line, qsizetype) { return onLine(line); };
}

// Keeps its state across pieces, so a character split between two reads comes out whole, and
// tells whether the bytes of an unfinished character are still held at the end.
class PieceDecoder : public QStringDecoder {
public:
    PieceDecoder() : QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom) {}
    bool holdsPartial() const { return state.remainingChars > 0; }
};

constexpr qint64 pieceBytes = 1 << 20;

} // namespace

QString notUtf8Text()
{
    return QStringLiteral("the file is not valid UTF-8 text");
}

QString readStrictUtf8(QIODevice &file)
{
    QByteArray bytes;
    QByteArray piece(pieceBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(piece.data(), pieceBytes);
        if (got < 0)
            fail(file.errorString());
        if (got == 0)
            break;
        bytes.append(piece.constData(), got);
    }
    // Stateless: a character cut short at the very end is an error, not silently dropped.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        fail(notUtf8Text());
    return text;
}

void writeWhole(const platform::confined::Folder &folder, const QString &name, const QString &text)
{
    if (const std::error_code error = platform::confined::replaceFile(folder, name, text.toUtf8()))
        fail(QString::fromLocal8Bit(error.message()));
}

void forEachLine(QStringView text, const LineSink &onLine)
{
    const LineHeadSink sink = wholeLines(onLine);
    LineSplitter splitter(sink, text.size());
    if (splitter.feed(text))
        splitter.finish();
}

void forEachFileLine(QIODevice &file, const LineSink &onLine)
{
    forEachFileLineHead(file, std::numeric_limits<qsizetype>::max(), wholeLines(onLine));
}

void forEachFileLineHead(QIODevice &file, qsizetype headUnits, const LineHeadSink &onLine)
{
    PieceDecoder decoder;
    LineSplitter splitter(onLine, headUnits);
    QByteArray bytes(pieceBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(bytes.data(), pieceBytes);
        if (got < 0)
            fail(file.errorString());
        if (got == 0)
            break;
        const QString piece = decoder.decode(QByteArrayView(bytes.constData(), got));
        if (decoder.hasError())
            fail(notUtf8Text());
        if (!splitter.feed(piece))
            return;
    }
    if (decoder.holdsPartial())
        fail(notUtf8Text());
    splitter.finish();
}

} // namespace text_file
