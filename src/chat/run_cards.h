#pragma once

#include "core/models.h"

#include <QList>
#include <QString>

#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

// The display models of one agent run: a card per tool call paired with the observation that
// answered it, the lines of an edit, and the refusals and notices the server reported. Every
// reader accepts any payload shape: a value of an unexpected type never throws.

enum class CardKind { diff, terminal, test, search, browser, tool };

constexpr auto enumNames(CardKind)
{
    return std::array{EnumName{CardKind::diff, "diff"},       EnumName{CardKind::terminal, "terminal"},
                      EnumName{CardKind::test, "test"},       EnumName{CardKind::search, "search"},
                      EnumName{CardKind::browser, "browser"}, EnumName{CardKind::tool, "tool"}};
}

// One tool call as displayed. Only observation and ok change after the card is made.
struct RunCard {
    CardKind kind = CardKind::tool;
    QString tool;
    std::optional<QString> target;
    std::optional<QString> body;
    std::optional<QString> observation;
    bool ok = true;
    // Position in the run's event list of the action event that carried the call.
    qsizetype index = 0;
    // Position of the call within that event: with the index, what keeps a card's open state.
    qsizetype call = 0;

    bool operator==(const RunCard &) const = default;
};

struct DiffLine {
    QString sign; // "-" or "+"
    QString text;
    bool operator==(const DiffLine &) const = default;
};

struct SecurityMarker {
    QString label;
    std::optional<QString> detail;
    qsizetype index = 0;
    bool operator==(const SecurityMarker &) const = default;
};

namespace run_cards {

// One call of an action event as read: its tool name ("" when it has none) and argument map.
struct Call {
    QString name;
    Json args = Json::object();
};
// The calls of an action event's payload: a list, one present value, or none.
std::vector<Call> calls(const Json &payload);

// The cards of a whole event list, in the order of the action events and of their calls.
QList<RunCard> deriveCards(const QList<LoopEvent> &events);
CardKind cardKind(const QString &tool, const Json &args);
// A new card for a call at an event position (observation none, ok true).
RunCard cardFor(const Call &call, qsizetype index, qsizetype callNo);

// An observe event's payload read for pairing.
struct Observation {
    QString text;
    bool failure = false;
    std::optional<QString> tool;
};
Observation observationOf(const Json &payload);
// Applies an observation to a card: its text when not empty, ok false on a failure.
void applyObservation(RunCard &card, const Observation &observation);

// At most 24,000 characters are parsed.
QList<DiffLine> parseDiffLines(const QString &text);

// The marker of one event at its position (a sub-agent's refusal lifted to the top level).
std::optional<SecurityMarker> securityMarker(const LoopEvent &event, qsizetype index);
QList<SecurityMarker> securityMarkers(const QList<LoopEvent> &events);

// Folds the events of a run one at a time into its cards; the cost of one event does not grow
// with the run (pairing looks only at the open cards of one tool).
class CardFolder {
public:
    // What one event did to the cards: the first new card (cards().size() when none) and the card
    // that received an observation (-1 when none).
    struct Change {
        qsizetype firstNew = 0;
        qsizetype observed = -1;
    };

    Change append(const LoopEvent &event, qsizetype index);
    const QList<RunCard> &cards() const { return m_cards; }
    void clear();

private:
    qsizetype takeOpen(const std::optional<QString> &tool);

    QList<RunCard> m_cards;
    std::vector<bool> m_open;
    std::set<qsizetype> m_openOrder;                                 // open cards by creation
    std::unordered_map<std::string, std::deque<qsizetype>> m_byTool; // open cards per tool, lazily pruned
};

} // namespace run_cards
