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

void AccountListener::onAuthChanged()
{
    const bool authed = m_auth->isAuthed();
    const QString account = authed ? m_auth->userId() : QString();
    const bool signedOut = m_wasAuthed && !authed;
    m_wasAuthed = authed;
    if (signedOut) {
        m_lastSeen.clear();
        m_chats->signOutClear();
        return;
    }
    if (account == m_lastSeen)
        return;
    m_lastSeen = account;
    if (account.isEmpty())
        m_chats->signOutClear();
    else
        async::spawn(m_chats->loadFor(account));
}

#include "moc_account_listener.cpp"
