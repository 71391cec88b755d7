// The chat page's own server state and the composer's attachments: models, resources, feature
// flags, the governance sensors, the workspace actions, images and documents.

#include "chat/page_services.h"

#include "chat/chat_prompts.h"
#include "core/api.h"
#include "core/api_session.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/model_availability.h"
#include "core/server_transcript.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/text_util.h"
#include "services/endpoint_sensor.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// Takes whichever separator comes last. With none, both searches give -1 and mid(0) returns the
// whole path; "C:\\a/b.png" gives "b.png".
QString baseName(const QString &path)
{
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return path.mid(slash + 1);
}

// A missing key and an explicit JSON null both give nullopt; any other value becomes whatever
// json::textForm makes of it.
std::optional<QString> textOf(const Json &map, const char *key)
{
    const Json *value = json::member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    return json::textForm(*value);
}

} // namespace

// Records the account and the open chat's key now, so forgetGoneAttachments can later tell an
// account switch and the step from no chat to a new one; both store signals run that cleanup.
PageServices::PageServices(PageServiceNeeds needs, QObject *parent) : QObject(parent), m_needs(std::move(needs))
{
    if (m_needs.chats) {
        m_pendingAccount = m_needs.chats->accountKey();
        m_lastAttachmentKey = attachmentKey();
        connect(m_needs.chats, &ChatStore::listChanged, this, &PageServices::forgetGoneAttachments);
        connect(m_needs.chats, &ChatStore::activeChanged, this, &PageServices::forgetGoneAttachments);
    }
}

PageServices::~PageServices()
{
    dispose();
}

// After dispose this does nothing, so a disposed object is never marked opened again.
void PageServices::open()
{
    if (!m_disposed)
        m_opened = true;
}

// Stops both polling timers and sets m_disposed, which keeps a later open from taking effect. The
// destructor calls this too.
void PageServices::dispose()
{
    m_disposed = true;
    m_featuresTimer.stop();
    m_usbTimer.stop();
}

void PageServices::snack(const QString &text, int durationMs)
{
    snack(Notice::of(text, durationMs));
}

// Notices are emitted only while isShown() holds, so work that finishes after the page went away
// stays silent.
void PageServices::snack(Notice notice)
{
    if (isShown())
        Q_EMIT snackRequested(notice);
}

void PageServices::start()
{
    async::spawn(loadModels());
    async::spawn(loadResources());
    // The first feature load is spawned only once; the coroutine takes self and first as
    // parameters, not captures, so both live in its frame. first is completed with an empty object
    // once that load ends, even when the page was destroyed meanwhile.
    if (!m_featuresLoad) {
        Completion<Json> first;
        m_featuresLoad = first;
        const QPointer<PageServices> self(this);
        async::spawn([](QPointer<PageServices> self, Completion<Json> first) -> QCoro::Task<> {
            if (self) {
                auto load = self->loadFeatures();
                co_await std::move(load);
            }
            first.complete(Json::object());
        }(self, first));
    }
    m_featuresTimer.setInterval(m_needs.featuresEveryMs);
    // Each tick spawns a fresh load; loadFeatures itself drops the answer when the page is gone or
    // hidden.
    connect(&m_featuresTimer, &QTimer::timeout, this, [this] { async::spawn(loadFeatures()); });
    m_featuresTimer.start();
    m_usbTimer.setInterval(m_needs.usbEveryMs);
    // scanUsb returns at once while the previous tick's scan is still running.
    connect(&m_usbTimer, &QTimer::timeout, this, [this] { async::spawn(scanUsb()); });
    m_usbTimer.start();
}

// ---------------------------------------------------------------------------------------------
// Models and resources

