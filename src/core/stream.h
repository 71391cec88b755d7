#pragma once

#include "core/async.h"
#include "core/models.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringDecoder>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace stream {

// One frame of the streamed answer that carried data: its event name ("message" when it named
// none) and its data lines joined with "\n".
struct Frame {
    QString event;
    QString data;
    bool operator==(const Frame &other) const = default;
};

// Parses the text of one frame (without its separator); nullopt when it has no data line.
std::optional<Frame> parseFrame(QStringView text);

// Incremental decoder of the streamed answer: strict UTF-8, split into frames at "\n\n". Work is
// linear in the input whatever the chunking: only bytes not seen before are decoded and only new
// text is searched for a separator.
class FrameDecoder {
public:
    FrameDecoder();

    // Decodes the next bytes and returns the frames they complete, in order. Malformed UTF-8 sets
    // error(); the frames completed before the bad byte are still returned, later input is ignored.
    QList<Frame> feed(QByteArrayView bytes);
    // The end of the input. The unterminated last frame is dropped; a character cut off by the
    // end is malformed UTF-8.
    void finish();

    const std::optional<QString> &error() const { return m_error; }
    // Text received after the last separator (kept for the next chunk).
    qsizetype pendingLength() const { return m_pending.size(); }

private:
    void fail(qint64 offset, const char *what);

    QStringDecoder m_utf8;
    QByteArray m_partial; // the first bytes of a character that the next chunk completes
    QString m_pending;
    qsizetype m_scanFrom = 0;
    qint64 m_offset = 0; // bytes taken in so far, for error messages
    std::optional<QString> m_error;
};

} // namespace stream
