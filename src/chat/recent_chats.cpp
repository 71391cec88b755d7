/*
 * Turns the store's conversations into the sidebar's rows and their short texts. arrange filters
 * by a case-insensitive title search and moves pinned chats into their own section. It groups the
 * rest by workspace in the order each workspace first occurs and sorts every group newest first.
 * chatEntry copies a conversation into a row and sectionEntry makes a label row. timeAgo,
 * shortModel and workspaceName only format texts, and reusableNewChat picks an empty chat for "New
 * chat" to reopen.
 */
#include "chat/recent_chats.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace recent_chats {

QString timeAgo(qint64 updatedMs, qint64 nowMs)
{
    // Whole seconds; each unit is tested in turn, e.g. 5400 s is 90 minutes, not under 60, so it
    // gives 1 hour, "1h". A future updatedMs gives a negative count and so "now".
    const qint64 s = (nowMs - updatedMs) / 1000;
    if (s < 60)
        return QStringLiteral("now");
    if (s / 60 < 60)
        return QString::number(s / 60) + QLatin1Char('m');
    if (s / 3600 < 24)
        return QString::number(s / 3600) + QLatin1Char('h');
    if (s / 86400 < 7)
        return QString::number(s / 86400) + QLatin1Char('d');
    // The date is in local time and unpadded, e.g. "3/7".
    const QDate day = QDateTime::fromMSecsSinceEpoch(updatedMs).date();
    return QString::number(day.month()) + QLatin1Char('/') + QString::number(day.day());
}

QString shortModel(const std::optional<QString> &model)
{
    if (!model)
        return {};
    QString name = *model;
    if (name.endsWith(QLatin1String(".gguf"), Qt::CaseInsensitive))
        name.chop(5);
    // Cuts from the first separator followed by a capital Q and a digit to the end:
    // "llama-3-8b.Q4_K_M" becomes "llama-3-8b"; a lowercase "q4" is kept.
    static const QRegularExpression quant(QStringLiteral("[._-]Q\\d.*$"));
    const QRegularExpressionMatch m = quant.match(name);
    if (m.hasMatch())
        name.truncate(m.capturedStart());
    return name;
}

QString workspaceName(const QString &workspace)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    // Empty pieces are skipped, so "C:\work\proj\" gives "proj"; a text made only of slashes comes
    // back whole.
    const QStringList pieces = workspace.split(separators, Qt::SkipEmptyParts);
    return pieces.isEmpty() ? workspace : pieces.last();
}

namespace {

Entry chatEntry(const Conversation &c)
{
    Entry e;
    e.kind = Entry::Kind::Chat;
    e.id = c.id;
    e.title = c.title;
    e.updatedMs = c.updatedAt;
    e.model = c.model;
    e.status = c.status;
    e.pinned = c.pinned;
    return e;
}

Entry sectionEntry(Entry::Section section, const QString &label = {})
{
    Entry e;
    e.kind = Entry::Kind::Section;
    e.section = section;
    e.label = label;
    return e;
}

void newestFirst(QList<const Conversation *> &list)
{
    // A stable sort keeps the incoming order among chats with equal timestamps.
    std::stable_sort(list.begin(), list.end(),
                     [](const Conversation *a, const Conversation *b) { return a->updatedAt > b->updatedAt; });
}

} // namespace

Arranged arrange(const QList<Conversation> &conversations, const QString &search)
{
    const QString q = search.trimmed().toLower();
    QList<const Conversation *> pinned;
    QStringList order; // workspaces in the order they first occur
    QHash<QString, QList<const Conversation *>> groups;
    bool anyVisible = false;
    for (const Conversation &c : conversations) {
        // The search looks at titles only; an empty or blank search shows every chat.
        if (!q.isEmpty() && !c.title.toLower().contains(q))
            continue;
        anyVisible = true;
        if (c.pinned) {
            pinned.append(&c);
            continue;
        }
        // Chats without a workspace share the group under the empty key.
        const QString ws = c.workspace.value_or(QString());
        auto it = groups.find(ws);
        if (it == groups.end()) {
            order.append(ws);
            it = groups.insert(ws, {});
        }
        it->append(&c);
    }

    Arranged out;
    out.anyVisible = anyVisible;
    if (!anyVisible)
        return out;
    const bool anyNamed = std::any_of(order.cbegin(), order.cend(), [](const QString &ws) { return !ws.isEmpty(); });
    // Room for every chat, one label per group and the pinned label.
    out.entries.reserve(conversations.size() + order.size() + 1);
    if (!pinned.isEmpty()) {
        newestFirst(pinned);
        out.entries.append(sectionEntry(Entry::Section::Pinned));
        for (const Conversation *c : pinned)
            out.entries.append(chatEntry(*c));
    }
    for (const QString &ws : order) {
        QList<const Conversation *> &group = groups[ws];
        newestFirst(group);
        // An unnamed group gets a "Chats" label only when there is something to set it apart from,
        // a named workspace or the pinned section; a list of only unnamed chats has no labels at
        // all.
        if (!ws.isEmpty())
            out.entries.append(sectionEntry(Entry::Section::Workspace, workspaceName(ws)));
        else if (anyNamed || !pinned.isEmpty())
            out.entries.append(sectionEntry(Entry::Section::Chats));
        for (const Conversation *c : group)
            out.entries.append(chatEntry(*c));
    }
    return out;
}

std::optional<QString> reusableNewChat(const QList<Conversation> &conversations,
                                       const std::function<bool(const QString &id)> &runHolds)
{
    // The first match in the given order wins, so it is the newest only when the list is newest
    // first. An empty runHolds counts as no run holding anything.
    for (const Conversation &c : conversations)
        if (c.messages.isEmpty() && !(runHolds && runHolds(c.id)))
            return c.id;
    return std::nullopt;
}

} // namespace recent_chats
