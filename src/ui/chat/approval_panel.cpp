/*
 * Shows the tool calls a chat's run is waiting on, one row each with reject and approve toggles,
 * and sends the choices back through the controller. The panel follows ChatController::runChanged
 * for its own chat id: refresh() hides it when nothing is pending, otherwise rebuilds or keeps the
 * rows and calls updateState(). The per-row decisions live in m_decisions, indexed by row, and
 * submit() spawns the controller's submission without awaiting it. Titles and argument lines are
 * elided to their width on each resize through the event filter. Language and theme changes rerun
 * retranslate() and a deferred restyle().
 */
#include "ui/chat/approval_panel.h"

#include "chat/chat_controller.h"
#include "chat/composer_rules.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "ui/kit/accessibility.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>
#include <QToolButton>

namespace {

// Pixel cap for an opened call's full-text box; fitFull() clamps to it and longer text scrolls
// inside the box.
constexpr int kFullMaxHeight = 220;
const QColor kAmberBorder(0xE0, 0xA1, 0x00, 153); // #E0A100 at 60 %
const QColor kAmber(0xB8, 0x84, 0x00);
const QColor kReject(0xD3, 0x2F, 0x2F);
const QColor kApprove(0x2E, 0x7D, 0x32);
// Appended to the title of expandable rows; the leading space keeps it apart from the text.
const QString kChevronDown = QStringLiteral(" \u25BE");
const QString kChevronUp = QStringLiteral(" \u25B4");

const QColor kEditGreen(0x34, 0xD3, 0x99);

// The icon's shape in one colour.
QPixmap recoloured(const QIcon &icon, const QColor &color)
{
    // SourceIn keeps the icon's alpha and replaces every visible pixel with the one colour.
    QPixmap pixmap = icon.pixmap(16, 16);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

// Strong focus lets the buttons be reached with Tab; auto-raise draws a frame only on hover.
QToolButton *flatButton(const QString &objectName, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoRaise(true);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return b;
}

QColor tint(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

// A selected choice is drawn in its decision colour on a faint fill of that colour; an unselected
// one in the theme's muted text and border on no fill. Focus thickens the border, the only focus
// cue the sheet keeps.
QString choiceSheet(const QColor &color, bool selected)
{
    const QColor text = selected ? color : theme::bx().muted;
    const QColor border = selected ? color : theme::bx().border;
    const QColor fill = selected ? tint(color, 36) : QColor(Qt::transparent); // a 14 % tint
    return QStringLiteral("QToolButton { color: %1; border: 1px solid %2; background: %3; border-radius: 6px;"
                          " padding: 2px 10px; font-size: 12px; font-weight: 600; }"
                          " QToolButton:focus { border-width: 2px; }")
        .arg(theme::cssColor(text), theme::cssColor(border), theme::cssColor(fill));
}

} // namespace

// build() runs first because the later calls touch its widgets. With no controller refresh() finds
// no run and the panel stays hidden.
ApprovalPanel::ApprovalPanel(ChatController *controller, QString chatId, QWidget *parent)
    : QFrame(parent), m_ctl(controller), m_chatId(std::move(chatId))
{
    setObjectName(QStringLiteral("approvalPanel"));
    build();
    if (m_ctl)
        connect(m_ctl, &ChatController::runChanged, this, [this](const QString &id) {
            if (id == m_chatId)
                refresh();
        });
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &ApprovalPanel::retranslate);
    retranslate();
    refresh();
}

ApprovalPanel::~ApprovalPanel() = default;

// The send button gets a layout of its own to hold the spinner, with a 12 px left margin before
// it.
void ApprovalPanel::build()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(12, 10, 12, 10);
    root->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_icon = new QLabel(QStringLiteral("\u270B"), this);
    m_icon->setObjectName(QStringLiteral("approvalIcon"));
    m_icon->setAccessibleName(QString());
    m_heading = new QLabel(this);
    m_heading->setObjectName(QStringLiteral("approvalHeading"));
    m_heading->setTextFormat(Qt::PlainText);
    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    m_approveAll = flatButton(QStringLiteral("approveAll"), this);
    // Ignored while a submission is under way, so the choices cannot change under it.
    connect(m_approveAll, &QToolButton::clicked, this, [this] {
        if (busy())
            return;
        m_decisions.approveAll();
        updateState();
    });
    header->addWidget(m_icon);
    header->addWidget(m_heading, 1);
    header->addWidget(m_approveAll);
    root->addLayout(header);