QCoro::Task<> PageServices::loadModels()
{
    // self is taken before the await: a null self afterwards means the object was destroyed while
    // the listing was in flight, and no member may be touched.
    const QPointer<PageServices> self(this);
    QList<Json> models;
    try {
        ApiClient client(m_needs.session);
        auto listing = client.listModels();
        models = co_await std::move(listing);
    } catch (...) {
        co_return;
    }
    if (!self || !isShown())
        co_return;
    m_models = models;
    Q_EMIT modelsChanged();
    QStringList offered;
    for (const Json &model : std::as_const(m_models)) {
        const std::optional<QString> name = textOf(model, "name");
        if (name && !name->isEmpty())
            offered << *name;
    }
    // An empty list says nothing about which models are gone: clearing every chat's model on it
    // would lose every choice after one bad answer.
    if (m_needs.chats && !offered.isEmpty()) {
        // Chats whose model is no longer offered lose it; pins on models that are gone are undone
        // and their names shown in one notice for 8 seconds.
        m_needs.chats->forgetModelIfGone(offered);
        const QList<std::pair<QString, QString>> lost = m_needs.chats->unpinGone(offered);
        QStringList names;
        for (const auto &entry : lost) {
            // Several chats can lose the same model; each model name is listed once.
            if (!names.contains(entry.second))
                names << entry.second;
        }
        if (!names.isEmpty())
            snack(L10nX::tr(QStringLiteral("pin_gone"),
                            {{QStringLiteral("model"), strings::isolateLtr(names.join(QStringLiteral(", ")))}}),
                  8'000);
    }
    // Runs after every successful load, even an empty one, so the open chat's pin is checked
    // against the current list.
    if (m_needs.chats)
        offerClearIfUnavailable(m_needs.chats->activeId());
}

// Offers, once per chat and model pair, a persistent notice for 10 seconds whose action clears the
// chat's model so the default is used.
void PageServices::offerClearIfUnavailable(const std::optional<QString> &chatId)
{
    if (!isShown() || !chatId || !m_needs.chats)
        return;
    const std::optional<Conversation> conversation = m_needs.chats->byId(*chatId);
    if (!conversation)
        return;
    Json entries = Json::array();
    for (const Json &model : std::as_const(m_models))
        entries.push_back(model);
    const std::optional<QString> reason = model_availability::pinUnavailableReason(conversation->model, entries);
    if (!reason)
        return;
    // The key pairs chat and model: "c1|big" is offered once; choosing another model for c1 makes
    // a new key and so a new offer.
    const QString key = *chatId + QLatin1Char('|') + conversation->model.value_or(QString());
    if (m_offeredPins.contains(key))
        return;
    m_offeredPins.insert(key);
    const QPointer<PageServices> self(this);
    const QString id = *chatId;
    Notice offer;
    offer.text = L10nX::tr(QStringLiteral("pin_unavailable"), strings::isolated({{QStringLiteral("reason"), *reason}}));
    offer.durationMs = 10'000;
    offer.persistent = true;
    offer.actionLabel = L10nX::tr(QStringLiteral("use_default"));
    // The action holds a QPointer and a copy of the chat id, so pressing it after the page was
    // destroyed does nothing.
    offer.action = [self, id] {
        if (self)
            self->useDefaultModel(id);
    };
    snack(std::move(offer));
}

void PageServices::useDefaultModel(const QString &chatId)
{
    if (isShown() && m_needs.chats)
        m_needs.chats->setModel(chatId, std::nullopt);
}

QCoro::Task<> PageServices::loadResources()
{
    const QPointer<PageServices> self(this);
    ApiClient client(m_needs.session);
    auto listing = client.myResources();
    // There is no catch here: a failing listing stops the task before m_resources is replaced.
    QList<Json> resources = co_await std::move(listing);
    if (!self || !isShown())
        co_return;
    m_resources = resources;
    Q_EMIT resourcesChanged();
}

// ---------------------------------------------------------------------------------------------
// Feature flags and the sensors

QCoro::Task<> PageServices::loadFeatures()
{
    const QPointer<PageServices> self(this);
    // The server base is read before the await, so the flags are recorded against the server that
    // was asked.
    const QString base = m_needs.session ? m_needs.session->base() : QString();
    ApiClient client(m_needs.session);
    auto asking = client.myFeatures();
    const Json features = co_await std::move(asking);
    if (!self || !isShown())
        co_return;
    QStringList enabled;
    // A missing or null list counts as none enabled; a list that is not an array, or an item that
    // is not a string, drops the whole answer before any flag is applied.
    if (const Json *list = json::member(features, "enabled_features"); list && !list->is_null()) {
        if (!list->is_array())
            co_return;
        for (const Json &item : *list) {
            if (!item.is_string())
                co_return;
            enabled << json::textForm(item);
        }
    }
    applyFeatures(features, base);
    const Json *sensor = json::member(features, "endpoint_sensor");
    const bool sensorsOn = sensor && sensor->is_boolean() && sensor->get<bool>();
    // The first look after the sensors come on only learns which drives are there.
    if (sensorsOn && !m_sensorsEnabled)
        UsbSensor::forgetPrevious();
    m_sensorsEnabled = sensorsOn;
    // Image analysis follows the multimodal.image_analysis flag alone; turning it off drops images
    // already attached.
    applyImageAnalysis(enabled.contains(QStringLiteral("multimodal.image_analysis")));
    Q_EMIT featuresChanged();
    // Every feature load may start an endpoint scan; maybeScanEndpoint returns at once when the
    // sensors are off or a scan is running.
    async::spawn(maybeScanEndpoint());
}

void PageServices::applyFeatures(const Json &features, const QString &base)
{
    m_serverTranscript = server_transcript::capabilityFrom(features);
    m_featuresBase = base;
}

// Answers only for the server the flags were loaded from; for any other base the capability is
// unknown.
std::optional<int> PageServices::serverTranscriptFor(const QString &base) const
{
    if (m_featuresBase != base)
        return std::nullopt;
    return m_serverTranscript;
}

void PageServices::setImageAnalysis(bool on)
{
    applyImageAnalysis(on);
}

void PageServices::applyImageAnalysis(bool on)
{
    // attachmentsChanged is emitted even when nothing changed, so the composer re-reads whether
    // images can be attached.
    m_imageAnalysis = on;
    // Images the server can no longer take are not kept hidden and dropped at the next send.
    bool dropped = false;
    if (!on) {
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            dropped = dropped || !it->images.isEmpty();
            it->images.clear();
            // A chat left with neither images nor documents is erased, keeping m_pending free of
            // empty entries as setPending does.
            it = it->isEmpty() ? m_pending.erase(it) : std::next(it);
        }
    }
    if (dropped)
        snack(L10nX::tr(QStringLiteral("images_dropped")));
    Q_EMIT attachmentsChanged();
}

