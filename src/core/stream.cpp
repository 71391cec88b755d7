#include "core/stream.h"

namespace {

// What QString::trimmed removes, and U+FEFF.
QStringView trimView(QStringView s)
{
    auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    while (!s.isEmpty() && blank(s.front()))
        s = s.sliced(1);
    while (!s.isEmpty() && blank(s.back()))
        s.chop(1);
    return s;
}

struct Utf8Scan {
    qsizetype complete; // bytes forming whole, valid characters from the start
    qsizetype bad;      // offset of the first malformed character, or -1
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). A character cut off by
// the end of the bytes is not an error here: the next chunk may complete it.
Utf8Scan scanUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const uchar b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int need;
        uchar lo = 0x80;
        uchar hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else {
            return {i, i};
        }
        qsizetype j = i + 1;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n)
                return {i, -1};
            const uchar c = p[j];
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF))
                return {i, i};
        }
        i = j;
    }
    return {n, -1};
}

} // namespace

namespace stream {

std::optional<Frame> parseFrame(QStringView text)
{
    QString event = QStringLiteral("message");
    QString data;
    bool hasData = false;
    for (QStringView line : text.tokenize(u'\n')) {
        if (line.startsWith(u"event:")) {
            event = trimView(line.sliced(6)).toString();
        } else if (line.startsWith(u"data:")) {
            QStringView rest = line.sliced(5);
            if (rest.startsWith(u' '))
                rest = rest.sliced(1);
            if (hasData)
                data += u'\n';
            data += rest;
            hasData = true;
        }
    }
    if (!hasData)
        return std::nullopt;
    return Frame{std::move(event), std::move(data)};
}

// Qt's decoder converts an initial byte order mark instead of dropping it, as the text has it. It
// is only ever given whole, validated characters: it reports that input was malformed but not
// where, and cannot tell a character cut off by the end of the stream.
FrameDecoder::FrameDecoder() : m_utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom) {}

QList<Frame> FrameDecoder::feed(QByteArrayView bytes)
{
    QList<Frame> frames;
    if (m_error || bytes.isEmpty())
        return frames;

    // The stream offset of input[0], for error messages.
    const qint64 base = m_offset - m_partial.size();
    m_offset += bytes.size();
    QByteArray joined;
    QByteArrayView input = bytes;
    if (!m_partial.isEmpty()) {
        joined.reserve(m_partial.size() + bytes.size());
        joined.append(m_partial).append(bytes);
        input = joined;
        m_partial.clear();
    }

    const Utf8Scan scan = scanUtf8(input);
    if (scan.complete > 0) {
        m_pending += m_utf8.decode(input.first(scan.complete));
        // Only text after the previous search can hold a new separator (one "\n" may be old).
        qsizetype start = 0;
        qsizetype from = m_scanFrom;
        for (;;) {
            const qsizetype at = m_pending.indexOf(u"\n\n", from);
            if (at < 0)
                break;
            if (std::optional<Frame> frame = parseFrame(QStringView(m_pending).sliced(start, at - start)))
                frames.push_back(std::move(*frame));
            start = at + 2;
            from = start;
        }
        if (start > 0)
            m_pending.remove(0, start);
        m_scanFrom = std::max<qsizetype>(0, m_pending.size() - 1);
    }
    if (scan.bad >= 0)
        fail(base + scan.bad, "Invalid UTF-8 byte");
    else
        m_partial = input.sliced(scan.complete).toByteArray();
    return frames;
}

void FrameDecoder::finish()
{
    if (!m_error && !m_partial.isEmpty())
        fail(m_offset - m_partial.size(), "Unfinished UTF-8 octet sequence");
    m_partial.clear();
    m_pending.clear();
    m_scanFrom = 0;
}

void FrameDecoder::fail(qint64 offset, const char *what)
{
    m_error = QStringLiteral("FormatException: %1 (at offset %2)").arg(QLatin1String(what)).arg(offset);
    m_partial.clear();
    m_pending.clear();
}

} // namespace stream
