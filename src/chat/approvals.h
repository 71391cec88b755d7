#pragma once

#include "chat/chat_services.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

class ChatViewSettings;
class TurnScope;

// The approvals of the chat page: the user's decisions on the calls a run holds for approval are
// posted, and the server's answer goes back to the caller, which settles it: another approval,
// the client-tool round it asks for, or the answer itself.
class Approvals : public QObject {
    Q_OBJECT
public:
    // `view` gives the approval mode and the supervisor switch the post carries; it outlives the
    // approvals.
    Approvals(ChatServices services, const ChatViewSettings &view, QObject *parent = nullptr);
    ~Approvals() override;

    // How a post of decisions ended.
    struct End {
        enum class Kind {
            none,      // nothing to post: no approval pending there, or one on its way already
            abandoned, // a stop, a newer turn or another account took over
            failed,    // the failure is told on the chat
            answered,  // the server's answer, for the caller to settle
        };
        Kind kind = Kind::none;
        std::optional<FinalPayload> answer;
    };

    // Posts the user's decisions on the pending approval of the scope's chat (call key: true to
    // approve); the record stays submitting until the caller releases it. With `approvalId`,
    // nothing is posted unless that is the approval pending there: decisions made on one approval
    // never answer another.
    QCoro::Task<End> submit(TurnScope scope, QMap<QString, bool> decisions,
                            std::optional<QString> approvalId = std::nullopt);

private:
    // One post of decisions, shared by its steps.
    struct Submission;
    using SubmissionPtr = std::shared_ptr<Submission>;

    // Claims the record for the post; none when there is nothing to post.
    SubmissionPtr claim(const TurnScope &scope, const QMap<QString, bool> &decisions,
                        const std::optional<QString> &approvalId);
    // The run and the page still serve the turn the post began for.
    bool current(const Submission &s) const;
    // A wait that ended for another account or a stopped run frees the record it still owns.
    void abandon(const Submission &s);
    void fail(const Submission &s, std::exception_ptr error);

    ChatServices m_services;
    const ChatViewSettings &m_view;
};
