/*
 * Keeps the user's unsent attachments in one hash keyed by attachmentKey(), which is the open
 * chat's id, or "" while no chat is open. Every change reads the entry, edits it and stores it
 * back through setPending(), then emits attachmentsChanged(). Each asynchronous action fixes its
 * key before its first await. After every await it checks a QPointer and isShown(), so nothing
 * acts once the object is gone or disposed. The store's list and active-chat signals prune entries
 * of deleted chats and of a previous account, and turning image analysis off strips images
 * everywhere.
 */
#include "chat/composer_attachments.h"

#include "chat/chat_prompts.h"
#include "chat/feature_flags.h"
#include "core/api.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/text_util.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

QString baseName(const QString &path)
{
    // The later of the last backslash and the last slash wins, so "C:\a/b.png" gives "b.png". With
    // neither present, the index is -1 and mid(0) returns the whole path.
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return path.mid(slash + 1);
}

std::optional<QString> textOf(const Json &map, const char *key)
{
    // A missing member and a JSON null both give none; any other value goes through
    // json::textForm.
    const Json *value = json::member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    return json::textForm(*value);
}

} // namespace

ComposerAttachments::ComposerAttachments(ApiSession *session, ChatStore *chats, AuthStore *auth, ChatPrompts *prompts,
                                         const FeatureFlags *flags, int uploadLimitMs, ClipboardReader clipboardImage,
                                         QObject *parent)
    : QObject(parent), m_session(session), m_chats(chats), m_auth(auth), m_prompts(prompts), m_flags(flags),
      m_uploadLimitMs(uploadLimitMs), m_clipboardImage(std::move(clipboardImage))
{
    // Without flags, imageAnalysis() stays false, so images can never be picked or pasted.
    if (m_flags)
        connect(m_flags, &FeatureFlags::imageAnalysisSet, this, &ComposerAttachments::onImageAnalysis);
    if (m_chats) {
        // The account and key are recorded now so that forgetGoneAttachments() can tell an account
        // switch, and a move from "no chat" to a new chat, from a plain refresh.
        m_pendingAccount = m_chats->accountKey();
        m_lastAttachmentKey = attachmentKey();
        connect(m_chats, &ChatStore::listChanged, this, &ComposerAttachments::forgetGoneAttachments);
        connect(m_chats, &ChatStore::activeChanged, this, &ComposerAttachments::forgetGoneAttachments);
    }
}

void ComposerAttachments::open()
{
    if (!m_disposed)
        m_opened = true;
}

void ComposerAttachments::dispose()
{
    m_disposed = true;
}

void ComposerAttachments::snack(const QString &text)
{
    if (isShown())
        Q_EMIT snackRequested(Notice::of(text));
}

bool ComposerAttachments::imageAnalysis() const
{
    return m_flags && m_flags->imageAnalysis();
}

void ComposerAttachments::onImageAnalysis(bool on)
{
    // Images the server can no longer take are not kept hidden and dropped at the next send.
    bool dropped = false;
    // When analysis turns off, every chat loses its images, and an entry left with nothing is
    // erased. The snack shows only if at least one image was actually dropped. The change signal
    // is emitted in both directions.
    if (!on) {
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            dropped = dropped || !it->images.isEmpty();
            it->images.clear();
            // erase() returns the next iterator, so the loop advances by hand instead of in the
            // for header.
            it = it->isEmpty() ? m_pending.erase(it) : std::next(it);
        }
    }
    if (dropped)
        snack(L10nX::tr(QStringLiteral("images_dropped")));
    Q_EMIT attachmentsChanged();
}

QString ComposerAttachments::attachmentKey() const
{
    return m_chats ? m_chats->activeId().value_or(QString()) : QString();
}

void ComposerAttachments::setPending(const QString &key, Attachments pending)
{
    // Empty entries are removed so that holdsAttachments() is true only for a chat that really
    // holds something.
    if (pending.isEmpty())
        m_pending.remove(key);
    else
        m_pending.insert(key, std::move(pending));
}