    m_rowsBox = new QVBoxLayout;
    m_rowsBox->setSpacing(6);
    root->addLayout(m_rowsBox);

    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    m_send = new QPushButton(this);
    m_send->setObjectName(QStringLiteral("approvalSend"));
    m_send->setFocusPolicy(Qt::StrongFocus);
    theme::setVariant(m_send, ButtonVariant::Filled);
    // The spinner sits inside the button, before its text, while the decisions travel.
    auto *inner = new QHBoxLayout(m_send);
    inner->setContentsMargins(12, 0, 0, 0);
    m_ring = new BusyRing(m_send);
    m_ring->setObjectName(QStringLiteral("approvalSpinner"));
    m_ring->hide();
    inner->addWidget(m_ring, 0, Qt::AlignVCenter);
    inner->addStretch(1);
    connect(m_send, &QPushButton::clicked, this, &ApprovalPanel::submit);
    footer->addWidget(m_send);
    root->addLayout(footer);
    restyle();
}

// False without a controller or without a run for this chat.
bool ApprovalPanel::busy() const
{
    const ChatRun *run = m_ctl ? m_ctl->runFor(m_chatId) : nullptr;
    return run && run->submitting();
}

// This and the three accessors below return null for a row outside the list.
QPushButton *ApprovalPanel::titleButton(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).title : nullptr;
}

QToolButton *ApprovalPanel::choiceButton(int row, bool approve) const
{
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    return approve ? m_rows.at(row).approve : m_rows.at(row).reject;
}

QLabel *ApprovalPanel::argumentLabel(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).args : nullptr;
}

// Also null while the row's full text is closed.
QPlainTextEdit *ApprovalPanel::fullText(int row) const
{
    if (row < 0 || row >= m_rows.size() || !m_rows.at(row).full->isVisibleTo(this))
        return nullptr;
    return m_rows.at(row).full;
}

// Hides the panel when there is no run, no pending approval, or an empty pending list. A true from
// show() or having no rows yet rebuilds the rows; otherwise the existing rows are kept and only
// restated.
void ApprovalPanel::refresh()
{
    const ChatRun *run = m_ctl ? m_ctl->runFor(m_chatId) : nullptr;
    if (!run || !run->pendingApproval() || run->pendingApproval()->pending.isEmpty()) {
        setVisible(false);
        return;
    }
    if (m_decisions.show(*run->pendingApproval()) || m_rows.isEmpty())
        rebuildRows();
    setVisible(true);
    updateState();
}

void ApprovalPanel::rebuildRows()
{
    // Old frames are hidden now, so they leave the view at once, and deleted by the event loop
    // later rather than while a signal from them may still be delivered.
    for (const Row &row : std::as_const(m_rows)) {
        row.frame->hide();
        row.frame->deleteLater();
    }
    m_rows.clear();
    const TrFn tr = L10nX::fn();
    QSet<QString> shown;
    const QList<PendingCall> &calls = m_decisions.approval().pending;
    for (int i = 0; i < calls.size(); ++i) {
        // The row index i is captured by the row's buttons, so row positions match the positions
        // m_decisions is asked about.
        const approval_rows::CallRow call = approval_rows::rowOf(calls.at(i), tr);
        shown.insert(call.expandKey());
        m_rows.append(makeRow(call, i));
        m_rowsBox->addWidget(m_rows.last().frame);
        m_rows.last().frame->show(); // at once, not when the layout gets to it
    }
    // A row that is no longer shown forgets that it was open.
    m_expanded.intersect(shown);
    // Openness is kept by key, not by position, so a rebuilt list reopens rows that still show the
    // same thing.
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_expanded.contains(m_rows.at(i).call.expandKey())) {
            m_rows.at(i).full->show();
            fitFull(m_rows.at(i));
        }
    // Gives the new rows their texts and accessible names, and through updateState() their styles.
    retranslate();
}

