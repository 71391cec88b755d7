#pragma once

#include "chat/chat_mode.h"
#include "chat/chat_run.h"
#include "chat/chat_services.h"
#include "chat/chat_view_settings.h"
#include "chat/client_tool_round.h"
#include "chat/frame_coalescer.h"
#include "chat/turn_scope.h"
#include "chat/written_file_log.h"
#include "core/async.h"
#include "core/chat_records.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/notice.h"
#include "core/run_recovery.h"
#include "core/server_transcript.h"
#include "services/clipboard_image.h"
#include "services/usb_sensor.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class ApiSession;
class Approvals;
class ChatStore;
class LoopRun;
class ComposerAttachments;
class FeatureFlags;
class GovernanceSensors;
class ServerCatalogue;
class WorkspacePicker;

// Where a run step's answer came from; settling it differs by that (see `handleFinal`).
enum class AnswerSource {
    stream,   // the end of a streamed run, started or re-attached
    tools,    // the server's answer to the client tools' results
    approval, // the server's answer to the user's decisions on an approval
};

// The client tools an answer asks for, when its settler runs them itself.
struct ToolsAsked {
    ClientToolRequest request;
    qint64 cursor = 0;
    bool announced = false; // the stream showed the calls already
};

// Hooks of parts of the page that live elsewhere (the view's image scaling, the clipboard, the
// sensors). Each has a default that works alone.
struct ChatHooks {
    // Reduced copies of attached images for the stored message (at most 768 pixels on the
    // longer side); empty: the images are stored as they are.
    std::function<QCoro::Task<QStringList>(QStringList images)> thumbnails;
    // The clipboard's image; empty: the system's clipboard.
    std::function<QCoro::Task<ClipboardImageResult>()> clipboardImage;
    // The sensors; empty: the system's own.
    std::function<QCoro::Task<std::optional<Json>>()> endpointScan;
    std::function<QCoro::Task<QList<UsbDevice>>()> usbAttached;
    std::function<QCoro::Task<Json>(UsbDevice)> usbReport;
};

// The chat page without its widgets: it owns every agent run of every chat (one run record per
// chat), sends the user's turns, follows each run's stream and settles its outcome into the chat
// store. The page's view shows the records and the composer it holds and calls its operations;
// it learns of changes through the signals, which are coalesced so that a streaming answer
// repaints at most once per frame.
class ChatController : public QObject {
    Q_OBJECT
public:
    using Services = ChatServices;
    using Timings = ChatTimings;
    using Hooks = ChatHooks;

    // The fixed plan-mode instruction put before the turn, followed by a blank line.
    static const QString planInstruction;
    // A chat without a workspace of its own runs here: HOME, else USERPROFILE, else "/".
    static QString defaultWorkspace() { return chat_run::defaultWorkspace(); }
    // A chat keeps at most this many written files from client tools.
    static constexpr int maxWrittenFiles = WrittenFileLog::maxWrittenFiles;
    static constexpr int maxPreviewUnits = WrittenFileLog::maxPreviewUnits;

    ChatController(Services services, Timings timings = {}, Hooks hooks = {}, QObject *parent = nullptr);
    ~ChatController() override;

