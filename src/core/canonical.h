#pragma once

#include "core/json_util.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

// Canonical JSON: the one byte-exact encoding that the server signs and hashes. Keys sorted by code
// point, no white space, pure ASCII output (everything outside 32..126 escaped), integral reals
// written as integers. Hand-written because no JSON writer's own output is canonical in this sense.
namespace canonical {

// Thrown when a value has no canonical text: "float leaf not allowed" for a real with a fraction (or
// not finite), "unsupported type <name>" for a value that is not plain JSON, "nesting deeper than
// 512 levels" past json::maxDepth.
class EncodeError : public std::runtime_error {
public:
    explicit EncodeError(const std::string &message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The UTF-8 (thus ASCII) bytes of the canonical text. Throws EncodeError.
QByteArray canonicalBytes(const Json &value);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of canonicalBytes(args). Throws EncodeError.
QString argsHash(const Json &args);

} // namespace canonical
