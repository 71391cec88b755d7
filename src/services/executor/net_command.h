#pragma once

// net_command's waits and its reading of a reply. The waits are parameters so that tests can
// shorten them.

#include <QByteArray>
#include <QString>

#include <optional>

namespace net_command {

struct Timing {
    int idleMs = 12'000;      // silence after the last chunk that did not complete a document
    int deadlineMs = 120'000; // the whole reply, however busy the peer
};
Timing timing();
void setTiming(Timing timing);

// The local machine's loopback host name: the default host and the one the schema names.
inline constexpr const char *loopbackHost = "localhost";

// The bytes as UTF-8 with malformed sequences replaced; none when nothing arrived.
std::optional<QString> raw(const QByteArray &received);
// The decoded text when it is one complete JSON document; none otherwise.
std::optional<QString> completeJson(const QByteArray &received);

} // namespace net_command
