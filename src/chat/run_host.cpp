#include "chat/run_host.h"

#include "core/state/auth.h"

RunAccount RunAccount::of(const AuthStore *auth)
{
    RunAccount account;
    if (auth) {
        account.authed = auth->isAuthed();
        account.backend = auth->backend();
        account.userId = auth->userId();
    }
    return account;
}

bool RunAccount::heldBy(const RunAccount &now) const
{
    if (now.authed != authed || now.backend != backend)
        return false;
    // A session restored without its user id learns it later; that is still the same account.
    return userId.isEmpty() || now.userId == userId;
}
