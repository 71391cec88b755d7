#pragma once

#include "core/json_util.h"
#include "core/models.h"

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

class ApiSession;
class AuthStore;
class ChatStore;
class ClientToolRound;
class RunHost;

// What the approvals work with, handed over by the chat controller. The stores and the session
// outlive the approvals.
struct ApprovalNeeds {
    ApiSession *session = nullptr;
    ChatStore *chats = nullptr;
    AuthStore *auth = nullptr;
};

// The approvals of the chat page: the user's decisions on the calls a run holds for approval are
// posted, and the run goes on with the server's answer: another approval, the client-tool round
// it asks for, or the answer itself.
class Approvals : public QObject {
    Q_OBJECT
public:
    // `tools` runs the calls an approval leads to; it outlives the approvals.
    Approvals(RunHost &host, ClientToolRound &tools, ApprovalNeeds needs, QObject *parent = nullptr);
    ~Approvals() override;

    // Posts the user's decisions on the active chat's pending approval (call key: true to
    // approve) and continues the run with the answer. With `approvalId`, nothing is posted unless
    // that is the approval pending there: decisions made on one approval never answer another.
    QCoro::Task<> submit(QMap<QString, bool> decisions, std::optional<QString> approvalId = std::nullopt);

private:
    // One post of decisions, shared by its steps.
    struct Submission;
    using SubmissionPtr = std::shared_ptr<Submission>;
    // How the post ended: given up (a stop, a newer turn or another account took over), settled,
    // or on to the client tools the answer asks for.
    struct Outcome {
        bool abandoned = false;
        std::optional<ClientToolRequest> tools;
        qint64 cursor = 0;
    };

    // Claims the record for the post; none when there is nothing to post.
    SubmissionPtr claim(const QMap<QString, bool> &decisions, const std::optional<QString> &approvalId);
    QCoro::Task<Outcome> post(SubmissionPtr s);
    // The run and the page still serve the turn the post began for.
    bool current(const Submission &s) const;
    // A wait that ended for another account or a stopped run frees the record it still owns.
    void abandon(const Submission &s);
    Outcome settle(const Submission &s, const FinalPayload &answer);
    void fail(const Submission &s, std::exception_ptr error);
    void finish(const Submission &s);

    RunHost &m_host;
    ClientToolRound &m_tools;
    ApprovalNeeds m_needs;
};