    // Opening: hands the probes to the stores and restores the view preferences.
    void open();
    // Going: cancels every run (a run whose id is known is stopped on the server too), stops the
    // watchdogs and withdraws the probes. Nothing the controller started acts afterwards.
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }
    ApiSession *session() const { return m_services.session; }

    // ---- run records ----
    // The chat's record as the view reads it; none when the chat never ran here.
    const ChatRun *runFor(const std::optional<QString> &chatId) const { return recordFor(chatId); }
    // The chat's record, made when missing.
    ChatRun &ensureRun(const QString &chatId);
    bool chatHeldByRun(const QString &chatId) const;
    bool anyRunWorking() const;

    // ---- the composer ----
    QString input() const { return m_input; }
    void setInput(const QString &text);

    // ---- view settings ----
    ChatMode mode() const { return m_view.mode(); }
    void setMode(ChatMode mode) { m_view.setMode(mode); }
    bool showLogs() const { return m_view.showLogs(); }
    void setShowLogs(bool on) { m_view.setShowLogs(on); }
    bool panelOpen() const { return m_view.panelOpen(); }
    void setPanelOpen(bool open) { m_view.setPanelOpen(open); }
    bool supervisor() const { return m_view.supervisor(); }
    void setSupervisor(bool on) { m_view.setSupervisor(on); }
    QString approvalMode() const { return m_view.approvalMode(); }

    // ---- the page's services: what the server offers, its feature flags, the workspace actions
    // and the composer's attachments, which a turn takes (the governance sensors run alone) ----
    ServerCatalogue *catalogue() const { return m_catalogue.get(); }
    FeatureFlags *features() const { return m_features.get(); }
    WorkspacePicker *workspace() const { return m_workspace.get(); }
    ComposerAttachments *attachments() const { return m_attachments.get(); }

    // ---- sending ----
    // Sends the composer's text to the active chat (injected into its live run, held as its
    // queued turn, or a new turn), or with `override` a ready text to the chat `cid` as a new
    // turn. Returns once the turn's run has settled.
    QCoro::Task<> send(std::optional<QString> override = std::nullopt, std::optional<QString> cid = std::nullopt);
    // Sends the chat's queued turn when the chat is free.
    void maybeDrainQueue(const QString &chatId);

    // ---- settling ----
    // Settles a run step's outcome (none: the run ended without an answer) on the chat: an
    // approval held, client tools run, or the answer posted. Where the answer came from decides
    // the differences, named in one place (`SettleRoad`). Returns the tools an approval's answer
    // asks for, which the approval waits for; every other source starts them itself.
    std::optional<ToolsAsked> handleFinal(std::optional<FinalPayload> payload, QString chatId,
                                          AnswerSource from = AnswerSource::stream);

    // ---- approvals ----
    // Posts the user's decisions on the active chat's pending approval (call key: true to
    // approve) and continues the run with the answer. With `approvalId`, nothing is posted unless
    // that is the approval pending there: decisions made on one approval never answer another.
    QCoro::Task<> submitApproval(QMap<QString, bool> decisions, std::optional<QString> approvalId = std::nullopt);

    // ---- stopping, running again, recovering ----
    // Stops the active chat's run: its stream, its tool exchange and running tools, an approval
    // being posted; the composer is free at once.
    void stop();
    // Sends the chat's stopped turn again.
    void runAgain(const QString &chatId);
    // Re-attaches to the server's runs that local chats still wait for; once per page, after the
    // chat store has loaded the account.
    QCoro::Task<> recoverRuns();

    // ---- written files, kept by the client-tool round ----
    QList<WrittenFile> files(const QString &chatId) const { return m_toolRound->writtenFiles().files(chatId); }
    WrittenFileLog &writtenFiles() { return m_toolRound->writtenFiles(); }

Q_SIGNALS:
    // Coalesced per frame, and told in this order: another chat is the active one; a chat's own
    // stored fields changed (model, workspace, title, a turn's cut); the chat's run record or its
    // messages changed.
    void viewChanged();
    void chatChanged(const QString &chatId);
    void runChanged(const QString &chatId);
    // The thread should follow to its end; `force` turns following back on (coalesced).
    void scrollToEndRequested(bool force);
    // The controller changed the composer's text.
    void inputChanged(const QString &text);
    void filesChanged(const QString &chatId);
    // A notice for the window's snack bar.
    void snackRequested(const Notice &notice);
    void settingsChanged();