void ComposerAttachments::setImages(const QStringList &dataUrls)
{
    const QString key = attachmentKey();
    // Only the images of the open chat's entry are replaced; its documents are kept as they were.
    Attachments pending = m_pending.value(key);
    pending.images = dataUrls;
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}

void ComposerAttachments::setDocuments(const QList<Json> &documents)
{
    const QString key = attachmentKey();
    Attachments pending = m_pending.value(key);
    pending.docs = documents;
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}

void ComposerAttachments::takeSent(const QString &key, const QStringList &images, const QList<Json> &docs)
{
    Attachments pending = m_pending.value(key);
    const Attachments before = pending;
    // removeOne takes out one copy per sent item. Anything attached while the turn was being sent
    // stays, e.g. pending [a, b, c] with [a, b] sent leaves [c].
    for (const QString &image : images)
        pending.images.removeOne(image);
    for (const Json &doc : docs)
        pending.docs.removeOne(doc);
    // Without image analysis the images were neither shown nor sent: they do not wait unseen for
    // a later turn.
    if (!imageAnalysis())
        pending.images.clear();
    // An entry emptied here is removed by setPending().
    setPending(key, pending);
    // The signal fires only when the images or documents differ from before, so a send that took
    // nothing emits nothing.
    if (pending.images != before.images || pending.docs != before.docs)
        Q_EMIT attachmentsChanged();
}

void ComposerAttachments::forgetGoneAttachments()
{
    ChatStore *chats = m_chats;
    if (!chats)
        return;
    // Another account's attachments never wait for this one.
    if (chats->accountKey() != m_pendingAccount) {
        m_pendingAccount = chats->accountKey();
        m_pending.clear();
    }
    const QString key = attachmentKey();
    // What was attached while no chat was open belongs to the chat made next.
    if (m_lastAttachmentKey.isEmpty() && !key.isEmpty() && m_pending.contains(QString()) && !m_pending.contains(key)) {
        const std::optional<Conversation> made = chats->byId(key);
        if (made && made->messages.isEmpty())
            m_pending.insert(key, m_pending.take(QString()));
    }
    m_lastAttachmentKey = key;
    // Entries whose chat id byId() no longer finds are erased. The "" entry is never pruned here.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (!it.key().isEmpty() && !chats->byId(it.key()))
            it = m_pending.erase(it);
        else
            ++it;
    }
}

