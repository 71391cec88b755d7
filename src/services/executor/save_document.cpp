#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/transport.h"
#include "platform/confined_fs.h"
#include "services/executor/executor.h"
#include "services/executor/workspace_path.h"

#include <QFileInfo>

namespace {

// The body replaces any old file whole; the missing folders above it are made first. The path is
// located again here, and written through the folders opened on the way.
qint64 writeDocument(const QString &root, const QString &path, const QByteArray &body)
{
    workspace_path::Place place = workspace_path::locate(root, path);
    const QString target = place.path();
    if (place.isFolder())
        throw std::runtime_error(std::make_error_code(std::errc::is_a_directory).message());
    try {
        place = workspace_path::withParents(std::move(place));
    } catch (const std::exception &) {
        throw std::runtime_error(("cannot create the folder of " + target).toStdString());
    }
    if (const std::error_code error = platform::confined::replaceFile(place.folder, place.name(), body))
        throw std::runtime_error(error.message());
    return body.size();
}

} // namespace

QCoro::Task<ToolExecResult> LocalToolExecutor::saveDocument(Json args)
{
    const QString url = executor::textArg(args, "url", QString());
    const QString path = executor::textArg(args, "path", QString());
    if (url.isEmpty() || path.isEmpty())
        co_return executor::failure(QStringLiteral("save_document requires \"url\" and \"path\""));
    if (!url.startsWith(QLatin1Char('/')))
        co_return executor::failure(
            QStringLiteral("save_document needs the /api/artifacts/\u2026 url create_document returned"));
    const QString target = resolve(path); // outside the workspace this throws its refusal

    // A server path: the token goes only to the server's own origin, and a redirect that leaves
    // it is followed without the token. A 401 ends the session.
    Transport::Request request;
    request.path = url;
    // A large document on a slow link takes what it takes; a server that stopped sending does not.
    request.options.timeoutMs = Transport::noLimit;
    request.options.idleMs = m_session ? m_session->limits().documentIdleMs : Transport::noLimit;
    request.options.redirects = Transport::Redirects::Fetch;
    const Transport transport(m_session.data());
    Transport::Answer answer;
    try {
        auto sending = transport.send(std::move(request));
        answer = co_await std::move(sending);
    } catch (...) {
        co_return executor::failure(
            QStringLiteral("could not fetch %1 from the server (%2)").arg(url, errorText(std::current_exception())));
    }
    if (answer.status == 401)
        co_return executor::failure(QStringLiteral("not authorized to fetch %1 \u2014 the session expired").arg(url));
    // Only a 2xx body is the document; a redirect that was not followed is no document either.
    if (answer.status < 200 || answer.status > 299)
        co_return executor::failure(
            QStringLiteral("server returned %1 fetching %2").arg(QString::number(answer.status), url));

    auto writing = async::runOnWorker(
        [root = m_root, path, body = answer.body] { return writeDocument(root, path, body); });
    const qint64 size = co_await std::move(writing);
    const qint64 kb = qMax<qint64>(1, (size + 1023) / 1024);
    co_return ToolExecResult{
        QStringLiteral("Saved %1 to %2 (%3 KB)").arg(QFileInfo(target).fileName(), target, QString::number(kb)), true};
}
