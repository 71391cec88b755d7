/*
 * Keeps the chat store in step with the auth store. start records the current account and
 * subscribes to changes; onAuthChanged clears or loads chats on each change; resolveAccount covers
 * a token stored without a user id through runResolve. All three share m_lastSeen, so an account
 * already loaded is not loaded again.
 */
#include "core/state/account_listener.h"

#include "core/async.h"
#include "core/state/auth.h"
#include "core/state/chats.h"

AccountListener::AccountListener(AuthStore *auth, ChatStore *chats, QObject *parent)
    : QObject(parent), m_auth(auth), m_chats(chats)
{
}

void AccountListener::start()
{
    m_lastSeen = m_auth->userId();
    m_wasAuthed = m_auth->isAuthed();
    connect(m_auth, &AuthStore::changed, this, &AccountListener::onAuthChanged, Qt::UniqueConnection);
}

void AccountListener::resolveAccount()
{
    // A count, not a flag: overlapping resolves keep isResolving true until each one ends.
    ++m_resolving;
    async::spawn(runResolve(QPointer<AccountListener>(this), m_auth, m_chats));
}

QCoro::Task<> AccountListener::runResolve(QPointer<AccountListener> self, AuthStore *auth, ChatStore *chats)
{
    const QString id = co_await auth->resolveUserId();
    if (!self)
        co_return;
    // Signed out, or signed in as someone else, while the id was on its way: not ours to load.
    if (!id.isEmpty() && auth->isAuthed() && auth->userId() == id && self->m_lastSeen != id) {
        self->m_lastSeen = id;
        co_await chats->loadFor(id);
        if (!self)
            co_return;
    }
    --self->m_resolving;
}

void AccountListener::onAuthChanged()
{
    const bool authed = m_auth->isAuthed();
    const QString account = authed ? m_auth->userId() : QString();
    // Detected from the change from signed in to signed out, so chats are cleared even when no
    // account was seen.
    const bool signedOut = m_wasAuthed && !authed;
    m_wasAuthed = authed;
    if (signedOut) {
        m_lastSeen.clear();
        m_chats->signOutClear();
        return;
    }
    // A change that keeps the same account, such as a profile update, reloads nothing.
    if (account == m_lastSeen)
        return;
    m_lastSeen = account;
    if (account.isEmpty())
        m_chats->signOutClear();
    else
        async::spawn(m_chats->loadFor(account));
}

#include "moc_account_listener.cpp"
