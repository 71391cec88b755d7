#pragma once

#include "chat/code_highlight.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

#include <array>

struct BXColors;
struct ThemeData;

// The look of rendered Markdown: sizes in logical pixels, line heights as factors of the size.
struct MarkdownStyle {
    bool dark = false;
    QColor accent; // links and task check boxes
    QColor body;   // text, list bullets, headings 1 to 5
    QColor muted;  // heading 6, the copy icon
    QColor fill;   // inline code, code blocks, quotes
    QColor border; // code blocks, quotes, rules, tables
    QColor quoteBar = QColor(0x25, 0x63, 0xEB);
    QColor copied = QColor(0x4A, 0xDE, 0x80); // the check mark after a copy

    QStringList families;
    QString codeFamily;
    QFont codeBase; // the theme's fixed-width font

    qreal textSize = 14.5;
    qreal textLineHeight = 1.55;
    std::array<qreal, 6> headingSizes{21, 18.5, 16.5, 15.5, 14.5, 13.5};
    qreal headingLineHeight = 1.35;
    qreal inlineCodeSize = 13;
    qreal codeLineHeight = 1.4;
    qreal tableSize = 13.5;
    qreal tableLineHeight = 1.45;
    qreal quoteBarWidth = 3;
    qreal quotePadX = 14;
    qreal quotePadY = 10;
    qreal codeRadius = 8;
    qreal quoteRadius = 6;

    // The colour of a highlighted run (plain runs take the body colour).
    std::array<QColor, 6> codeColors;

    QColor codeColor(code_highlight::Group group) const { return codeColors[size_t(group)]; }
    // A font of the text families at a size, fractional sizes kept.
    QFont font(qreal size, int weight = QFont::Normal) const;
    // The fixed-width font at a size.
    QFont codeFont(qreal size) const;

    bool operator==(const MarkdownStyle &other) const = default;
};

namespace markdown_style {

// The style of a theme and its palette extension: the brand accent (#3B82F6 dark, #2563EB light),
// the theme's body colour and the palette's fill, border and muted colours. Code colours are the
// dark editor colours on a dark theme and darker colours of the same hues, readable on the light
// fill, on a light one.
MarkdownStyle bxMarkdownStyle(const ThemeData &theme, const BXColors &colors);
// The same for the theme in effect.
MarkdownStyle bxMarkdownStyle();

} // namespace markdown_style
