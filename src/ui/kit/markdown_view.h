#pragma once

#include "ui/kit/markdown_document.h"
#include "ui/kit/markdown_slicer.h"
#include "ui/kit/markdown_style.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVariant>

#include <optional>

class QAbstractButton;
class QMimeData;

// The copy button of one code block: a copy icon, or a green check mark for a while after a tap.
// Each tap schedules its own reset, so after quick taps the mark goes a while after the first.
// Its tooltips are fixed English texts.
class CopyCodeButton : public QToolButton {
    Q_OBJECT
public:
    explicit CopyCodeButton(QWidget *parent = nullptr);

    void setCode(const QString &code) { m_code = code; }
    const QString &code() const { return m_code; }
    bool copied() const { return m_copied; }
    // How long the check mark stays (1,400 ms); tests shorten it.
    void setCopiedMs(int ms) { m_copiedMs = ms; }
    void restyle();

private:
    void copy();
    void showCopied(bool copied);

    QString m_code;
    bool m_copied = false;
    int m_copiedMs = 1400;
};

// A selectable, read-only view of a Markdown document that is as tall as its content at its
// width, with a copy button on each code block. Taps (or Enter) on a link with a target emit
// linkActivated; nothing is ever opened or loaded by the view itself.
class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget *parent = nullptr);
    explicit MarkdownView(const MarkdownOptions &options, QWidget *parent = nullptr);

    MarkdownDocument *markdownDocument() const { return m_doc; }
    void setMarkdown(const QString &text) { m_doc->setMarkdown(text); }
    const QString &markdown() const { return m_doc->markdown(); }

    QList<CopyCodeButton *> copyButtons() const { return m_buttons; }
    // How long code copy buttons keep their check mark; tests shorten it.
    void setCopiedMs(int ms);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QVariant loadResource(int type, const QUrl &name) override;

    // The "Show all" button of a text past the limits, or none.
    QAbstractButton *showAllButton() const;

Q_SIGNALS:
    void linkActivated(const QString &target, const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    void contentChanged();
    void forgetHeights();
    void placeButtons();
    void placeShowAll();
    void onAnchor(const QUrl &url);

    MarkdownDocument *m_doc = nullptr;
    QList<CopyCodeButton *> m_buttons;
    QToolButton *m_showAll = nullptr;
    int m_copiedMs = 1400;
    // The heights last measured, at the two widths a scroll area asks (with its scroll bar and
    // without); any change of the content or of the font forgets them.
    struct Measured {
        int width = -1;
        int height = 0;
    };
    mutable Measured m_measured[2];
    mutable int m_lastMeasured = 0;
    std::optional<QPointF> m_releasePos;
};

// Copies a whole answer: a copy icon with the tooltip "Copy answer", or for a while after the last
// tap "Copied" and a green check mark. The reset timer goes with the button.
class CopyAnswerButton : public QToolButton {
    Q_OBJECT
public:
    explicit CopyAnswerButton(const QString &text = {}, QWidget *parent = nullptr);

    const QString &answer() const { return m_text; }
    bool copied() const { return m_copied; }
    void setCopiedMs(int ms) { m_timer.setInterval(ms); }

protected:
    void changeEvent(QEvent *event) override;

private:
    void copy();
    void refresh();

    QString m_text;
    bool m_copied = false;
    QTimer m_timer;
};
