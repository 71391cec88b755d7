#pragma once

// Where to point at a Markdown view's text, for tests that click or hover a piece of it. For tests
// that link the widgets.

#include "ui/kit/markdown_view.h"

#include <QPoint>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>

// Where a piece of a Markdown view's text is drawn, in its viewport.
inline QPoint pointOf(MarkdownView &view, const QString &text)
{
    QTextCursor c = view.document()->find(text);
    c.setPosition(c.selectionStart() + int(text.size()) / 2);
    return view.cursorRect(c).center();
}
