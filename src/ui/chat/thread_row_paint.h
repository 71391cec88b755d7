#pragma once

#include "core/assurance.h"

#include <QList>
#include <QPalette>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class MarkdownDocument;
class QFont;
class QPainter;
class QTextDocument;
struct ChatMessage;
struct MarkdownOptions;

// How a message row of the thread is laid out and drawn: the user's text in its bubble with the
// thumbnails above it, an answer as rendered Markdown with its copy button and assurance chips.
namespace thread_row_paint {

// The side of a thumbnail, and the widest a user's text runs.
constexpr int thumbSize = 150;
constexpr int userTextWidth = 560;

struct ChipPaint {
    assurance::AssuranceKind kind = assurance::AssuranceKind::verdict;
    QString text;
    bool green = false;
    QRect rect;
};

// How one message row is drawn at one width, theme and language; rectangles in column
// coordinates, left to right (mirrored when drawn right to left).
struct RowLayout {
    RowLayout();
    ~RowLayout();
    RowLayout(const RowLayout &) = delete;
    RowLayout &operator=(const RowLayout &) = delete;

    std::unique_ptr<QTextDocument> plain;       // the user's text
    std::unique_ptr<MarkdownDocument> markdown; // an answer
    QTextDocument *doc = nullptr;               // whichever of the two; none when blank
    QString content;
    bool user = false;
    int height = 0;
    QRect text;
    QRect bubble;
    QList<QRect> images;
    QRect copy;
    QList<ChipPaint> chips;
    // A long user's text still being laid out: how much of it the document holds (-1 once whole).
    // Meanwhile the bubble and the height are those the whole text is expected to take.
    qsizetype filled = -1;
    // Under a user's bubble: what the turn's cap left out of the text when it was sent.
    QString note;
    QRect noteRect;
};

// A user's text longer than this is laid out a slice at a time, after the first one, at the
// bubble's full width (which a text that long all but always takes): laying it out in one go
// would hold the window for seconds.
constexpr qsizetype kFillUnits = 8'000;

// What trimming would leave nothing of, without the copy trimming makes of a long answer.
bool blank(const QString &text);
// The font of the messages' text.
QFont bodyFont();

// The assurance chips of an answer, their texts in the current language (not yet placed).
QList<ChipPaint> chipsFor(const ChatMessage &m);

// An answer in the thread: a row keeps the height it was measured at, so a giant answer shows its
// start and points to its copy button rather than growing in place.
MarkdownOptions threadMarkdown();

// The layout of a message at a column width; `copySize` is the size of the copy button. `built`,
// when given, is the answer's document built beforehand at this width and look.
std::shared_ptr<RowLayout> buildLayout(const ChatMessage &m, int width, QSize copySize,
                                       std::unique_ptr<MarkdownDocument> built = nullptr);

// Adds about `units` more of a long user's text to its layout (cut after a line's end), laid out;
// true once the layout holds the whole text.
bool fillLayout(RowLayout &layout, qsizetype units);

// A rectangle of a row's layout as drawn in a column of that width, mirrored right to left.
QRect mirrored(const QRect &r, int columnWidth, bool rtl);

// The height a row not laid out yet counts with, from its text's length and line count and its
// number of images.
int estimatedHeight(int chars, int lines, int images, bool user, int width);

// A thumbnail of an image given as a data address: cropped to fill its rounded square, or an empty
// square when it cannot be read.
QPixmap thumbnail(const QString &dataUrl, qreal dpr);

// What the view hands the painter of one row.
struct RowPaint {
    QPoint at;           // the row's top left in the viewport
    int columnWidth = 0; // the column the row is mirrored in, right to left
    bool rtl = false;
    QRect exposed; // the part to paint, in viewport coordinates
    QPalette palette;
    std::function<QPixmap(int image)> thumbnail;
    std::function<QPixmap()> copyButton;
    bool textLive = false; // the live row's own widget shows the text
    bool copyLive = false; // and its copy button
};

// Paints the part of a row inside `how.exposed`.
void paintRow(QPainter &p, const RowLayout &layout, const RowPaint &how);

} // namespace thread_row_paint
