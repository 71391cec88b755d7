#pragma once

#include "chat/chat_services.h"
#include "chat/written_file_log.h"
#include "core/capverify.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class CancelHandle;
class ChatRun;
class ChatViewSettings;
class McpStore;
class TurnScope;
struct ToolExecResult;

// The client-tool round of a chat's run: the server's tool calls run on this machine batch after
// batch, each under its capability check (the server's signing key held to the pinned one), the
// user's confirmation of a risky call and the administrator password; their results go back to
// the server until the run answers. It keeps the chats' written files, the signing key, the
// tokens' nonces seen and the password for the page's life.
class ClientToolRound : public QObject {
    Q_OBJECT
public:
    // `view` gives the mode, the approval mode and the supervisor switch a request carries; it
    // outlives the round.
    ClientToolRound(ChatServices services, ChatTimings timings, const ChatViewSettings &view,
                    QObject *parent = nullptr);
    ~ClientToolRound() override;

    // How a round ended: with the server's answer that asks for no more tools (the caller settles
    // it), or on a failure told on the chat, which is free again. Neither: a stop, a newer turn or
    // the page's end took the record over.
    struct End {
        std::optional<FinalPayload> answer;
        bool failed = false;
    };

    // Runs the server's tool calls batch after batch under their capability checks and posts the
    // results until the run answers. A negative cursor starts after the thoughts shown already;
    // `announced`: the calls were shown by the stream already.
    QCoro::Task<End> run(TurnScope scope, ClientToolRequest request, qint64 traceCursor, bool announced = false);
    // The text the confirmation of a risky call shows: every argument, in the order given, with
    // the chat and the workspace it runs for.
    static QString confirmationText(const PendingCall &call, const QString &chatTitle, const QString &workspace);
    // The schemas announced with every run request, tool result and approval: the TCP tool's,
    // then mcp_connect and every MCP tool.
    QList<Json> toolSchemas() const { return toolSchemas(m_services.mcp); }
    static QList<Json> toolSchemas(McpStore *mcp);
    // Thoughts of an answer's trace from the cursor on, and its announcements, on the record.
    static void showProgress(ChatRun &run, const FinalPayload &answer, qint64 cursor);

    WrittenFileLog &writtenFiles() { return m_files; }
    const WrittenFileLog &writtenFiles() const { return m_files; }
    // The administrator password lives no longer than the page.
    void forgetSudoPassword() { m_sudoPassword.reset(); }

private:
    // One exchange of batches for one run, shared by its steps.
    struct Exchange;
    using ExchangePtr = std::shared_ptr<Exchange>;

    // Claims the record for the exchange: its stop ends the post, the key request and the tools.
    ExchangePtr begin(const TurnScope &scope, qint64 traceCursor);
    // A stop, a newer turn or the page's end has taken the record over.
    bool stopped(const Exchange &x) const;
    // Frees the record, unless a stop or a newer turn took it over.
    void close(const Exchange &x);
    // A throw that ended the exchange, told on the chat unless the run was stopped; true when
    // told (the chat is free again).
    bool fail(const Exchange &x, std::exception_ptr error);
    // The results of one batch, by call id.
    QCoro::Task<Json> runBatch(ExchangePtr x, ClientToolRequest request, bool announced);
    QCoro::Task<Json> callResult(ExchangePtr x, ClientToolRequest request, PendingCall call, bool checked,
                                 std::optional<Json> key, bool announced);
    // The result that stands for a call the user must confirm when it may not run; none: it runs.
    QCoro::Task<std::optional<Json>> confirmCall(ExchangePtr x, PendingCall call, bool checked);
    QCoro::Task<ToolExecResult> execute(ExchangePtr x, PendingCall call);
    // The server's answer to the batch's results; none after a stop (posted once, unheard).
    QCoro::Task<std::optional<FinalPayload>> postResults(ExchangePtr x, QString requestId, Json results);

    // The server's signing key {"keyId", "pubPem"} held to the pinned key id, or none.
    QCoro::Task<std::optional<Json>> ensureBoxKey(ExchangePtr x);
    qint64 capNow() const;
    // Empty when the call may run, else the refusal reason.
    QString refusal(const ClientToolRequest &request, const PendingCall &call, const std::optional<Json> &key);
    QCoro::Task<bool> confirmTool(PendingCall call, QString chatId, QString workspace);
    QCoro::Task<std::optional<QString>> askSudoPassword();
    static QCoro::Task<std::optional<QString>> sudoFor(QPointer<ClientToolRound> self, TurnScope scope);
    // The password never travels in an observation; a rejected one is asked for again.
    void hideSudoPassword(ToolExecResult &result);

    ChatServices m_services;
    ChatTimings m_timings;
    const ChatViewSettings &m_view;
    WrittenFileLog m_files;
    // The server's signing key, the address and the pinned id it was fetched for.
    std::optional<Json> m_boxKey;
    QString m_boxKeyBase;
    QString m_boxKeyPin;
    capverify::SeenNonces m_seenNonces;
    std::optional<QString> m_sudoPassword;
};
