#include "chat/approvals.h"

#include "chat/chat_run.h"
#include "chat/client_tool_round.h"
#include "chat/run_host.h"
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
        const QString key = call.id.value_or(call.name);
        if (decisions.contains(key))
            approvals[json::toStd(key)] = decisions.value(key);
    }
    return approvals;
}

// What the failure note adds after its text.
QString failureReason(std::exception_ptr error)
{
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
    QString chatId;
    ChatRun *run = nullptr;
    PendingApproval approval;
    Json decisions;
    QString failureText;
    quint64 generation = 0;
    RunAccount account;
    CancelHandle cancel;
};

Approvals::Approvals(RunHost &host, ClientToolRound &tools, ApprovalNeeds needs, QObject *parent)
    : QObject(parent), m_host(host), m_tools(tools), m_needs(needs)
{
}

Approvals::~Approvals() = default;

QCoro::Task<> Approvals::submit(QMap<QString, bool> decisions, std::optional<QString> approvalId)
{
    const QPointer<Approvals> self(this);
    const SubmissionPtr s = claim(decisions, approvalId);
    if (!s)
        co_return;
    auto posting = post(s);
    const Outcome outcome = co_await std::move(posting);
    if (!self || outcome.abandoned)
        co_return;
    if (outcome.tools) {
        // Still submitting while the tools the approval led to run.
        auto exchange = m_tools.run(*outcome.tools, s->chatId, outcome.cursor, false);
        co_await std::move(exchange);
        if (!self || !m_host.stillCurrent(s->chatId, s->generation, s->account))
            co_return;
    }
    finish(*s);
}

Approvals::SubmissionPtr Approvals::claim(const QMap<QString, bool> &decisions,
                                          const std::optional<QString> &approvalId)
{
    if (!m_host.isShown())
        return nullptr;
    const std::optional<QString> activeId = m_needs.chats->activeId();
    if (!activeId)
        return nullptr;
    ChatRun &run = m_host.ensureRun(*activeId);
    // A second click while the first is on its way posts nothing.
    if (!run.pendingApproval || run.submitting || run.stopped)
        return nullptr;
    if (approvalId && *approvalId != run.pendingApproval->approvalId)
        return nullptr;
    const SubmissionPtr s = std::make_shared<Submission>();
    s->chatId = *activeId;
    s->run = &run;
    s->approval = *run.pendingApproval;
    s->decisions = decisionsFor(s->approval, decisions);
    s->failureText = L10nX::tr(QStringLiteral("approval_failed"));
    s->generation = run.generation;
    s->account = m_host.accountNow();
    run.submitting = true;
    run.cancelWork = [cancel = s->cancel]() mutable { cancel.cancel(); };
    m_host.repaint(s->chatId);
    return s;
}

QCoro::Task<Approvals::Outcome> Approvals::post(SubmissionPtr s)
{
    const QPointer<Approvals> self(this);
    try {
        if (m_needs.auth) {
            auto renewal = m_needs.auth->ensureFreshToken();
            co_await std::move(renewal);
        }
        if (!self || !current(*s)) {
            if (self)
                abandon(*s);
            co_return Outcome{true, std::nullopt, 0};
        }
        ChatRun &run = *s->run;
        auto post = ApiClient(m_needs.session)
                        .approve(s->approval.approvalId, s->decisions, m_host.approvalMode(), m_tools.toolSchemas(),
                                 run.model, m_host.supervisor(), s->cancel);
        const FinalPayload answer = co_await std::move(post);
        if (!self || !current(*s)) {
            if (self)
                abandon(*s);
            co_return Outcome{true, std::nullopt, 0};
        }
        co_return settle(*s, answer);
    } catch (...) {
        if (!self || !current(*s)) {
            if (self)
                abandon(*s);
            co_return Outcome{true, std::nullopt, 0};
        }
        fail(*s, std::current_exception());
        co_return Outcome{};
    }
}

bool Approvals::current(const Submission &s) const
{
    return m_host.stillCurrent(s.chatId, s.generation, s.account) && !s.run->stopped;
}

void Approvals::abandon(const Submission &s)
{
    if (s.run->generation != s.generation)
        return;
    s.run->submitting = false;
    s.run->cancelWork = nullptr;
    m_host.repaint(s.chatId);
}

Approvals::Outcome Approvals::settle(const Submission &s, const FinalPayload &answer)
{
    ChatRun &run = *s.run;
    if ((!run.runId || run.runId->isEmpty()) && !answer.runId.isEmpty())
        run.runId = answer.runId;
    ClientToolRound::showProgress(run, answer, answer.traceCursor < 0 ? answer.trace.size() : answer.traceCursor);
    m_host.repaint(s.chatId);
    Outcome outcome;
    if (answer.pendingApproval && !answer.pendingApproval->pending.isEmpty()) {
        run.pendingApproval = answer.pendingApproval;
    } else if (answer.pendingClientTools && !answer.pendingClientTools->calls.isEmpty()) {
        run.pendingApproval.reset();
        outcome.tools = *answer.pendingClientTools;
        outcome.cursor = answer.trace.size();
    } else {
        const QString reasoning = text::trimmed(answer.finalReasoning);
        if (!reasoning.isEmpty())
            run.events.append(LoopEvent{LoopKind::think, Json{{"text", json::toStd(reasoning)}}});
        if (!text::trimmed(answer.answer).isEmpty()) {
            m_needs.chats->addMessageTo(s.chatId, kAssistant, answer.answer, answer);
            m_host.ackAnswer(s.chatId, answer);
        }
        m_needs.chats->setStatus(s.chatId, QStringLiteral("done"));
        run.stopWatchdog();
        run.pendingApproval.reset();
    }
    m_host.repaint(s.chatId);
    return outcome;
}

void Approvals::fail(const Submission &s, std::exception_ptr error)
{
    const QString why = failureReason(error);
    m_needs.chats->addMessageTo(s.chatId, kAssistant, s.failureText + QLatin1Char(' ') + why);
    m_needs.chats->setStatus(s.chatId, QStringLiteral("error"));
    s.run->stopWatchdog();
    s.run->pendingApproval.reset();
    m_host.repaint(s.chatId);
}

void Approvals::finish(const Submission &s)
{
    s.run->submitting = false;
    s.run->cancelWork = nullptr;
    m_host.repaint(s.chatId);
    m_host.maybeDrainQueue(s.chatId);
    m_host.scrollToEnd(false);
}

#include "moc_approvals.cpp"
