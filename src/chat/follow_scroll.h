#pragma once

#include <QObject>

#include <optional>

// Keeps the thread at its newest content while the user stays near the end: lets go as soon as
// the user scrolls up, takes hold again near the end or when a caller forces it. The view feeds it
// the scroll bar's moves and range changes and carries out the scrolls it asks for.
class FollowScroll : public QObject {
    Q_OBJECT
public:
    // Closer than this to the end counts as at the end (logical pixels).
    static constexpr int nearEnd = 90;

    explicit FollowScroll(QObject *parent = nullptr) : QObject(parent) {}

    bool following() const { return m_following; }

    // A scroll change: the offset and the largest offset.
    void onScroll(int offset, int maxOffset);
    // The content grew or shrank, which leaves the offset where it was (so it never reads as the
    // user moving up). True when the view should move to the new end: it follows.
    bool onRangeChanged() const { return m_following; }
    // Asks for a scroll to the end; `force` turns following on first. True when the view should
    // scroll to the end after the next frame, and then only while still following.
    bool scrollToEnd(bool force = false);

Q_SIGNALS:
    void followingChanged(bool following);

private:
    void setFollowing(bool on);

    bool m_following = true;
    std::optional<int> m_lastOffset;
};
