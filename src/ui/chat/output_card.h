#pragma once

#include "chat/run_cards.h"

#include <QImage>
#include <QWidget>

class QAbstractButton;

// One tool call of a run: a header with the kind's icon and badge, the tool, the target and a
// one-line preview of the result, and, when opened, the whole result: an edit as coloured diff
// lines, a fetched picture, or the output as selectable text. It opens by itself when the call
// had failed by the time it was first shown.
class OutputCard : public QWidget {
    Q_OBJECT
public:
    explicit OutputCard(RunCard card, QWidget *parent = nullptr);

    const RunCard &card() const { return m_card; }
    // A newer state of the same call (its observation came): the open state stays as it is.
    void setCard(RunCard card);

    bool canOpen() const;
    bool isOpen() const { return m_open; }
    // Ignored by a card that cannot open.
    void setOpen(bool open);
    void toggle();
    // The picture of a fetch card, decoded once per observation; null when none.
    const QImage &image() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void buildBody();
    int bodyHeight(int width) const;
    void place();

    RunCard m_card;
    bool m_open = false;
    mutable bool m_imageRead = false;
    mutable QImage m_image;
    QAbstractButton *m_header = nullptr;
    QWidget *m_body = nullptr;
};
