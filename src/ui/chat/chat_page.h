#pragma once

#include "chat/artifact_fetch.h"
#include "chat/chat_run.h"
#include "core/json_util.h"

#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class ArtifactPanel;
class BusyRing;
class ChatController;
class ChatStore;
class QBoxLayout;
class QFrame;
class QLabel;
class QListWidget;
class QToolButton;
class QUrl;
class ThreadEmptyState;
class ThreadView;

// What the chat page does with a tapped link and an attached image.
namespace chat_page {

// Where the page's short notices go; empty when the calling screen has no place for them.
using Snack = std::function<void(const QString &text)>;
// Fetches the bytes a link names (artifact_fetch::downloadOn gives the session's).
using Download = artifact_fetch::Download;

// A tapped link of an answer. An artifact link is saved into the workspace (fetched only when no
// file of its name is there yet) and opened when it is a document or media file of a known type;
// any other file is not handed to the system, its folder is shown instead. A web address opens
// only when it parses as http or https with a host. Everything is told through `snack`.
QCoro::Task<> openTappedLink(Snack snack, QString target, QString text, Download download,
                             std::optional<QString> workspace);

// Hands a file or a web address to the system's open service as one whole argument; true when
// the system took it. Never throws.
bool openWithOs(const QUrl &target);
// Replaces the system's open service (tests); empty puts it back.
void setOsOpener(std::function<bool(const QUrl &target)> opener);

// Opens the preview of a data URL's image over the window of `over`.
void showImagePreview(QWidget *over, const QString &dataUrl);

} // namespace chat_page

// The composer's text field: grows from one to six lines and hands Enter, Tab, Esc, the arrows
// and Ctrl+V to the page before it edits (see ChatPage::fieldKey).
class ComposerField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerField(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Replaces the whole text as one edit, so that Ctrl+Z brings the previous text back.
    void replaceText(const QString &text);

Q_SIGNALS:
    // The page's key handler; set `consumed` to keep the key from the field.
    void keyDown(QKeyEvent *event, bool *consumed);
    // The field took or lost the keyboard focus (its frame, the input bar, rings it while focused).
    void focusMoved();

protected:
    // Keys are offered here, before the field's own handling and its Tab focus move.
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeight();
};

// The chat page: the thread slot, the update banner's slot and the composer in one column, the
// artifact panel's slot at its reading end. A view over the ChatController: it shows the active
// chat's run record and the composer's state, and calls the controller's operations. What other
// parts of the page carry out (stopping a run, picking files, loading models) leaves it as
// signals.
class ChatPage : public QWidget {
    Q_OBJECT
public:
    // `timings` gives the run records' clock and the watchdog's period, which the stall notice
    // follows.
    ChatPage(ChatController *controller, ChatStore *chats, RunTimings timings = {}, QWidget *parent = nullptr);
    ~ChatPage() override;

    // Slots: the update banner's, which other parts fill, and the artifact panel's, which holds the
    // panel. The thread's slot holds the thread and the empty state.
    QWidget *threadSlot() const { return m_threadSlot; }
    ThreadView *threadView() const { return m_thread; }
    ThreadEmptyState *emptyState() const { return m_emptyState; }
    QWidget *bannerSlot() const { return m_bannerSlot; }
    QWidget *panelSlot() const { return m_panelSlot; }
    // The composer: the toolbar, the notices above the field and the input bar.
    QWidget *composer() const { return m_composer; }
    ArtifactPanel *artifactPanel() const { return m_artifacts; }
    // The empty state shows while the chat has no messages and its run is neither busy nor
    // waiting for an approval; the thread otherwise.
    bool showsEmptyState() const;

    // The server's lists, as the page's services load them (maps of the server's model and
    // resource lists).
    void setModels(const QList<Json> &models);
    void setResources(const QList<Json> &resources);
    void setUploading(bool on);

