/*
 * Turns an artifact link into a request path on the session's server and fetches its bytes with
 * status; an unusable link answers 404 without any request.
 */
#include "chat/artifact_fetch.h"

#include "core/api.h"
#include "core/artifact_link.h"

namespace artifact_fetch {

QCoro::Task<api::BytesStatus> fetch(ApiSession *session, QString link)
{
    const std::optional<QString> path = artifact_link::artifactRequestPath(link);
    if (!path)
        co_return api::BytesStatus{std::nullopt, 404};
    auto fetch = api::fetchBytesStatus(session, *path);
    co_return co_await std::move(fetch);
}

Download downloadOn(ApiSession *session)
{
    // The lambda keeps the raw session pointer, so the session must outlive every call.
    return [session](QString link) { return fetch(session, std::move(link)); };
}

} // namespace artifact_fetch