ApprovalPanel::Row ApprovalPanel::makeRow(const approval_rows::CallRow &call, int index)
{
    Row row;
    row.call = call;
    row.frame = new QFrame(this);
    row.frame->setObjectName(QStringLiteral("approvalRow"));
    auto *box = new QVBoxLayout(row.frame);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);

    auto *line = new QHBoxLayout;
    line->setSpacing(6);
    row.title = new QPushButton(row.frame);
    row.title->setObjectName(QStringLiteral("approvalTitle"));
    row.title->setFocusPolicy(Qt::StrongFocus);
    row.title->setFlat(true);
    // The button takes the width left; its text is cut to it.
    row.title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row.title->setMinimumWidth(60);
    // Resize events of the title reach eventFilter(), which refits its text.
    row.title->installEventFilter(this);
    if (call.edit)
        row.title->setIcon(QIcon(recoloured(style()->standardIcon(QStyle::SP_FileIcon), kEditGreen)));
    connect(row.title, &QPushButton::clicked, this, [this, index] { toggle(index); });
    line->addWidget(row.title, 1);

    row.reject = flatButton(QStringLiteral("approvalReject"), row.frame);
    row.approve = flatButton(QStringLiteral("approvalApprove"), row.frame);
    // Each is a toggle a screen reader reads as pressed while it is the row's decision.
    for (QToolButton *choice : {row.reject, row.approve}) {
        choice->setCheckable(true);
        accessibility::setRole(choice, QAccessible::Button);
    }
    connect(row.reject, &QToolButton::clicked, this, [this, index] { choose(index, false); });
    connect(row.approve, &QToolButton::clicked, this, [this, index] { choose(index, true); });
    line->addWidget(row.reject);
    line->addWidget(row.approve);
    box->addLayout(line);

    row.args = new QLabel(row.frame);
    row.args->setObjectName(QStringLiteral("approvalArgs"));
    row.args->setTextFormat(Qt::PlainText);
    row.args->setWordWrap(true);
    // Arguments read left to right even in a right-to-left layout.
    row.args->setLayoutDirection(Qt::LeftToRight);
    row.args->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row.args->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Two lines plus 2 px; fitArguments() cuts the text to about that much.
    row.args->setMaximumHeight(row.args->fontMetrics().lineSpacing() * 2 + 2);
    theme::setTone(row.args, TextTone::Muted);
    row.args->installEventFilter(this);
    // A call with no argument line shows no second line; fitArguments() skips it too.
    row.args->setVisible(!call.argumentLine.isEmpty());
    box->addWidget(row.args);

    row.full = new QPlainTextEdit(row.frame);
    row.full->setObjectName(QStringLiteral("approvalFull"));
    row.full->setReadOnly(true);
    // Read-only but selectable, so the text can be copied; with tabChangesFocus, Tab moves on to
    // the next control.
    row.full->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row.full->setFont(theme::current().codeFont(12.5));
    row.full->setLayoutDirection(Qt::LeftToRight);
    QTextOption option = row.full->document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    row.full->document()->setDefaultTextOption(option);
    row.full->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks inside a word when needed, so long tokens without spaces still wrap.
    row.full->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    row.full->setTabChangesFocus(true);
    row.full->setMaximumHeight(kFullMaxHeight);
    QString text = call.fullText;
    // A cut text gets the notice on a line of its own after it.
    if (call.cut)
        text += QLatin1Char('\n') + approval_rows::cutNotice(call, L10nX::fn());
    row.full->setPlainText(text);
    QPlainTextEdit *full = row.full;
    // Refits when the text's height changes, e.g. when rewrapping after a resize. The row is
    // looked up by its box each time, since m_rows is replaced on a rebuild; the connection ends
    // with the box.
    connect(full->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, full, [this, full] {
        for (const Row &r : std::as_const(m_rows))
            if (r.full == full)
                fitFull(r);
    });
    // Closed until toggle() opens it.
    row.full->hide();
    box->addWidget(row.full);
    return row;
}

void ApprovalPanel::choose(int row, bool approve)
{
    m_decisions.choose(row, approve);
    updateState();
}

// Ignores a row outside the list or one with nothing more to show.
void ApprovalPanel::toggle(int index)
{
    if (index < 0 || index >= m_rows.size() || !m_rows.at(index).call.expandable())
        return;
    const Row &row = m_rows.at(index);
    const QString key = row.call.expandKey();
    if (m_expanded.contains(key))
        m_expanded.remove(key);
    else
        m_expanded.insert(key);
    // Rows that show the same thing open and close together.
    for (const Row &r : std::as_const(m_rows)) {
        r.full->setVisible(m_expanded.contains(r.call.expandKey()));
        fitFull(r);
    }
    updateState();
}

// Requires a controller, no submission under way, every row decided and at least one pending call.
// The map and approval id are copied out before the task is spawned.
void ApprovalPanel::submit()
{
    if (!m_ctl || busy() || !m_decisions.allDecided() || m_decisions.approval().pending.isEmpty())
        return;
    QMap<QString, bool> decisions = m_decisions.submission();
    std::optional<QString> approvalId = m_decisions.approval().approvalId;
    auto work = m_ctl->submitApproval(std::move(decisions), std::move(approvalId));
    async::spawn(std::move(work));
    // The send button switches to its spinner at once when busy() already reports the submission.
    if (isVisible())
        updateState();
}

