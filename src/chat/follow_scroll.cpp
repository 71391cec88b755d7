/*
 * Turns scroll reports into following on or off, signalling only real changes.
 */
#include "chat/follow_scroll.h"

void FollowScroll::onScroll(int offset, int maxOffset)
{
    // Near the end turns following on; only a drop below the last offset turns it off, so the
    // first report never does.
    if (maxOffset - offset < nearEnd)
        setFollowing(true);
    else if (m_lastOffset && offset < *m_lastOffset)
        setFollowing(false); // the user moved up
    m_lastOffset = offset;
}

bool FollowScroll::scrollToEnd(bool force)
{
    if (force)
        setFollowing(true);
    return m_following;
}

void FollowScroll::setFollowing(bool on)
{
    if (on == m_following)
        return;
    m_following = on;
    Q_EMIT followingChanged(on);
}

#include "moc_follow_scroll.cpp"