QCoro::Task<> PageServices::maybeScanEndpoint()
{
    // One scan at a time: a slow scan is never overtaken by the next feature load's.
    if (!m_sensorsEnabled || m_endpointScanning)
        co_return;
    const QPointer<PageServices> self(this);
    // The flag is cleared after the await only while the object exists; a failing scan is
    // swallowed, leaving report empty so nothing is sent.
    m_endpointScanning = true;
    std::optional<Json> report;
    try {
        if (m_needs.endpointScan) {
            auto scanning = m_needs.endpointScan();
            report = co_await std::move(scanning);
        } else {
            auto scanning = EndpointSensor::scan();
            report = co_await std::move(scanning);
        }
    } catch (...) {
    }
    if (!self)
        co_return;
    m_endpointScanning = false;
    // The sensors may have been switched off during the scan; then the report is dropped.
    if (!report || !isShown() || !m_sensorsEnabled)
        co_return;
    ApiClient client(m_needs.session);
    auto sending = client.reportEndpoint(*report);
    co_await std::move(sending);
}

QCoro::Task<> PageServices::scanUsb()
{
    // A tick that finds the previous one still reporting leaves the drives to it.
    if (!m_sensorsEnabled || m_usbScanning)
        co_return;
    const QPointer<PageServices> self(this);
    // Set before the await and cleared after it, so overlapping ticks skip instead of reporting
    // the same drives twice.
    m_usbScanning = true;
    co_await scanUsbOnce();
    if (self)
        m_usbScanning = false;
}