// d is empty while a row is undecided, so both of its toggles show unselected; d == false holds
// only for a reject.
void ApprovalPanel::updateState()
{
    const bool isBusy = busy();
    m_approveAll->setEnabled(!isBusy);
    for (int i = 0; i < m_rows.size(); ++i) {
        const Row &row = m_rows.at(i);
        const std::optional<bool> d = m_decisions.decision(i);
        row.reject->setStyleSheet(choiceSheet(kReject, d == false));
        row.approve->setStyleSheet(choiceSheet(kApprove, d == true));
        // Also exposed as a dynamic property, alongside the style sheet and the checked state.
        row.reject->setProperty("selected", d == false);
        row.approve->setProperty("selected", d == true);
        row.reject->setChecked(d == false);
        row.approve->setChecked(d == true);
        const bool open = row.full->isVisibleTo(this);
        row.title->setAccessibleDescription(
            row.call.expandable() ? L10nX::tr(open ? QStringLiteral("collapse") : QStringLiteral("show_full"))
                                  : QString());
        fitTitle(row);
    }
    m_ring->setVisible(isBusy);
    if (isBusy) {
        m_send->setIcon(QIcon());
        // The leading spaces leave room for the spinner, which sits at the left inside the button.
        m_send->setText(QStringLiteral("     ") + L10nX::tr(QStringLiteral("running_ellipsis")));
        // Left enabled so the spinner is not greyed out; submit() turns the click away while busy.
        m_send->setEnabled(true); // shows the spinner; a click does nothing
    } else {
        m_send->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
        m_send->setText(L10nX::tr(QStringLiteral("send")));
        m_send->setEnabled(m_decisions.allDecided());
    }
    // Not "Send": that is the composer's button, on the same page.
    m_send->setAccessibleName(
        L10nX::tr(isBusy ? QStringLiteral("running_ellipsis") : QStringLiteral("send_decisions")));
}

// Room is the width less the icon, the chevron and 16 px, never under 20; e.g. a 300 px edit title
// with a 16 px icon and a 10 px chevron leaves 300 − 24 − 10 − 16 = 250 px. Edit rows spend part
// of it on the word before the file name.
void ApprovalPanel::fitTitle(const Row &row)
{
    const bool open = row.full->isVisibleTo(this);
    const QString chevron = row.call.expandable() ? (open ? kChevronUp : kChevronDown) : QString();
    QFont mono = theme::current().codeFont(13);
    mono.setBold(true);
    const QFontMetrics fm(mono);
    const int iconRoom = row.call.edit ? row.title->iconSize().width() + 8 : 0;
    const int room = std::max(20, row.title->width() - iconRoom - fm.horizontalAdvance(chevron) - 16);
    QString shown;
    if (row.call.edit) {
        const QString word = L10nX::tr(QStringLiteral("edit")) + QLatin1Char(' ');
        const QString name = approval_rows::fileName(row.call.path);
        // The name is isolated as left to right, so in a right-to-left interface it still reads in
        // its own order.
        shown = word + composer::isolateLtr(fm.elidedText(name, Qt::ElideRight, room - fm.horizontalAdvance(word)));
    } else {
        shown = composer::isolateLtr(fm.elidedText(row.call.title, Qt::ElideRight, room));
    }
    // "&" is the call's own text, never a shortcut mark: "ls && curl" must read as it runs.
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    row.title->setText(shown + chevron);
    // The screen reader gets the full path or title, never the cut one.
    row.title->setAccessibleName(row.call.edit ? L10nX::tr(QStringLiteral("edit")) + QLatin1Char(' ') + row.call.path
                                               : row.call.title);
    // Expandable rows need no tooltip: the full text opens below them.
    row.title->setToolTip(row.call.expandable() ? QString() : row.call.title);
    // The text stands at the reading start of the row; what it names reads left to right.
    const QString sheet = QStringLiteral("QPushButton { text-align: %1; padding: 3px 6px; color: %2; font-family: '%3';"
                                         " font-size: 13px; font-weight: 700; }")
                              .arg(layoutDirection() == Qt::RightToLeft ? QStringLiteral("right")
                                                                        : QStringLiteral("left"),
                                   theme::cssColor(theme::current().text), mono.family());
    // Set only on a change, since fitTitle() runs on every resize and every new sheet makes the
    // button restyle.
    if (row.title->styleSheet() != sheet)
        row.title->setStyleSheet(sheet);
}

