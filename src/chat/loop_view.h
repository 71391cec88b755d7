#pragma once

#include "chat/run_cards.h"
#include "chat/thinking.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <compare>
#include <map>
#include <optional>
#include <vector>

// The rows of the detailed view of one agent run, folded one event at a time: thoughts, remarks,
// meta lines, sub-agent activity, errors, the live answer, the tool calls' cards and the security
// markers, ordered by the event that placed them and grouped under phase headings.

enum class LoopPhase { recall, reasoning, working, review, security, imageDescription, answer };

constexpr auto enumNames(LoopPhase)
{
    return std::array{EnumName{LoopPhase::recall, "recall"},
                      EnumName{LoopPhase::reasoning, "reasoning"},
                      EnumName{LoopPhase::working, "working"},
                      EnumName{LoopPhase::review, "review"},
                      EnumName{LoopPhase::security, "security"},
                      EnumName{LoopPhase::imageDescription, "imageDescription"},
                      EnumName{LoopPhase::answer, "answer"}};
}

namespace loop_view {

// The translation key of a phase's heading ("phase_recall").
QString phaseKey(LoopPhase phase);

enum class RowType { thought, say, recall, review, mentor, subagent, error, liveAnswer, card, marker };

constexpr auto enumNames(RowType)
{
    return std::array{EnumName{RowType::thought, "thought"}, EnumName{RowType::say, "say"},
                      EnumName{RowType::recall, "recall"},   EnumName{RowType::review, "review"},
                      EnumName{RowType::mentor, "mentor"},   EnumName{RowType::subagent, "subagent"},
                      EnumName{RowType::error, "error"},     EnumName{RowType::liveAnswer, "liveAnswer"},
                      EnumName{RowType::card, "card"},       EnumName{RowType::marker, "marker"}};
}

// Where a row stands: the event position, then event rows, the live answer, open sub-agent lanes,
// cards and markers, then the call within its event. It names a row for as long as it is shown,
// so what a row keeps (a card opened by the user) stays with it when rows come before it.
struct RowKey {
    enum Group { eventRow, liveAnswer, lane, card, marker };
    qsizetype index = 0;
    int group = eventRow;
    qsizetype seq = 0;
    auto operator<=>(const RowKey &) const = default;
};

// One row's contents; which fields count depends on the type. Texts are as sent and cut to the
// row's cap; the view adds the translated words.
struct Row {
    RowType type = RowType::say;
    LoopPhase phase = LoopPhase::working;
    QString text;                    // thought, say, review, sub-agent line, error message, live answer
    std::optional<qint64> thoughtMs; // a thought's duration, above 0
    qint64 count = 0;                // recalled memories
    bool consulting = false;         // mentor: consulting, else advised
    QString model, caseText, confidence;
    std::optional<QString> errorId;
    qsizetype card = -1; // position in the folder's cards
    SecurityMarker marker;
    bool operator==(const Row &) const = default;
};

struct Item {
    RowKey key;
    Row row;
    bool operator==(const Item &) const = default;
};

// Folds the run's events in order; one event costs the same however long the run is.
class LoopFolder {
public:
    // What one event did: rows added, rows whose contents changed, rows removed.
    struct Change {
        std::vector<RowKey> added, changed, removed;
        bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
    };

    Change append(const LoopEvent &event);
    void clear();

    qsizetype eventCount() const { return m_count; }
    const std::map<RowKey, Row> &rows() const { return m_rows; }
    const QList<RunCard> &cards() const { return m_cards.cards(); }
    // The rows in order, for tests and whole rebuilds.
    QList<Item> items() const;

private:
    struct Lane {
        qsizetype index = 0;
        QString name;
        thinking::TailText text{160};
    };

    void flushAnswer();
    void put(const RowKey &key, Row row, Change &change);
    void drop(const RowKey &key, Change &change);
    void subagent(const LoopEvent &event, qsizetype i, Change &change);
    static QString laneLine(const Lane &lane);

    qsizetype m_count = 0;
    std::map<RowKey, Row> m_rows;
    run_cards::CardFolder m_cards;
    QSet<QString> m_thoughts;
    QHash<QString, Lane> m_lanes;
    // The live answer being collected.
    LoopPhase m_answerPhase = LoopPhase::answer;
    QString m_buffer;
    std::optional<qsizetype> m_answerStart;
    bool m_answerShown = false;
    bool m_final = false;
    std::vector<RowKey> m_answerRows;
};

// Whether a run's event list goes on from the `folded` events seen so far, the last of them
// `last`: then only the rest needs folding; otherwise it is another run, folded afresh.
bool extendsFolded(const QList<LoopEvent> &events, qsizetype folded, const std::optional<LoopEvent> &last);

// The rows of a whole event list.
QList<Item> buildItems(const QList<LoopEvent> &events);

// Whether a heading goes before each row: before the first, and wherever the phase changes.
QList<bool> headings(const QList<Item> &items);

} // namespace loop_view