    ComposerField *field() const { return m_field; }
    QListWidget *paletteList() const { return m_palette; }
    // Chooses the palette entry of the row (nothing past the end).
    void choosePaletteRow(int row);
    // Sends the composer's text through the controller, unless the chat holds a queued turn.
    void send();
    // Rebuilds everything the page shows from the controller and the store.
    void refresh();
    // Hands the composer the keyboard focus, as when a chat opens; never away from an open dialog
    // or menu, another window, or a text field outside the page that the user types in.
    void focusComposer();
    // Leaves `height` pixels free just above the composer, measured from its top edge, for the
    // window's notice that floats there; the thread and the banner move up. 0 gives it back.
    void setNoticeRoom(int height);
    QWidget *noticeRoom() const { return m_noticeRoom; }

Q_SIGNALS:
    void stopRequested(const QString &chatId);
    void pickDocumentsRequested();
    void pickImagesRequested();
    void pasteImageRequested();
    void pickWorkspaceRequested();
    void refreshModelsRequested();
    // A document chip's close icon: the page's services delete the upload and then drop it.
    void removeDocumentRequested(const Json &document);
    // A short notice of the thread or the artifact panel (what became of a tapped link).
    void snackRequested(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void build();
    QWidget *buildToolbar();
    QWidget *buildInputBar();
    void retranslate();
    void fieldKey(QKeyEvent *event, bool *consumed);
    void onTextChanged();
    void setFieldText(const QString &text);
    void refreshToolbar();
    void refreshThread();
    // What a run's update changes: the empty state, the thread and the notices.
    void refreshRun();
    void restyle();
    void refreshPalette();
    void refreshAttachments();
    void refreshNotices();
    void refreshStallText();
    void openModeMenu();
    void openWorkspaceMenu();
    void openModelMenu();
    void openResourcesMenu();
    void chooseModel(const std::optional<QString> &model);
    void setWorkspaceHome();
    std::optional<QString> activeId() const;
    const ChatRun *activeRun() const;
    bool queued() const;

    QPointer<ChatController> m_ctl;
    QPointer<ChatStore> m_chats;
    RunTimings m_timings;
    QList<Json> m_models;
    QList<Json> m_resources;
    bool m_uploading = false;
    bool m_paletteOpen = false;
    bool m_settingText = false;
    bool m_restylePending = false;

    QWidget *m_threadSlot = nullptr;
    ThreadEmptyState *m_emptyState = nullptr;
    ThreadView *m_thread = nullptr;
    QWidget *m_bannerSlot = nullptr;
    QWidget *m_noticeRoom = nullptr;
    QWidget *m_panelSlot = nullptr;
    ArtifactPanel *m_artifacts = nullptr;
    QWidget *m_composer = nullptr;

    QToolButton *m_mode = nullptr;
    QToolButton *m_supervisor = nullptr;
    QToolButton *m_workspace = nullptr;
    QToolButton *m_model = nullptr;
    QToolButton *m_resourcesChip = nullptr;
    QToolButton *m_logs = nullptr;

    QListWidget *m_palette = nullptr;
    QWidget *m_images = nullptr;
    QBoxLayout *m_imagesRow = nullptr;
    QWidget *m_docs = nullptr;
    QBoxLayout *m_docsRow = nullptr;
    QFrame *m_stall = nullptr;
    QLabel *m_stallText = nullptr;
    QToolButton *m_stallStop = nullptr;
    QWidget *m_history = nullptr;
    QLabel *m_historyText = nullptr;
    QLabel *m_historyIcon = nullptr;
    QWidget *m_queued = nullptr;
    QLabel *m_queuedText = nullptr;
    BusyRing *m_queuedRing = nullptr;
    // What the attachment chips were last built from.
    QStringList m_attachmentsKey;

    QFrame *m_inputBar = nullptr;
    QToolButton *m_attachDoc = nullptr;
    BusyRing *m_attachBusy = nullptr; // over the attach button while documents upload
    QToolButton *m_attachImage = nullptr;
    ComposerField *m_field = nullptr;
    QToolButton *m_stop = nullptr;
    QToolButton *m_send = nullptr;

    // The stall notice's minutes move on with the watchdog's period while it shows.
    QTimer m_stallTick;
};
