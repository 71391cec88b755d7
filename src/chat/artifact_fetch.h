#pragma once

#include "core/bytes_status.h"

#include <QCoroTask>
#include <QString>

#include <functional>

class ApiSession;

// The documents that artifact links of answers name, fetched for the thread and the artifact panel.
namespace artifact_fetch {

// Fetches the bytes a link names, as a raw download gives them.
using Download = std::function<QCoro::Task<api::BytesStatus>(QString link)>;

// An artifact link's document from the configured server with the signed-in user's token,
// whatever host the link names; a link that climbs out of the artifacts gives status 404.
QCoro::Task<api::BytesStatus> fetch(ApiSession *session, QString link);

// The download of artifact links on a session.
Download downloadOn(ApiSession *session);

} // namespace artifact_fetch