// The layout of a plain text document reports its height in lines, so the larger of that and the
// paragraph count covers wrapped lines. E.g. 3 lines at 17 px spacing with a 4 px margin and a 1
// px frame give 51 + 8 + 2 + 4 = 65 px.
void ApprovalPanel::fitFull(const Row &row)
{
    QPlainTextEdit *full = row.full;
    // As tall as its lines, wrapped ones included, up to the cap; longer texts scroll.
    const int lines = std::max(full->document()->blockCount(),
                               int(full->document()->documentLayout()->documentSize().height()));
    const int height = full->fontMetrics().lineSpacing() * std::max(1, lines)
                       + int(2 * full->document()->documentMargin()) + 2 * full->frameWidth() + 4;
    full->setFixedHeight(std::min(kFullMaxHeight, height));
}

// Cuts at twice the label's width less 24 px, never under 40; e.g. 200 px gives 376 px of text.
void ApprovalPanel::fitArguments(const Row &row)
{
    if (row.call.argumentLine.isEmpty())
        return;
    const QFontMetrics fm(row.args->font());
    // Two lines' worth, cut with an ellipsis; the full text is one tap away.
    row.args->setText(fm.elidedText(row.call.argumentLine, Qt::ElideRight, std::max(40, row.args->width() * 2 - 24)));
}

// Only resizes of the titles and argument lines are handled; every event still goes on to the base
// class.
bool ApprovalPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        for (const Row &row : std::as_const(m_rows)) {
            if (watched == row.title)
                fitTitle(row);
            else if (watched == row.args)
                fitArguments(row);
        }
    return QFrame::eventFilter(watched, event);
}

// Each toggle's accessible name carries the call's title, so a screen reader tells rows apart. The
// closing updateState() redoes the send button and title texts in the new language.
void ApprovalPanel::retranslate()
{
    m_heading->setText(L10nX::tr(QStringLiteral("approval_required")));
    m_approveAll->setText(L10nX::tr(QStringLiteral("approve_all")));
    m_approveAll->setAccessibleName(m_approveAll->text());
    m_ring->retranslate();
    for (const Row &row : std::as_const(m_rows)) {
        row.reject->setText(L10nX::tr(QStringLiteral("reject")));
        row.approve->setText(L10nX::tr(QStringLiteral("approve")));
        row.reject->setAccessibleName(L10nX::tr(QStringLiteral("reject")) + QStringLiteral(": ") + row.call.title);
        row.approve->setAccessibleName(L10nX::tr(QStringLiteral("approve")) + QStringLiteral(": ") + row.call.title);
        row.full->setAccessibleName(row.call.title);
        row.args->setAccessibleName(row.call.argumentLine);
    }
    updateState();
}

// The icon's amber is adjusted to stay readable on the panel's background at the large-text
// contrast level.
void ApprovalPanel::restyle()
{
    setStyleSheet(QStringLiteral("#approvalPanel { background: %1; border: 1px solid %2; border-radius: 12px; }"
                                 " #approvalPanel QPlainTextEdit { border: 1px solid %3; border-radius: 6px; }")
                      .arg(theme::cssColor(theme::bx().hover), theme::cssColor(kAmberBorder),
                           theme::cssColor(theme::bx().border)));
    m_icon->setStyleSheet(
        QStringLiteral("color: %1; font-size: 16px;")
            .arg(theme::cssColor(theme::readableOn(kAmber, theme::bx().hover, theme::kLargeContrast))));
}

// m_restylePending folds a burst of these events into one deferred pass. That pass also resets
// each full-text font, since the theme's code font may change, and ends with updateState() to
// rebuild the sheets.
void ApprovalPanel::changeEvent(QEvent *event)
{
    // A theme change restyles once the style-sheet pass is over, never from inside it.
    const QEvent::Type type = event->type();
    if ((type == QEvent::PaletteChange || type == QEvent::StyleChange || type == QEvent::LayoutDirectionChange)
        && !m_restylePending) {
        m_restylePending = true;
        QTimer::singleShot(0, this, [this] {
            m_restylePending = false;
            restyle();
            for (const Row &row : std::as_const(m_rows))
                row.full->setFont(theme::current().codeFont(12.5));
            updateState();
        });
    }
    QFrame::changeEvent(event);
}
