/*
 * Keeps a label's text at the physical start edge of its layout direction. alignLabel sets the
 * alignment, marks the label with a property and attaches a Follower, parented to the label, that
 * reapplies it on each layout direction change. alignLabels walks a widget tree and treats marked
 * or start-aligned labels the same way.
 */
#include "ui/kit/start_align.h"

#include <QEvent>
#include <QLabel>
#include <QObject>

namespace start_align {

namespace {

constexpr char kMarked[] = "bxStartAligned";

void apply(QLabel *label)
{
    const Qt::Alignment vertical = label->alignment() & Qt::AlignVertical_Mask;
    const Qt::Alignment side = label->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    // AlignAbsolute makes left and right physical edges, so an RTL label with AlignVCenter becomes
    // AlignVCenter|AlignRight|AlignAbsolute.
    const Qt::Alignment wanted = vertical | side | Qt::AlignAbsolute;
    if (label->alignment() != wanted)
        label->setAlignment(wanted);
}

// Follows the label's layout direction.
class Follower : public QObject {
public:
    explicit Follower(QLabel *label) : QObject(label), m_label(label) { label->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && event->type() == QEvent::LayoutDirectionChange)
            apply(m_label);
        // Returning false lets the label still handle the event itself.
        return false;
    }

private:
    QLabel *m_label;
};

bool atStart(const QLabel *label)
{
    const Qt::Alignment h = label->alignment() & Qt::AlignHorizontal_Mask;
    // AlignLeading is AlignLeft without AlignAbsolute.
    return h == Qt::AlignLeft || h == Qt::Alignment();
}

} // namespace

void alignLabel(QLabel *label)
{
    if (!label)
        return;
    apply(label);
    // The mark keeps repeated calls from attaching a second Follower.
    if (!label->property(kMarked).toBool()) {
        label->setProperty(kMarked, true);
        new Follower(label);
    }
}

void alignLabels(QWidget *root)
{
    if (!root)
        return;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        // The mark check is needed because an RTL label already aligned reads
        // AlignRight|AlignAbsolute, which atStart rejects.
        if (label->property(kMarked).toBool() || atStart(label))
            alignLabel(label);
    }
}

} // namespace start_align
