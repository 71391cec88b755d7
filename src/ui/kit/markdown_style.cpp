#include "ui/kit/markdown_style.h"

#include "ui/kit/theme.h"

QFont MarkdownStyle::font(qreal size, int weight) const
{
    QFont f;
    f.setFamilies(families);
    f.setStyleHint(QFont::SansSerif);
    // Point sizes keep the halves (14.5) that pixel sizes would round away; 96 logical dpi.
    f.setPointSizeF(size * 0.75);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

QFont MarkdownStyle::codeFont(qreal size) const
{
    QFont f = codeBase;
    f.setPointSizeF(size * 0.75);
    return f;
}

namespace markdown_style {

MarkdownStyle bxMarkdownStyle(const ThemeData &theme, const BXColors &colors)
{
    MarkdownStyle s;
    s.dark = theme.isDark();
    // Links sit on the page (and in quotes and tables on the fill): readable on both.
    s.accent = theme::readableOn(theme::readableOn(s.dark ? QColor(0x3B, 0x82, 0xF6) : QColor(0x25, 0x63, 0xEB),
                                                   theme.pageBackground),
                                 colors.hover);
    s.body = theme.text;
    s.muted = colors.muted;
    s.fill = colors.hover;
    s.border = colors.border;
    s.families = theme.fontFamilies;
    s.codeFamily = theme.codeFamily;
    s.codeBase = theme.codeFont();
    if (s.dark) {
        s.codeColors = {theme.text,
                        QColor(0x6A, 0x99, 0x55),
                        QColor(0xCE, 0x91, 0x78),
                        QColor(0x56, 0x9C, 0xD6),
                        QColor(0xB5, 0xCE, 0xA8),
                        QColor(0xDC, 0xDC, 0xAA)};
    } else {
        // The same hues darkened to at least 4.5:1 against the light fill.
        s.codeColors = {theme.text,
                        QColor(0x3D, 0x6B, 0x2A),
                        QColor(0xA3, 0x46, 0x1F),
                        QColor(0x1F, 0x5F, 0xA8),
                        QColor(0x3E, 0x6B, 0x2C),
                        QColor(0x6B, 0x69, 0x14)};
    }
    // Code stands on the fill: each colour keeps its hue and reaches 4.5:1 there.
    for (QColor &c : s.codeColors)
        c = theme::readableOn(c, s.fill);
    // The check mark after a copy is an icon on the code block's fill (3:1).
    s.copied = theme::readableOn(s.copied, s.fill, theme::kLargeContrast);
    return s;
}

MarkdownStyle bxMarkdownStyle()
{
    return bxMarkdownStyle(theme::current(), theme::bx());
}

} // namespace markdown_style
