#pragma once

#include <QPlainTextDocumentLayout>

class QPlainTextEdit;

// A plain-text layout whose paragraphs each run and align by their own text, as rendered Markdown
// does: an Arabic paragraph starts at the right edge, an English one at the left, in either page
// direction. An empty paragraph takes the side of the field's layout direction, where its
// placeholder stands. (Qt's plain layout gives every paragraph the document's one alignment.)
class ParagraphDirectionLayout : public QPlainTextDocumentLayout {
    Q_OBJECT
public:
    ParagraphDirectionLayout(QTextDocument *document, QPlainTextEdit *field);

    QRectF blockBoundingRect(const QTextBlock &block) const override;

    // Gives the field a document laid out this way (its text, if any, is carried over).
    static void install(QPlainTextEdit *field);

protected:
    // A new layout direction of the field moves its empty paragraphs to the other side.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void documentChanged(int from, int charsRemoved, int charsAdded) override;

private:
    // Lays the block's lines out again with its own direction and alignment, where they differ
    // from what the plain layout gave it.
    void align(const QTextBlock &block) const;

    QPlainTextEdit *m_field;
};
