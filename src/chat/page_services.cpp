// The chat page's own server state and the composer's attachments: models, resources, feature
// flags, the governance sensors, the workspace actions, images and documents.

#include "chat/chat_controller.h"
#include "chat/chat_prompts.h"
#include "core/api.h"
#include "core/api_session.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/model_availability.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/text_util.h"
#include "services/endpoint_sensor.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString baseName(const QString &path)
{
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return path.mid(slash + 1);
}

std::optional<QString> textOf(const Json &map, const char *key)
{
    const Json *value = json::member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    return json::textForm(*value);
}

} // namespace

void ChatController::startServices()
{
    async::spawn(loadModels());
    async::spawn(loadResources());
    if (!m_featuresLoad) {
        Completion<Json> first;
        m_featuresLoad = first;
        const QPointer<ChatController> self(this);
        async::spawn([](QPointer<ChatController> self, Completion<Json> first) -> QCoro::Task<> {
            if (self) {
                auto load = self->loadFeatures();
                co_await std::move(load);
            }
            first.complete(Json::object());
        }(self, first));
    }
    m_featuresTimer.setInterval(m_timings.featuresEveryMs);
    connect(&m_featuresTimer, &QTimer::timeout, this, [this] { async::spawn(loadFeatures()); });
    m_featuresTimer.start();
    m_usbTimer.setInterval(m_timings.usbEveryMs);
    connect(&m_usbTimer, &QTimer::timeout, this, [this] { async::spawn(scanUsb()); });
    m_usbTimer.start();
}

// ---------------------------------------------------------------------------------------------
// Models and resources