// Reports each newly attached drive in turn, one request at a time. The needs' hooks, when set,
// replace the platform sensor. The checks inside the loop stop the remaining drives when the page
// goes or the sensors turn off; any exception ends the pass silently.
QCoro::Task<> PageServices::scanUsbOnce()
{
    const QPointer<PageServices> self(this);
    try {
        QList<UsbDevice> attached;
        if (m_needs.usbAttached) {
            auto look = m_needs.usbAttached();
            attached = co_await std::move(look);
        } else {
            auto look = UsbSensor::newlyAttached();
            attached = co_await std::move(look);
        }
        for (const UsbDevice &device : std::as_const(attached)) {
            if (!self || !isShown() || !m_sensorsEnabled)
                co_return;
            Json report;
            if (m_needs.usbReport) {
                auto making = m_needs.usbReport(device);
                report = co_await std::move(making);
            } else {
                auto making = UsbSensor::report(device);
                report = co_await std::move(making);
            }
            if (!self || !isShown())
                co_return;
            ApiClient client(m_needs.session);
            auto sending = client.reportUsb(report);
            co_await std::move(sending);
        }
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Workspace

ChatStore *PageServices::activeOrNewChat(QString *chatId)
{
    // chatId must point to a string; with no open chat a new one is made, so the choice made by
    // the caller lands on a chat.
    ChatStore *chats = m_needs.chats;
    if (!chats)
        return nullptr;
    std::optional<Conversation> conversation = chats->active();
    if (!conversation)
        conversation = chats->newChat();
    *chatId = conversation->id;
    return chats;
}

QCoro::Task<> PageServices::pickWorkspace()
{
    if (!m_needs.prompts || !isShown())
        co_return;
    const QPointer<PageServices> self(this);
    const QString useIt = L10nX::tr(QStringLiteral("use_as_workspace"));
    auto asking = m_needs.prompts->pickFolder(useIt, useIt);
    // A cancelled or empty choice changes nothing; the chat is looked up only after the dialog
    // closes.
    const std::optional<QString> folder = co_await std::move(asking);
    if (!self || !isShown() || !folder || folder->isEmpty())
        co_return;
    QString chatId;
    if (ChatStore *chats = activeOrNewChat(&chatId))
        chats->setWorkspace(chatId, *folder);
}

// Clears the open chat's workspace, making a chat first when none is open.
void PageServices::setHomeWorkspace()
{
    QString chatId;
    if (ChatStore *chats = activeOrNewChat(&chatId))
        chats->setWorkspace(chatId, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Attachments

QString PageServices::attachmentKey() const
{
    // Attachments are keyed by the open chat's id; with no chat open, or no store, the key is the
    // empty string, which forgetGoneAttachments later hands to the next new chat.
    return m_needs.chats ? m_needs.chats->activeId().value_or(QString()) : QString();
}

// Empty entries are removed rather than stored, so contains() means the chat has something
// attached.
void PageServices::setPending(const QString &key, Attachments pending)
{
    if (pending.isEmpty())
        m_pending.remove(key);
    else
        m_pending.insert(key, std::move(pending));
}

void PageServices::setImages(const QStringList &dataUrls)
{
    const QString key = attachmentKey();
    // value() gives empty Attachments when the chat has none yet.
    Attachments pending = m_pending.value(key);
    pending.images = dataUrls;
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}

void PageServices::setDocuments(const QList<Json> &documents)
{
    const QString key = attachmentKey();
    Attachments pending = m_pending.value(key);
    pending.docs = documents;
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}

// Removes only what was sent, one match per item, so attachments added while sending stay; the
// signal is emitted only when something changed.
void PageServices::takeSent(const QString &key, const QStringList &images, const QList<Json> &docs)
{
    Attachments pending = m_pending.value(key);
    const Attachments before = pending;
    for (const QString &image : images)
        pending.images.removeOne(image);
    for (const Json &doc : docs)
        pending.docs.removeOne(doc);
    // Without image analysis the images were neither shown nor sent: they do not wait unseen for
    // a later turn.
    if (!m_imageAnalysis)
        pending.images.clear();
    setPending(key, pending);
    if (pending.images != before.images || pending.docs != before.docs)
        Q_EMIT attachmentsChanged();
}

void PageServices::forgetGoneAttachments()
{
    ChatStore *chats = m_needs.chats;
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
        // They move only into a chat still without messages and with nothing of its own pending,
        // so an older chat reopened after an empty state does not take them.
        const std::optional<Conversation> made = chats->byId(key);
        if (made && made->messages.isEmpty())
            m_pending.insert(key, m_pending.take(QString()));
    }
    m_lastAttachmentKey = key;
    // Then entries of chats that no longer exist are dropped; the empty key stays.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (!it.key().isEmpty() && !chats->byId(it.key()))
            it = m_pending.erase(it);
        else
            ++it;
    }
}

// Chooses the subtype from the extension: jpg and jpeg give jpeg, webp and gif keep theirs,
// anything else, bmp and no extension included, is labelled png. "shot.JPG" gives
// "data:image/jpeg;base64,…".
QString PageServices::imageDataUrl(const QString &path, const QByteArray &bytes)
{
    const QString name = baseName(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QStringLiteral("png") : name.mid(dot + 1).toLower();
    QString subtype = QStringLiteral("png");
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        subtype = QStringLiteral("jpeg");
    else if (extension == QLatin1String("webp") || extension == QLatin1String("gif"))
        subtype = extension;
    return QStringLiteral("data:image/") + subtype + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
}

QCoro::Task<> PageServices::pickImages()
{
    if (!m_imageAnalysis || !m_needs.prompts || !isShown())
        co_return;
    const QPointer<PageServices> self(this);
    try {
        const QStringList filters{QStringLiteral("*.png"),  QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
                                  QStringLiteral("*.webp"), QStringLiteral("*.gif"), QStringLiteral("*.bmp")};
        auto asking = m_needs.prompts->pickFiles(QString(), QStringLiteral("images"), filters);
        const QStringList paths = co_await std::move(asking);
        if (!self || paths.isEmpty())
            co_return;
        // The images belong to the chat that was open when they were picked.
        const QString key = attachmentKey();
        // Off the UI thread; the size is checked before a byte is read.
        auto reading = async::runOnWorker([paths] {
            QStringList urls;
            for (const QString &path : paths) {
                // Stops once maxImages files were read; files too large or unreadable are skipped
                // and not counted.
                if (urls.size() >= maxImages)
                    break;
                QFile file(path);
                if (file.size() > maxImageBytes || !file.open(QIODevice::ReadOnly))
                    continue;
                // Reads one byte past the limit, so a file that grew after size() was checked is
                // caught here and skipped.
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
        Attachments pending = m_pending.value(key);
        for (const QString &url : urls) {
            // The cap is applied again because images already pending for the chat count toward
            // maxImages.
            if (pending.images.size() < maxImages)
                pending.images << url;
        }
        setPending(key, std::move(pending));
        Q_EMIT attachmentsChanged();
    } catch (...) {
    }
}

QCoro::Task<> PageServices::pasteImage()
{
    // Refuses before touching the clipboard when images are off or the open chat already holds
    // maxImages.
    if (!m_imageAnalysis || images().size() >= maxImages || !isShown())
        co_return;
    const QPointer<PageServices> self(this);
    // The key is fixed before the await, so the image goes to the chat open when pasting began.
    const QString key = attachmentKey();
    try {
        ClipboardImageResult result;
        if (m_needs.clipboardImage) {
            auto reading = m_needs.clipboardImage();
            result = co_await std::move(reading);
        } else {
            auto reading = clipboard_image::readClipboardImage();
            result = co_await std::move(reading);
        }
        if (!self || !isShown())
            co_return;
        if (!result.bytes) {
            // No bytes and no notice means the clipboard simply held no image.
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
            // The clipboard image is always labelled png.
            pending.images << QStringLiteral("data:image/png;base64,") + QString::fromLatin1(result.bytes->toBase64());
            setPending(key, std::move(pending));
            Q_EMIT attachmentsChanged();
        }
    } catch (...) {
    }
}

QCoro::Task<> PageServices::pickDocs()
{
    if (!m_needs.prompts || !isShown())
        co_return;
    const QPointer<PageServices> self(this);
    QStringList paths;
    try {
        auto asking = m_needs.prompts->pickFiles(QString(), QString(), {});
        paths = co_await std::move(asking);
    } catch (...) {
        co_return;
    }
    if (!self || !isShown() || paths.isEmpty())
        co_return;
    // Uploaded under the open chat's conversation, and attached to that chat alone.
    const QString conversationId = attachmentKey();
    // m_uploading stays true across all files and is cleared only at the end, and only while the
    // page is shown.
    m_uploading = true;
    Q_EMIT attachmentsChanged();
    if (m_needs.auth) {
        auto renewal = m_needs.auth->ensureFreshToken();
        co_await std::move(renewal);
    }
    for (const QString &path : std::as_const(paths)) {
        if (!self)
            co_return;
        const QString name = baseName(path);
        // Files above maxDocumentBytes are refused with a notice before any upload; the other
        // files go on.
        if (QFileInfo(path).size() > maxDocumentBytes) {
            snack(L10nX::tr(QStringLiteral("file_too_large")));
            continue;
        }
        // The upload itself has no limit; a server that never answers must not leave the
        // composer uploading for good.
        Completion<std::optional<Json>> done;
        // Two tasks finish the same Completion: the upload with its answer or its exception, and a
        // timer with nullopt after uploadLimitMs; a nullopt answer is reported as a failed upload.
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
        }(m_needs.session, path, conversationId, done));
        async::spawn([](int ms, Completion<std::optional<Json>> done) -> QCoro::Task<> {
            co_await async::sleepMs(ms);
            done.complete(std::nullopt);
        }(m_needs.uploadLimitMs, done));
        try {
            auto waiting = done.wait();
            const std::optional<Json> answer = co_await std::move(waiting);
            if (!self)
                co_return;
            if (!answer) {
                snack(
                    L10nX::tr(QStringLiteral("upload_failed"), {{QStringLiteral("name"), strings::isolateLtr(name)}}));
                continue;
            }
            Attachments pending = m_pending.value(conversationId);
            // A document is attached only while the page is shown and the chat holds fewer than
            // maxDocuments; otherwise the upload has happened but nothing is attached.
            if (isShown() && pending.docs.size() < maxDocuments) {
                pending.docs << *answer;
                setPending(conversationId, std::move(pending));
                Q_EMIT attachmentsChanged();
            }
        } catch (const ApiException &error) {
            if (!self)
                co_return;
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

// Deletes the artifact on the server, then removes the document from the attachments of the chat
// open when the call began. A 404 counts as already removed and goes on to the local removal; any
// other failure keeps the document and shows the server's message or the fixed text.
QCoro::Task<> PageServices::removeDocument(Json document)
{
    const QPointer<PageServices> self(this);
    const QString key = attachmentKey();
    const QString fixed = QStringLiteral("That file could not be removed from the appliance.");
    try {
        ApiClient client(m_needs.session);
        auto removal = client.deleteArtifact(textOf(document, "session_id").value_or(QString()),
                                             textOf(document, "name").value_or(QString()));
        co_await std::move(removal);
    } catch (const ApiException &error) {
        if (!self)
            co_return;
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
    // The document is matched by value; when it is already gone locally nothing changes and
    // nothing is emitted.
    const qsizetype at = pending.docs.indexOf(document);
    if (at < 0)
        co_return;
    pending.docs.removeAt(at);
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}
