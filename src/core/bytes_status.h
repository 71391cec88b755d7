#pragma once

#include <QByteArray>

#include <optional>

namespace api {

// What a raw download gave: the bytes, or none, and the answer's status (0 when none came).
struct BytesStatus {
    std::optional<QByteArray> bytes;
    int status = 0;
};

} // namespace api