QCoro::Task<> ChatController::loadModels()
{
    const QPointer<ChatController> self(this);
    QList<Json> models;
    try {
        ApiClient client(m_services.session);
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
    if (m_services.chats && !offered.isEmpty()) {
        m_services.chats->forgetModelIfGone(offered);
        const QList<std::pair<QString, QString>> lost = m_services.chats->unpinGone(offered);
        QStringList names;
        for (const auto &entry : lost) {
            if (!names.contains(entry.second))
                names << entry.second;
        }
        if (!names.isEmpty())
            snack(L10nX::tr(QStringLiteral("pin_gone"),
                            {{QStringLiteral("model"), strings::isolateLtr(names.join(QStringLiteral(", ")))}}),
                  8'000);
    }
    if (m_services.chats)
        offerClearIfUnavailable(m_services.chats->activeId());
}

void ChatController::offerClearIfUnavailable(const std::optional<QString> &chatId)
{
    if (!isShown() || !chatId || !m_services.chats)
        return;
    const std::optional<Conversation> conversation = m_services.chats->byId(*chatId);
    if (!conversation)
        return;
    Json entries = Json::array();
    for (const Json &model : std::as_const(m_models))
        entries.push_back(model);
    const std::optional<QString> reason = model_availability::pinUnavailableReason(conversation->model, entries);
    if (!reason)
        return;
    const QString key = *chatId + QLatin1Char('|') + conversation->model.value_or(QString());
    if (m_offeredPins.contains(key))
        return;
    m_offeredPins.insert(key);
    const QPointer<ChatController> self(this);
    const QString id = *chatId;
    Notice offer;
    offer.text = L10nX::tr(QStringLiteral("pin_unavailable"), strings::isolated({{QStringLiteral("reason"), *reason}}));
    offer.durationMs = 10'000;
    offer.persistent = true;
    offer.actionLabel = L10nX::tr(QStringLiteral("use_default"));
    offer.action = [self, id] {
        if (self)
            self->useDefaultModel(id);
    };
    snack(std::move(offer));
}

void ChatController::useDefaultModel(const QString &chatId)
{
    if (isShown() && m_services.chats)
        m_services.chats->setModel(chatId, std::nullopt);
}

QCoro::Task<> ChatController::loadResources()
{
    const QPointer<ChatController> self(this);
    ApiClient client(m_services.session);
    auto listing = client.myResources();
    QList<Json> resources = co_await std::move(listing);
    if (!self || !isShown())
        co_return;
    m_resources = resources;
    Q_EMIT resourcesChanged();
}

// ---------------------------------------------------------------------------------------------
// Feature flags and the sensors

QCoro::Task<> ChatController::loadFeatures()
{
    const QPointer<ChatController> self(this);
    const QString base = m_services.session ? m_services.session->base() : QString();
    ApiClient client(m_services.session);
    auto asking = client.myFeatures();
    const Json features = co_await std::move(asking);
    if (!self || !isShown())
        co_return;
    QStringList enabled;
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
    applyImageAnalysis(enabled.contains(QStringLiteral("multimodal.image_analysis")));
    Q_EMIT featuresChanged();
    async::spawn(maybeScanEndpoint());
}

void ChatController::applyImageAnalysis(bool on)
{
    m_imageAnalysis = on;
    // Images the server can no longer take are not kept hidden and dropped at the next send.
    bool dropped = false;
    if (!on) {
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            dropped = dropped || !it->images.isEmpty();
            it->images.clear();
            it = it->isEmpty() ? m_pending.erase(it) : std::next(it);
        }
    }
    if (dropped)
        snack(L10nX::tr(QStringLiteral("images_dropped")));
    Q_EMIT attachmentsChanged();
}

QCoro::Task<> ChatController::maybeScanEndpoint()
{
    // One scan at a time: a slow scan is never overtaken by the next feature load's.
    if (!m_sensorsEnabled || m_endpointScanning)
        co_return;
    const QPointer<ChatController> self(this);
    m_endpointScanning = true;
    std::optional<Json> report;
    try {
        if (m_hooks.endpointScan) {
            auto scanning = m_hooks.endpointScan();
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
    if (!report || !isShown() || !m_sensorsEnabled)
        co_return;
    ApiClient client(m_services.session);
    auto sending = client.reportEndpoint(*report);
    co_await std::move(sending);
}

QCoro::Task<> ChatController::scanUsb()
{
    // A tick that finds the previous one still reporting leaves the drives to it.
    if (!m_sensorsEnabled || m_usbScanning)
        co_return;
    const QPointer<ChatController> self(this);
    m_usbScanning = true;
    co_await scanUsbOnce();
    if (self)
        m_usbScanning = false;
}

QCoro::Task<> ChatController::scanUsbOnce()
{
    const QPointer<ChatController> self(this);
    try {
        QList<UsbDevice> attached;
        if (m_hooks.usbAttached) {
            auto look = m_hooks.usbAttached();
            attached = co_await std::move(look);
        } else {
            auto look = UsbSensor::newlyAttached();
            attached = co_await std::move(look);
        }
        for (const UsbDevice &device : std::as_const(attached)) {
            if (!self || !isShown() || !m_sensorsEnabled)
                co_return;
            Json report;
            if (m_hooks.usbReport) {
                auto making = m_hooks.usbReport(device);
                report = co_await std::move(making);
            } else {
                auto making = UsbSensor::report(device);
                report = co_await std::move(making);
            }
            if (!self || !isShown())
                co_return;
            ApiClient client(m_services.session);
            auto sending = client.reportUsb(report);
            co_await std::move(sending);
        }
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Workspace

ChatStore *ChatController::activeOrNewChat(QString *chatId)
{
    ChatStore *chats = m_services.chats;
    if (!chats)
        return nullptr;
    std::optional<Conversation> conversation = chats->active();
    if (!conversation)
        conversation = chats->newChat();
    *chatId = conversation->id;
    return chats;
}

QCoro::Task<> ChatController::pickWorkspace()
{
    if (!m_services.prompts || !isShown())
        co_return;
    const QPointer<ChatController> self(this);
    const QString useIt = L10nX::tr(QStringLiteral("use_as_workspace"));
    auto asking = m_services.prompts->pickFolder(useIt, useIt);
    const std::optional<QString> folder = co_await std::move(asking);
    if (!self || !isShown() || !folder || folder->isEmpty())
        co_return;
    QString chatId;
    if (ChatStore *chats = activeOrNewChat(&chatId))
        chats->setWorkspace(chatId, *folder);
}

void ChatController::setHomeWorkspace()
{
    QString chatId;
    if (ChatStore *chats = activeOrNewChat(&chatId))
        chats->setWorkspace(chatId, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Attachments

QString ChatController::imageDataUrl(const QString &path, const QByteArray &bytes)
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

QCoro::Task<> ChatController::pickImages()
{
    if (!m_imageAnalysis || !m_services.prompts || !isShown())
        co_return;
    const QPointer<ChatController> self(this);
    try {
        const QStringList filters{QStringLiteral("*.png"),  QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
                                  QStringLiteral("*.webp"), QStringLiteral("*.gif"), QStringLiteral("*.bmp")};
        auto asking = m_services.prompts->pickFiles(QString(), QStringLiteral("images"), filters);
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
        PendingAttachments pending = m_pending.value(key);
        for (const QString &url : urls) {
            if (pending.images.size() < maxImages)
                pending.images << url;
        }
        setPending(key, std::move(pending));
        Q_EMIT attachmentsChanged();
    } catch (...) {
    }
}

QCoro::Task<> ChatController::pasteImage()
{
    if (!m_imageAnalysis || images().size() >= maxImages || !isShown())
        co_return;
    const QPointer<ChatController> self(this);
    const QString key = attachmentKey();
    try {
        ClipboardImageResult result;
        if (m_hooks.clipboardImage) {
            auto reading = m_hooks.clipboardImage();
            result = co_await std::move(reading);
        } else {
            auto reading = clipboard_image::readClipboardImage();
            result = co_await std::move(reading);
        }
        if (!self || !isShown())
            co_return;
        if (!result.bytes) {
            if (result.needsTool)
                snack(L10nX::tr(QStringLiteral("paste_needs_clipboard_tool")));
            co_return;
        }
        if (result.bytes->size() > maxImageBytes) {
            snack(L10nX::tr(QStringLiteral("image_too_large")));
            co_return;
        }
        PendingAttachments pending = m_pending.value(key);
        if (pending.images.size() < maxImages) {
            pending.images << QStringLiteral("data:image/png;base64,") + QString::fromLatin1(result.bytes->toBase64());
            setPending(key, std::move(pending));
            Q_EMIT attachmentsChanged();
        }
    } catch (...) {
    }
}

QCoro::Task<> ChatController::pickDocs()
{
    if (!m_services.prompts || !isShown())
        co_return;
    const QPointer<ChatController> self(this);
    QStringList paths;
    try {
        auto asking = m_services.prompts->pickFiles(QString(), QString(), {});
        paths = co_await std::move(asking);
    } catch (...) {
        co_return;
    }
    if (!self || !isShown() || paths.isEmpty())
        co_return;
    // Uploaded under the open chat's conversation, and attached to that chat alone.
    const QString conversationId = attachmentKey();
    m_uploading = true;
    Q_EMIT attachmentsChanged();
    if (m_services.auth) {
        auto renewal = m_services.auth->ensureFreshToken();
        co_await std::move(renewal);
    }
    for (const QString &path : std::as_const(paths)) {
        if (!self)
            co_return;
        const QString name = baseName(path);
        if (QFileInfo(path).size() > maxDocumentBytes) {
            snack(L10nX::tr(QStringLiteral("file_too_large")));
            continue;
        }
        // The upload itself has no limit; a server that never answers must not leave the
        // composer uploading for good.
        Completion<std::optional<Json>> done;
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
        }(m_services.session, path, conversationId, done));
        async::spawn([](int ms, Completion<std::optional<Json>> done) -> QCoro::Task<> {
            co_await async::sleepMs(ms);
            done.complete(std::nullopt);
        }(m_timings.uploadLimitMs, done));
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
            PendingAttachments pending = m_pending.value(conversationId);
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

QCoro::Task<> ChatController::removeDocument(Json document)
{
    const QPointer<ChatController> self(this);
    const QString key = attachmentKey();
    const QString fixed = QStringLiteral("That file could not be removed from the appliance.");
    try {
        ApiClient client(m_services.session);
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
    PendingAttachments pending = m_pending.value(key);
    const qsizetype at = pending.docs.indexOf(document);
    if (at < 0)
        co_return;
    pending.docs.removeAt(at);
    setPending(key, std::move(pending));
    Q_EMIT attachmentsChanged();
}
