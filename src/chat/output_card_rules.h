#pragma once

#include "chat/run_cards.h"

#include <QByteArray>
#include <QString>

// What an output card shows of one tool call, without drawing it.
namespace output_card {

// The last segment of a path split at every "/" and every backslash.
QString base(const QString &path);
// The body of an edit card, the observation of every other.
QString mainText(const RunCard &card);
// The picture a fetch card's observation carries as a base64 data address; empty when none or
// when it does not decode.
QByteArray inlineImage(const RunCard &card);
// A card opens when it has a picture or its main text is not blank.
bool canOpen(const RunCard &card, bool hasImage);
// The first line of the observation (else the body) that is not blank, untrimmed, cut to 100.
QString preview(const RunCard &card);
// The badge: a tool card's own name in upper case, else the kind's badge text.
QString badge(const RunCard &card);
// The main text as the open card shows it: at most 12,000 characters, a cut marked with "…".
QString shownText(const QString &text);

inline constexpr qsizetype kShownChars = 12'000;

} // namespace output_card
