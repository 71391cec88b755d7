#pragma once

#include "core/async.h"
#include "core/json_util.h"
#include "core/notice.h"
#include "services/clipboard_image.h"
#include "services/usb_sensor.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

class ApiSession;
class AuthStore;
class ChatPrompts;
class ChatStore;

// What the page services work with, handed over by the chat controller. The stores and the
// session outlive the services; the hooks stand in for the clipboard and the sensors (empty: the
// system's own).
struct PageServiceNeeds {
    ApiSession *session = nullptr;
    ChatStore *chats = nullptr;
    AuthStore *auth = nullptr;
    ChatPrompts *prompts = nullptr;
    int featuresEveryMs = 600'000; // the feature flags are asked again
    int usbEveryMs = 30'000;       // the removable-drive look
    int uploadLimitMs = 120'000;   // one document upload
    std::function<QCoro::Task<ClipboardImageResult>()> clipboardImage;
    std::function<QCoro::Task<std::optional<Json>>()> endpointScan;
    std::function<QCoro::Task<QList<UsbDevice>>()> usbAttached;
    std::function<QCoro::Task<Json>(UsbDevice)> usbReport;
};

// The chat page's own server state and the composer's attachments: the models and resources the
// server offers, its feature flags, the governance sensors, the workspace actions, and the images
// and documents waiting in each chat for its next turn. The run takes the attachments from here
// and asks here what the server's transcript capability is; nothing here knows of runs.
class PageServices : public QObject {
    Q_OBJECT
public:
    // What the user attached in one chat and has not sent yet.
    struct Attachments {
        QStringList images;
        QList<Json> docs;
        bool isEmpty() const { return images.isEmpty() && docs.isEmpty(); }
    };

    static constexpr int maxImages = 6;
    static constexpr qint64 maxImageBytes = 8'388'608;
    static constexpr int maxDocuments = 4;
    static constexpr qint64 maxDocumentBytes = 15'728'640;

    explicit PageServices(PageServiceNeeds needs, QObject *parent = nullptr);
    ~PageServices() override;

    // The page is shown from open() until dispose(); nothing started here acts afterwards.
    void open();
    // The model, resource and feature loads, and the timers of the feature flags and the drives.
    void start();
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }

    // ---- models and resources ----
    QList<Json> models() const { return m_models; }
    QList<Json> resources() const { return m_resources; }
    QCoro::Task<> loadModels();
    QCoro::Task<> loadResources();
    // Offers, once per chat and model for the services' life, to drop a chat's model that the
    // server lists as unavailable: a notice whose action is useDefaultModel.
    void offerClearIfUnavailable(const std::optional<QString> &chatId);
    // The offer's action: the chat uses the server's default model.
    void useDefaultModel(const QString &chatId);

    // ---- feature flags and the sensors ----
    bool sensorsEnabled() const { return m_sensorsEnabled; }
    bool imageAnalysis() const { return m_imageAnalysis; }
    void setImageAnalysis(bool on);
    QCoro::Task<> loadFeatures();
    QCoro::Task<> maybeScanEndpoint();
    QCoro::Task<> scanUsb();
    // The first feature load in flight; a turn waits for it a little while.
    std::optional<Completion<Json>> featuresLoad() const { return m_featuresLoad; }
    void setFeaturesLoad(Completion<Json> load) { m_featuresLoad = std::move(load); }
    void applyFeatures(const Json &features, const QString &base);
    // The server's transcript capability, as the flags last loaded from `base` told it.
    std::optional<int> serverTranscriptFor(const QString &base) const;

    // ---- workspace ----
    QCoro::Task<> pickWorkspace();
    void setHomeWorkspace();

    // ---- attachments ----
    // The attachments pending in the open chat (none open: those of the chat a send would make).
    // Each chat keeps its own: they wait there while another chat is open and go only with that
    // chat's turns.
    QStringList images() const { return m_pending.value(attachmentKey()).images; }
    void setImages(const QStringList &dataUrls);
    QList<Json> documents() const { return m_pending.value(attachmentKey()).docs; }
    void setDocuments(const QList<Json> &documents);
    // Those pending in a chat, open or not.
    QStringList imagesOf(const QString &chatId) const { return m_pending.value(chatId).images; }
    QList<Json> documentsOf(const QString &chatId) const { return m_pending.value(chatId).docs; }
    bool uploading() const { return m_uploading; }
    QCoro::Task<> pickImages();
    QCoro::Task<> pasteImage();
    QCoro::Task<> pickDocs();
    QCoro::Task<> removeDocument(Json document);
    // The data URL of a picked image file's bytes; the subtype follows the file's extension.
    static QString imageDataUrl(const QString &path, const QByteArray &bytes);

    // ---- what a turn takes ----
    // The key of the open chat's attachments: its id, or "" while no chat is open.
    QString attachmentKey() const;
    bool holdsAttachments(const QString &key) const { return m_pending.contains(key); }
    Attachments attachmentsAt(const QString &key) const { return m_pending.value(key); }
    // What went with a turn leaves the chat; what was attached meanwhile, or was not sent, stays
    // for the next one.
    void takeSent(const QString &key, const QStringList &images, const QList<Json> &docs);

Q_SIGNALS:
    void modelsChanged();
    void resourcesChanged();
    void featuresChanged();
    void attachmentsChanged();
    // A notice for the window's snack bar.
    void snackRequested(const Notice &notice);

private:
    void applyImageAnalysis(bool on);
    // Stores a chat's attachments; an empty entry goes.
    void setPending(const QString &key, Attachments pending);
    // Drops the attachments of chats that are gone.
    void forgetGoneAttachments();
    QCoro::Task<> scanUsbOnce();
    ChatStore *activeOrNewChat(QString *chatId);
    void snack(const QString &text, int durationMs = Notice::shortMs);
    void snack(Notice notice);

    PageServiceNeeds m_needs;
    bool m_opened = false;
    bool m_disposed = false;

    QList<Json> m_models;
    QList<Json> m_resources;
    QSet<QString> m_offeredPins;
    bool m_imageAnalysis = false;
    bool m_sensorsEnabled = false;
    bool m_uploading = false;
    bool m_endpointScanning = false;
    bool m_usbScanning = false;
    QTimer m_featuresTimer;
    QTimer m_usbTimer;

    std::optional<Completion<Json>> m_featuresLoad;
    std::optional<int> m_serverTranscript;
    std::optional<QString> m_featuresBase;

    QHash<QString, Attachments> m_pending; // by attachmentKey
    QString m_lastAttachmentKey;
    std::optional<QString> m_pendingAccount;
};