private:
    using Account = RunAccount;
    // A new turn accepted for a chat and the run record claimed for it.
    struct StartTicket {
        explicit StartTicket(TurnScope s) : scope(std::move(s)) {}

        QString chatId;
        QString text;
        QList<ChatMessage> history;
        QList<Json> documents;
        QStringList images;
        bool tookAttachments = false;
        // The attachments' chat: the open one when the send made the chat (""), else the chat.
        QString attachmentKey;
        QString clientTurnId;
        // The turn, from its claim on.
        TurnScope scope;
    };

    ChatRun *recordFor(const std::optional<QString> &chatId) const;
    // The work the chat's record serves now, for the account signed in now.
    TurnScope scopeOf(const QString &chatId);
    Account accountNow() const;
    bool sameAccount(const Account &account) const;

    QCoro::Task<> inject(QString chatId, QString text);
    void holdAsQueued(ChatRun &run, const QString &chatId, const QString &text);
    // Steps of a new turn that need no wait; none when the turn is refused.
    std::optional<StartTicket> acceptStart(const QString &text, const std::optional<QString> &cid, bool isOverride);
    QCoro::Task<> runStart(StartTicket ticket);
    // What a new turn's request takes besides the ticket, gathered while the turn waits.
    struct TurnContext;
    // The attached images as the stored message keeps them.
    QCoro::Task<QStringList> thumbnailsOf(QStringList images);
    // The turn's row, its record made ready, its attachments taken; where the turn runs.
    TurnContext beginTurn(const StartTicket &ticket, const std::optional<QStringList> &thumbnails);
    // The server's transcript capability, the project key and rules; none when the turn is over.
    QCoro::Task<std::optional<TurnContext>> gatherContext(StartTicket ticket, TurnContext context);
    AgentLoopRequest turnRequest(const StartTicket &ticket, const TurnContext &context,
                                 const server_transcript::TurnBody &body) const;
    // A start that could not go on frees its record.
    void abandonStart(const StartTicket &ticket);
    QCoro::Task<> drive(QPointer<LoopRun> loop, QString chatId, bool recovered = false, bool listedDone = true);
    void onLoopEvent(const TurnScope &scope, LoopRun *loop, bool recovered, const QSet<QString> &skip,
                     const LoopEvent &event);
    // Runs the tools an answer asks for and settles what the round ends with.
    QCoro::Task<> runTools(TurnScope scope, ToolsAsked tools);
    void settleEcho(const QString &chatId, const SentTurn &sent, const std::optional<QString> &echoed,
                    const std::optional<QString> &transcript, bool completed, bool sameTurn);
    void settleRecovered(std::optional<FinalPayload> payload, QString chatId, bool listedDone);
    QCoro::Task<> recoverOne(run_recovery::RecoverTarget target);
    void endRecovery(const QString &chatId);
    QSet<QString> rowsSinceLastQuestion(const QString &chatId) const;
    void ackAnswer(const QString &chatId, const FinalPayload &payload);
    void startWatchdog(ChatRun &run, const QString &chatId);
    void clearInput();
    void settled(const QString &runId);

    // The store's changes of the chats, handed to the view's frames.
    void tellViewOfStoredChats();
    void repaint(const QString &chatId);
    void scrollToEnd(bool force = false);
    void snack(const QString &text, int durationMs = Notice::shortMs);
    void snack(Notice notice);

    Services m_services;
    Timings m_timings;
    Hooks m_hooks;
    bool m_opened = false;
    bool m_disposed = false;
    int m_chatProbeId = 0;
    int m_authProbeId = 0;
    // What the work the page started sees of it; it outlives the controller.
    std::shared_ptr<PageLife> m_page = std::make_shared<PageLife>();
    std::unique_ptr<SettledRuns> m_ownSettled;
    SettledRuns *m_settled = nullptr;

    std::map<QString, std::unique_ptr<ChatRun>> m_runs;
    QHash<QString, std::optional<QString>> m_statusBeforeRecovery;
    bool m_recovering = false;
    std::unique_ptr<ClientToolRound> m_toolRound;
    std::unique_ptr<Approvals> m_approvals;

    QString m_input;
    ChatViewSettings m_view;

    // The sensors and the attachments read the flags, which outlive them.
    std::unique_ptr<FeatureFlags> m_features;
    std::unique_ptr<ServerCatalogue> m_catalogue;
    std::unique_ptr<GovernanceSensors> m_sensors;
    std::unique_ptr<ComposerAttachments> m_attachments;
    std::unique_ptr<WorkspacePicker> m_workspace;

    FrameCoalescer m_frame;
};
