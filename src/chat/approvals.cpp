/*
 * Posts the user's decisions on a chat run's pending approval and settles the run afterwards.
 * claim checks that the page is shown, that an approval is pending, that none is being submitted
 * and that the run is not stopped; it then snapshots the approval into a shared Submission and
 * marks the run as claimed. submit renews the token and posts the decisions, and after each await
 * it checks again that this object and the turn are still current. A stale turn is abandoned,
 * which releases the claim, while fail turns the failure of a current one into an assistant note
 * and an error status.
 */
#include "chat/approvals.h"

#include "chat/chat_run.h"
#include "chat/chat_view_settings.h"
#include "chat/client_tool_round.h"
#include "chat/turn_scope.h"
#include "core/api.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/text_util.h"
#include "core/transport.h"

#include <QPointer>

#include <utility>

namespace {

const QString kAssistant = QStringLiteral("assistant");

// Only the approval's own calls are decided: a key left from an earlier approval is not sent.
Json decisionsFor(const PendingApproval &approval, const QMap<QString, bool> &decisions)
{
    Json approvals = Json::object();
    for (const PendingCall &call : approval.pending) {
        // This is the same key rule as approval_rows::callKey, so the keys the panel produces
        // match here.
        const QString key = call.id.value_or(call.name);
        if (decisions.contains(key))
            approvals[json::toStd(key)] = decisions.value(key);
    }
    return approvals;
}

// What the failure note adds after its text.
QString failureReason(std::exception_ptr error)
{
    // Rethrowing is how the type behind an exception_ptr is inspected: an API refusal gives its
    // message, a standard exception its what(), and anything else an empty reason.
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.message;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QString();
}

} // namespace

struct Approvals::Submission {
    explicit Submission(TurnScope s) : scope(std::move(s)) {}

    TurnScope scope;
    PendingApproval approval;
    Json decisions;
    QString failureText;
};

Approvals::Approvals(ChatServices services, const ChatViewSettings &view, QObject *parent)
    : QObject(parent), m_services(services), m_view(view)
{
}

Approvals::~Approvals() = default;

QCoro::Task<Approvals::End> Approvals::submit(TurnScope scope, QMap<QString, bool> decisions,
                                              std::optional<QString> approvalId)
{
    const QPointer<Approvals> self(this);
    const SubmissionPtr s = claim(scope, decisions, approvalId);
    if (!s)
        co_return End{};
    const End abandoned{End::Kind::abandoned, std::nullopt};
    try {
        if (m_services.auth) {
            auto renewal = m_services.auth->ensureFreshToken();
            co_await std::move(renewal);
        }
        // The page, the turn or this object can all go away during the token renewal; the claim is
        // only released while this object still exists.
        if (!self || !current(*s)) {
            if (self)
                abandon(*s);
            co_return abandoned;
        }
        auto post = ApiClient(m_services.session)
                        .approve(s->approval.approvalId, s->decisions, m_view.approvalMode(),
                                 ClientToolRound::toolSchemas(m_services.mcp), s->scope.run().model(),
                                 m_view.supervisor(), s->scope.cancel());
        FinalPayload answer = co_await std::move(post);
        if (!self || !current(*s)) {
            if (self)
                abandon(*s);
            co_return abandoned;
        }
        co_return End{End::Kind::answered, std::move(answer)};
    } catch (...) {
        if (!self || !current(*s)) {
            if (self)
                abandon(*s);
            co_return abandoned;
        }
        fail(*s, std::current_exception());
        co_return End{End::Kind::failed, std::nullopt};
    }
}

Approvals::SubmissionPtr Approvals::claim(const TurnScope &scope, const QMap<QString, bool> &decisions,
                                          const std::optional<QString> &approvalId)
{
    if (!scope.pageShown())
        return nullptr;
    ChatRun &run = scope.run();
    // A second click while the first is on its way posts nothing.
    if (!run.pendingApproval() || run.submitting() || run.stopped())
        return nullptr;
    // Decisions meant for an approval other than the one now pending are dropped, for example a
    // click on a panel that has already been replaced.
    if (approvalId && *approvalId != run.pendingApproval()->approvalId)
        return nullptr;
    const SubmissionPtr s = std::make_shared<Submission>(scope);
    s->approval = *run.pendingApproval();
    s->decisions = decisionsFor(s->approval, decisions);
    s->failureText = L10nX::tr(QStringLiteral("approval_failed"));
    // A stop ends the post through the turn's cancel handle.
    run.claimApproval();
    scope.repaint();
    return s;
}

bool Approvals::current(const Submission &s) const
{
    return s.scope.current() && !s.scope.run().stopped();
}

void Approvals::abandon(const Submission &s)
{
    // Once the turn is over, its run is left untouched.
    if (s.scope.over())
        return;
    s.scope.run().releaseApproval();
    s.scope.repaint();
}

void Approvals::fail(const Submission &s, std::exception_ptr error)
{
    const QString why = failureReason(error);
    const QString &chatId = s.scope.chatId();
    // The note is the failure text, a space, then the reason; when the reason is empty it ends in
    // that space.
    m_services.chats->addMessageTo(chatId, kAssistant, s.failureText + QLatin1Char(' ') + why);
    m_services.chats->setStatus(chatId, QStringLiteral("error"));
    ChatRun &run = s.scope.run();
    run.stopWatchdog();
    run.dropApproval();
    s.scope.repaint();
}

#include "moc_approvals.cpp"
