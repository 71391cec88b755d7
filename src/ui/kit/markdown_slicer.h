#pragma once

#include "ui/kit/markdown_document.h"
#include "ui/kit/time_slicer.h"

#include <QObject>
#include <QPointer>
#include <QString>

// Brings a document to a long text a slice at a time, on the turns of the event loop, each slice
// about sliceMs of building and laying out: the text is cut after a line's end, so a slice builds
// only the blocks it adds (and the open one before them). The document ends as a fresh build of
// the whole text would be. (A held-back rest shown whole is sliced the same way, by its document.)
class MarkdownSlicer : public QObject {
    Q_OBJECT
public:
    static constexpr int sliceUnits = 4'000; // of the first slice; later ones grow or shrink
    static constexpr int sliceMs = 4;

    explicit MarkdownSlicer(QObject *parent = nullptr);
    // Starts bringing the document to the text; the first slice comes on the next turn.
    void start(MarkdownDocument *doc, const QString &text);
    // Builds the rest now.
    void finish();
    void stop();
    bool pending() const { return m_slices.active(); }
    MarkdownDocument *document() const { return m_doc; }
    const QString &text() const { return m_text; }

Q_SIGNALS:
    // The document holds the whole text.
    void finished();

private:
    TimeSlicer::Outcome slice(qsizetype units);

    // Brings the document to the text up to a length: by the part after what it holds, unless
    // something else changed it meanwhile.
    void feed(qsizetype upTo);

    QPointer<MarkdownDocument> m_doc;
    QString m_text;
    qsizetype m_done = 0;
    quint64 m_revision = 0; // the document's, after the last slice
    TimeSlicer m_slices;
};
