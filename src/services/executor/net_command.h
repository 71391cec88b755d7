#pragma once

// net_command's waits and its reading of a reply. The waits are parameters so that tests can
// shorten them.

#include <QByteArray>
#include <QString>

#include <optional>

namespace net_command {

struct Timing {
    int idleMs = 12'000;     // silence after the last chunk that did not complete a document
    int deadlineMs = 60'000; // the whole reply, however busy the peer: what came so far is answered
};
Timing timing();
void setTiming(Timing timing);

// The local machine's loopback host name: the default host and the one the schema names.
inline constexpr const char *loopbackHost = "localhost";

// The bytes as UTF-8 with malformed sequences replaced; none when nothing arrived.
std::optional<QString> raw(const QByteArray &received);
// The decoded text when it is one complete JSON document; none otherwise.
std::optional<QString> completeJson(const QByteArray &received);

// Finds, as a reply grows, where its first JSON object or list ends, by its brackets and strings
// alone, then asks the parser whether that much is valid. A peer that sends a second document
// straight after the first is answered with the first, instead of waiting out the idle limit for
// a whole that never parses. A reply that begins with anything else has no first document here.
class FirstDocument {
public:
    // Scans what was appended to `received` since the last call. Yields the first document's
    // text once it is complete and valid and the start of a second value follows it.
    std::optional<QString> feed(const QByteArray &received);

private:
    enum class State { Before, Inside, Ended, None };
    void scan(const QByteArray &received);

    State m_state = State::Before;
    qsizetype m_pos = 0;
    qsizetype m_end = 0; // one past the first document's last byte, once Ended
    int m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
};

} // namespace net_command
