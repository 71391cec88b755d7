#pragma once

#include <QLayout>
#include <QList>

// Lays its items out in a row that wraps onto further lines when the width runs out, each item at
// its preferred size, so that a narrow window never cuts a control short. Mirrors with the
// layout direction. The last item may be pinned to the end of its line (as a row whose last
// control stands apart after a flexible space).
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    // The last item stands at the end of its line rather than after the one before it.
    void setLastAtEnd(bool on) { m_lastAtEnd = on; }

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items in `rect` (only measuring unless `apply`); the height used.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    bool m_lastAtEnd = false;
};
