/*
 * Builds a benchmark chat of count messages, alternating user questions and long assistant answers
 * that each carry a fenced code block.
 */
#pragma once

// A long chat for the benchmarks: questions and answers with a code block each, as a real session
// holds them.

#include "core/chat_records.h"

#include <QList>
#include <QString>

inline QList<ChatMessage> longChat(int count)
{
    QList<ChatMessage> out;
    out.reserve(count);
    // Even indices are user questions and odd ones are verified assistant answers, so count 5
    // gives three questions and two answers; at holds the index.
    for (int i = 0; i < count; ++i) {
        ChatMessage m;
        m.at = i;
        if (i % 2 == 0) {
            m.role = QStringLiteral("user");
            m.content = QStringLiteral("Question %1: why does the loop in parse() never end on empty input?").arg(i);
        } else {
            m.role = QStringLiteral("assistant");
            // The tail repeats "More detail follows. " six times, adding 126 characters to each
            // answer.
            m.content =
                QStringLiteral("Answer %1. The index moves the wrong way:\n\n```cpp\nfor (int i = 0; i < n; --i)\n"
                               "    total += values[i];\n```\n\nTurn `--i` into `++i`; the same holds in "
                               "reduce() and in the two callers that copy it. ")
                    .arg(i)
                + QString(6, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("More detail follows. "));
            m.verdict = QStringLiteral("verified");
            m.modelUsed = QStringLiteral("qwen2.5-coder-7b");
        }
        out.append(m);
    }
    return out;
}