QString ComposerAttachments::imageDataUrl(const QString &path, const QByteArray &bytes)
{
    const QString name = baseName(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the base name's last dot counts, so dots in folder names are ignored. A name with no
    // dot is treated as png.
    const QString extension = dot < 0 ? QStringLiteral("png") : name.mid(dot + 1).toLower();
    QString subtype = QStringLiteral("png");
    // "Photo.JPG" gives "data:image/jpeg;base64,…". Extensions other than jpg, jpeg, webp and gif,
    // bmp among them, are labelled png.
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        subtype = QStringLiteral("jpeg");
    else if (extension == QLatin1String("webp") || extension == QLatin1String("gif"))
        subtype = extension;
    return QStringLiteral("data:image/") + subtype + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
}

QCoro::Task<> ComposerAttachments::pickImages()
{
    // Picking needs image analysis on, a prompt service and a shown page; otherwise nothing
    // happens.
    if (!imageAnalysis() || !m_prompts || !isShown())
        co_return;
    const QPointer<ComposerAttachments> self(this);
    try {
        const QStringList filters{QStringLiteral("*.png"),  QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
                                  QStringLiteral("*.webp"), QStringLiteral("*.gif"), QStringLiteral("*.bmp")};
        auto asking = m_prompts->pickFiles(QString(), QStringLiteral("images"), filters);
        const QStringList paths = co_await std::move(asking);
        if (!self || paths.isEmpty())
            co_return;
        // The images belong to the chat that was open when they were picked.
        const QString key = attachmentKey();
        // Off the UI thread; the size is checked before a byte is read.
        auto reading = async::runOnWorker([paths] {
            QStringList urls;
            for (const QString &path : paths) {
                if (urls.size() >= maxImages)
                    break;
                QFile file(path);
                if (file.size() > maxImageBytes || !file.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray bytes = file.read(maxImageBytes + 1);
                if (bytes.size() > maxImageBytes)
                    continue;
                urls << imageDataUrl(path, bytes);
            }
            return urls;
        });
        const QStringList urls = co_await std::move(reading);
        if (!self || !isShown() || urls.isEmpty())
            co_return;
        // The entry is read again after the await because it may have changed meanwhile. New
        // images are added only up to maxImages in total, and the rest are dropped.
        Attachments pending = m_pending.value(key);
        for (const QString &url : urls) {
            if (pending.images.size() < maxImages)
                pending.images << url;
        }
        setPending(key, std::move(pending));
        Q_EMIT attachmentsChanged();
    } catch (...) {
    }
}

QCoro::Task<> ComposerAttachments::pasteImage()
{
    // This early count is taken from the open chat's images. The images are stored under the key
    // fixed on the next lines.
    if (!imageAnalysis() || images().size() >= maxImages || !isShown())
        co_return;
    const QPointer<ComposerAttachments> self(this);
    const QString key = attachmentKey();
    try {
        ClipboardImageResult result;
        if (m_clipboardImage) {
            auto reading = m_clipboardImage();
            result = co_await std::move(reading);
        } else {
            auto reading = clipboard_image::readClipboardImage();
            result = co_await std::move(reading);
        }
        if (!self || !isShown())
            co_return;
        // With no image on the clipboard, the user is told only when a clipboard tool is missing;
        // an empty clipboard is silent.
        if (!result.bytes) {
            if (result.needsTool)
                snack(L10nX::tr(QStringLiteral("paste_needs_clipboard_tool")));
            co_return;
        }
        if (result.bytes->size() > maxImageBytes) {
            snack(L10nX::tr(QStringLiteral("image_too_large")));
            co_return;
        }
        Attachments pending = m_pending.value(key);
        if (pending.images.size() < maxImages) {
            // Clipboard bytes are always labelled png, whatever their actual format.
            pending.images << QStringLiteral("data:image/png;base64,") + QString::fromLatin1(result.bytes->toBase64());
            setPending(key, std::move(pending));
            Q_EMIT attachmentsChanged();
        }
    } catch (...) {
    }
}

QCoro::Task<> ComposerAttachments::pickDocs()
{
    if (!m_prompts || !isShown())
        co_return;
    const QPointer<ComposerAttachments> self(this);
    QStringList paths;
    try {
        auto asking = m_prompts->pickFiles(QString(), QString(), {});
        paths = co_await std::move(asking);
    } catch (...) {
        co_return;
    }
    if (!self || !isShown() || paths.isEmpty())
        co_return;
    // Uploaded under the open chat's conversation, and attached to that chat alone.
    const QString conversationId = attachmentKey();
    // The uploading flag spans the whole batch of files, not a single upload.
    m_uploading = true;
    Q_EMIT attachmentsChanged();
    // The token is renewed once before the loop, not before each file.
    if (m_auth) {
        auto renewal = m_auth->ensureFreshToken();
        co_await std::move(renewal);
    }
    for (const QString &path : std::as_const(paths)) {
        if (!self)
            co_return;
        const QString name = baseName(path);
        // An oversize file is reported and skipped, and the remaining files still upload.
        if (QFileInfo(path).size() > maxDocumentBytes) {
            snack(L10nX::tr(QStringLiteral("file_too_large")));
            continue;
        }
        // The upload itself has no limit; a server that never answers must not leave the
        // composer uploading for good.
        Completion<std::optional<Json>> done;
        // The session, path, key and completion are passed as parameters rather than captures. A
        // coroutine frame copies its parameters, but a lambda's captures would dangle once this
        // temporary lambda is destroyed.
        async::spawn([](ApiSession *session, QString path, QString conversationId,
                        Completion<std::optional<Json>> done) -> QCoro::Task<> {
            try {
                ApiClient client(session);
                auto upload = client.uploadFile(path, conversationId);
                Json answer = co_await std::move(upload);
                done.complete(std::optional<Json>(std::move(answer)));
            } catch (...) {
                done.fail(std::current_exception());
            }
        }(m_session, path, conversationId, done));
        // The timer completes the same Completion with none after m_uploadLimitMs. An upload that
        // is overtaken by it is then reported below as failed.
        async::spawn([](int ms, Completion<std::optional<Json>> done) -> QCoro::Task<> {
            co_await async::sleepMs(ms);
            done.complete(std::nullopt);
        }(m_uploadLimitMs, done));
        try {
            auto waiting = done.wait();
            const std::optional<Json> answer = co_await std::move(waiting);
            if (!self)
                co_return;
            // None means the time limit was reached before an answer was heard.
            if (!answer) {
                snack(
                    L10nX::tr(QStringLiteral("upload_failed"), {{QStringLiteral("name"), strings::isolateLtr(name)}}));
                continue;
            }
            Attachments pending = m_pending.value(conversationId);
            // An answer is dropped without notice if the page was closed meanwhile or the chat
            // already holds maxDocuments documents.
            if (isShown() && pending.docs.size() < maxDocuments) {
                pending.docs << *answer;
                setPending(conversationId, std::move(pending));
                Q_EMIT attachmentsChanged();
            }
        } catch (const ApiException &error) {
            if (!self)
                co_return;
            // The server's message is prefixed with the file name. An empty or blank message falls
            // back to the generic failure text.
            const QString message = text::trimmed(error.message);
            snack(message.isEmpty() ? L10nX::tr(QStringLiteral("upload_failed"),
                                                {{QStringLiteral("name"), strings::isolateLtr(name)}})
                                    : name + QStringLiteral(": ") + message);
        } catch (...) {
            if (!self)
                co_return;
            snack(L10nX::tr(QStringLiteral("upload_failed"), {{QStringLiteral("name"), strings::isolateLtr(name)}}));
        }
    }
    if (!self || !isShown())
        co_return;
    m_uploading = false;
    Q_EMIT attachmentsChanged();
}

QCoro::Task<> ComposerAttachments::removeDocument(Json document)
{
    const QPointer<ComposerAttachments> self(this);
    const QString key = attachmentKey();
    // Shown when the server's error has no message, or when a non-API exception ends the removal.
    const QString fixed = QStringLiteral("That file could not be removed from the appliance.");
    try {
        ApiClient client(m_session);
        auto removal = client.deleteArtifact(textOf(document, "session_id").value_or(QString()),
                                             textOf(document, "name").value_or(QString()));
        co_await std::move(removal);
    } catch (const ApiException &error) {
        if (!self)
            co_return;
        // A 404 means the artifact is already gone on the server. It is not an error, so the
        // document still leaves the list below.
        if (error.statusCode != 404) {
            const QString message = text::trimmed(error.message);
            snack(message.isEmpty() ? fixed : message);
            co_return;
        }
    } catch (...) {
        if (self)
            snack(fixed);
        co_return;
    }
    if (!self || !isShown())
        co_return;
    Attachments pending = m_pending.value(key);
    // The document is found by whole-JSON equality in the entry of the chat that was open when
    // removal began.
    const qsizetype at = pending.docs.indexOf(document);
    // If the document was already taken by a send or removed meanwhile, nothing changes.
    if (at < 0)
        co_return;
    pending.docs.removeAt(at);
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}
