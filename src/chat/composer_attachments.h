#pragma once

#include "core/async.h"
#include "core/json_util.h"
#include "core/notice.h"
#include "services/clipboard_image.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ApiSession;
class AuthStore;
class ChatPrompts;
class ChatStore;
class FeatureFlags;

// The images and documents the user attached in the composer and has not sent yet: picked,
// pasted or uploaded, kept per chat, removed, and taken by the turn that sends them. Images wait
// only while the server's feature flags allow image analysis. Nothing here knows of runs.
class ComposerAttachments : public QObject {
    Q_OBJECT
public:
    // What the user attached in one chat and has not sent yet.
    struct Attachments {
        QStringList images;
        QList<Json> docs;
        bool isEmpty() const { return images.isEmpty() && docs.isEmpty(); }
    };
    // The clipboard's image; empty: the system's clipboard.
    using ClipboardReader = std::function<QCoro::Task<ClipboardImageResult>()>;

    static constexpr int maxImages = 6;
    static constexpr qint64 maxImageBytes = 8'388'608;
    static constexpr int maxDocuments = 4;
    static constexpr qint64 maxDocumentBytes = 15'728'640;

    // The session, the stores, the prompts and the flags outlive the attachments.
    ComposerAttachments(ApiSession *session, ChatStore *chats, AuthStore *auth, ChatPrompts *prompts,
                        const FeatureFlags *flags, int uploadLimitMs = 120'000, ClipboardReader clipboardImage = {},
                        QObject *parent = nullptr);

    // The page is shown from open() until dispose(); nothing started here acts afterwards.
    void open();
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }

    // The attachments pending in the open chat (none open: those of the chat a send would make).
    // Each chat keeps its own: they wait there while another chat is open and go only with that
    // chat's turns.
    QStringList images() const { return m_pending.value(attachmentKey()).images; }
    void setImages(const QStringList &dataUrls);
    QList<Json> documents() const { return m_pending.value(attachmentKey()).docs; }
    void setDocuments(const QList<Json> &documents);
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
    void attachmentsChanged();
    // A notice for the window's snack bar.
    void snackRequested(const Notice &notice);

private:
    bool imageAnalysis() const;
    // Images the server can no longer take are dropped.
    void onImageAnalysis(bool on);
    // Stores a chat's attachments; an empty entry goes.
    void setPending(const QString &key, Attachments pending);
    // Drops the attachments of chats that are gone.
    void forgetGoneAttachments();
    void snack(const QString &text);

    ApiSession *m_session = nullptr;
    ChatStore *m_chats = nullptr;
    AuthStore *m_auth = nullptr;
    ChatPrompts *m_prompts = nullptr;
    const FeatureFlags *m_flags = nullptr;
    int m_uploadLimitMs = 120'000;
    ClipboardReader m_clipboardImage;
    bool m_opened = false;
    bool m_disposed = false;
    bool m_uploading = false;

    QHash<QString, Attachments> m_pending; // by attachmentKey
    QString m_lastAttachmentKey;
    std::optional<QString> m_pendingAccount;
};
