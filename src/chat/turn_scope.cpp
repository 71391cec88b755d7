/*
 * Ties a turn's waiting work to the state it began under. TurnScope copies share one RunTurn and
 * one PageLife through shared pointers, so a turn ended or a page hidden is seen by every copy.
 * RunAccount snapshots the signed-in account so the work can check after a wait that it still acts
 * for the same one.
 */
#include "chat/turn_scope.h"

#include "chat/frame_coalescer.h"
#include "core/state/auth.h"
#include "core/transport.h"

RunAccount RunAccount::of(const AuthStore *auth)
{
    // Without a store the account stays the default: not authed, with an empty backend and user
    // id.
    RunAccount account;
    if (auth) {
        account.authed = auth->isAuthed();
        account.backend = auth->backend();
        account.userId = auth->userId();
    }
    return account;
}

// Example: begun with no user id and now "u1" on the same backend still holds; begun as "u1" and
// now "u2" does not.
bool RunAccount::heldBy(const RunAccount &now) const
{
    if (now.authed != authed || now.backend != backend)
        return false;
    // A session restored without its user id learns it later; that is still the same account.
    return userId.isEmpty() || now.userId == userId;
}

RunTurn::RunTurn(quint64 generation) : m_generation(generation), m_cancel(std::make_unique<CancelHandle>())
{
}

RunTurn::~RunTurn() = default;

void RunTurn::cancel()
{
    m_cancel->cancel();
}

CancelHandle RunTurn::cancelHandle() const
{
    return *m_cancel;
}

TurnScope::TurnScope(QString chatId, ChatRun *run, std::shared_ptr<RunTurn> turn, RunAccount account,
                     const AuthStore *auth, std::shared_ptr<const PageLife> page, FrameCoalescer *frame)
    : m_chatId(std::move(chatId)), m_run(run), m_turn(std::move(turn)), m_account(std::move(account)), m_auth(auth),
      m_page(std::move(page)), m_frame(frame)
{
}

TurnScope::~TurnScope() = default;
TurnScope::TurnScope(const TurnScope &) = default;
TurnScope &TurnScope::operator=(const TurnScope &) = default;

quint64 TurnScope::generation() const
{
    return m_turn->generation();
}

CancelHandle TurnScope::cancel() const
{
    return m_turn->cancelHandle();
}

bool TurnScope::pageShown() const
{
    return m_page && m_page->shown;
}

bool TurnScope::over() const
{
    return m_turn->over();
}

bool TurnScope::sameAccount() const
{
    return m_account.heldBy(RunAccount::of(m_auth));
}

void TurnScope::repaint() const
{
    // m_frame is a QPointer, so a destroyed coalescer reads as null here and no repaint or scroll
    // is requested.
    if (pageShown() && m_frame)
        m_frame->markRun(m_chatId);
}

void TurnScope::scrollToEnd(bool force) const
{
    if (pageShown() && m_frame)
        m_frame->requestScroll(force);
}
