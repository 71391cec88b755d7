#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/transport.h"
#include "platform/confined_fs.h"
#include "services/executor/executor.h"
#include "services/executor/workspace_path.h"

#include <QFileInfo>

#include <exception>
#include <memory>

namespace {

// The temporary file beside the target that the body is written to; the missing folders above it
// are made first. The path is located again here, and written through the folders opened on the way.
platform::confined::PendingFile startDocument(const QString &root, const QString &path)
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
    std::error_code error;
    std::optional<platform::confined::PendingFile> file = platform::confined::beginReplace(place.folder, place.name(),
                                                                                           error);
    if (!file)
        throw std::runtime_error(error.message());
    return *file;
}

void check(std::error_code error)
{
    if (error)
        throw std::runtime_error(error.message());
}

// Takes a 2xx body as it arrives, straight into the temporary file, off the UI thread; the old file
// stays as it is until commit() renames the complete one over it. Whatever is not committed is
// removed with the last copy of the file, whether the download failed, the disk did, or the call
// went away halfway.
class DocumentSink final : public Transport::BodySink {
public:
    DocumentSink(QString root, QString path) : m_root(std::move(root)), m_path(std::move(path)) {}
    // Removes an uncommitted file at once, unless a worker still writes to it: the worker's copy
    // removes it then.
    ~DocumentSink() override
    {
        if (!m_busy)
            m_file.discard();
    }

    QCoro::Task<bool> begin(int status) override
    {
        // Only a 2xx body is the document; a redirect that was not followed is no document either.
        if (status < 200 || status > 299)
            co_return false;
        try {
            auto starting = async::runOnWorker([root = m_root, path = m_path] { return startDocument(root, path); });
            m_busy = true;
            m_file = co_await std::move(starting);
            m_busy = false;
        } catch (...) {
            m_busy = false;
            m_failure = std::current_exception();
            throw;
        }
        co_return true;
    }

    QCoro::Task<> write(QByteArray piece) override
    {
        try {
            auto writing = async::runOnWorker([file = m_file, piece = std::move(piece)] { return file.append(piece); });
            m_busy = true;
            const std::error_code error = co_await std::move(writing);
            m_busy = false;
            check(error);
        } catch (...) {
            m_busy = false;
            m_failure = std::current_exception();
            throw;
        }
    }

    // Renames the complete file into place; its size.
    QCoro::Task<qint64> commit()
    {
        auto placing = async::runOnWorker([file = m_file] { return file.commit(); });
        m_busy = true;
        const std::error_code error = co_await std::move(placing);
        m_busy = false;
        check(error);
        co_return m_file.size();
    }

    // Its own failure (the folder, the disk), told apart from the download's.
    std::exception_ptr failure() const { return m_failure; }
    bool started() const { return m_file.isOpen(); }

private:
    QString m_root;
    QString m_path;
    platform::confined::PendingFile m_file;
    std::exception_ptr m_failure;
    bool m_busy = false; // a worker is using the file
};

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
    // The body goes to a file as it comes, never whole into memory.
    const auto sink = std::make_shared<DocumentSink>(m_root, path);
    request.options.sink = sink;
    const Transport transport(m_session.data());
    Transport::Answer answer;
    try {
        auto sending = transport.send(std::move(request));
        answer = co_await std::move(sending);
    } catch (...) {
        if (const std::exception_ptr own = sink->failure())
            std::rethrow_exception(own);
        co_return executor::failure(
            QStringLiteral("could not fetch %1 from the server (%2)").arg(url, errorText(std::current_exception())));
    }
    if (answer.status == 401)
        co_return executor::failure(QStringLiteral("not authorized to fetch %1 \u2014 the session expired").arg(url));
    if (answer.status < 200 || answer.status > 299)
        co_return executor::failure(
            QStringLiteral("server returned %1 fetching %2").arg(QString::number(answer.status), url));
    if (!answer.streamed) {
        // The transport held it after all: it goes the same way.
        if (!sink->started()) {
            auto starting = sink->begin(answer.status);
            co_await std::move(starting);
        }
        auto writing = sink->write(std::move(answer.body));
        co_await std::move(writing);
    }
    auto placing = sink->commit();
    const qint64 size = co_await std::move(placing);
    const qint64 kb = qMax<qint64>(1, (size + 1023) / 1024);
    co_return ToolExecResult{
        QStringLiteral("Saved %1 to %2 (%3 KB)").arg(QFileInfo(target).fileName(), target, QString::number(kb)), true};
}
