/*
 * Builds the chat page and keeps it current: a slot that shows either the empty state or the
 * thread, the notice rows, and a centred composer made of a chip toolbar, a command palette,
 * attachment chips and the input bar around ComposerField. The page reads from ChatController and
 * ChatStore and refreshes in response to their signals. refresh runs the run, toolbar, palette and
 * attachment refreshes in turn, and the apply helpers change a widget only when a value differs,
 * because the page refreshes again and again while a run streams. Key presses in the field reach
 * fieldKey first through keyDown, so the palette and Enter-to-send can consume them before the
 * editor sees them. The file also opens tapped links: an artifact link is fetched into the
 * workspace when the file is missing and then opened through a replaceable system opener.
 */
#include "ui/chat/chat_page.h"

#include "ui/chat/artifact_panel.h"

#include "chat/chat_controller.h"
#include "chat/chat_links.h"
#include "chat/composer_attachments.h"
#include "chat/composer_rules.h"
#include "chat/feature_flags.h"
#include "chat/workspace_picker.h"
#include "core/artifact_link.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/chats.h"
#include "core/stream.h"
#include "services/executor/workspace_path.h"
#include "ui/chat/image_preview.h"
#include "ui/chat/thread_empty_state.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/menu_row.h"
#include "ui/kit/paragraph_direction.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QWidgetAction>

#include <optional>

namespace {

// Largest width of the composer in pixels; the stretches on either side centre it in a wider
// column.
constexpr int kComposerWidth = 820;
// Width in pixels that the workspace name and the model name are elided to on their chips.
constexpr int kChipTextWidth = 150;
// The field grows to at most this many lines before its scroll bar appears.
constexpr int kMaxLines = 6;
constexpr int kRoundButton = 34; // Send and Stop
// Height in pixels of each palette row; the delegate's sizeHint returns it.
constexpr int kPaletteRow = 34;
// The warning colour of the stall notice's icon.
constexpr QRgb kAmber = 0xFFF59E0B;

// True when the current language is written right to left; the menu headers use it to decide on
// letter spacing.
bool arabic()
{
    return strings::isRightToLeft(L10nX::language());
}

// Makes a plain-text label, so text from a chat or from a translation never renders as rich text.
QLabel *plainLabel(const QString &objectName, QWidget *parent = nullptr)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Makes a toolbar chip: text beside its icon, flat until hovered, reachable by Tab and by click,
// with a fixed size.
QToolButton *chip(const QString &objectName, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setProperty("chip", true);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoRaise(true);
    // One height for every chip: the direction marks around a path or model name would make
    // those chips taller than the others.
    b->setFixedHeight(30);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

// A round icon button; its glyph is painted in the theme's colours by ChatPage::restyle.
QToolButton *iconButton(const QString &objectName, QWidget *parent)
{
    // Reachable by keyboard; the icon is drawn 20 pixels square unless a caller changes it.
    auto *b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoRaise(true);
    b->setIconSize(QSize(20, 20));
    return b;
}

// A small heading of a menu: muted capitals, spaced out except in Arabic, whose letters join.
void addHeader(QMenu *menu, const QString &text)
{
    QAction *a = menu->addAction(composer::menuText(text));
    // Disabled, so the header cannot be triggered or highlighted as a choice.
    a->setEnabled(false);
    // The theme's faces are sized in pixels, which leaves the point size unset.
    QFont f = menu->font();
    // With a 14-pixel face the header gets qRound(11.9) = 12 pixels; the floor keeps any header at
    // 9 pixels or more.
    if (f.pixelSize() > 0)
        f.setPixelSize(qMax(9, qRound(f.pixelSize() * 0.85)));
    else
        f.setPointSizeF(f.pointSizeF() * 0.85);
    f.setBold(true);
    if (!arabic())
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    a->setFont(f);
}

// Cuts the text with a trailing ellipsis so that it fits width pixels in the widget's own font.
QString elided(const QWidget *w, const QString &text, int width)
{
    return w->fontMetrics().elidedText(text, Qt::ElideRight, width);
}

// Builds the translation key for a mode: mode_ followed by the enum's name. The mode menu appends
// Desc to this key for the detail line.
QString modeKey(ChatMode mode)
{
    return QStringLiteral("mode_") + enum_names::name(mode);
}

// The page refreshes from its models many times a second while a run streams; what it sets on a
// widget is set only when it differs from what the widget holds, since a style sheet repolishes
// the widget and its children, and an icon is painted afresh.
void applySheet(QWidget *w, const QString &sheet)
{
    if (w->styleSheet() != sheet)
        w->setStyleSheet(sheet);
}

// The icon's inputs are kept on the button: the same glyph, colour and size are not painted again.
void applyGlyph(QAbstractButton *b, std::optional<Glyph> glyph, const QColor &color, int size)
{
    // The device pixel ratio is part of the key, so a move to a screen with another ratio paints
    // the icon again.
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // An empty key stands for "no icon".
    const QString key = glyph ? QStringLiteral("%1:%2:%3:%4").arg(int(*glyph)).arg(color.rgba()).arg(size).arg(dpr)
                              : QString();
    // The paint is skipped only when the key matches and, for a glyph, the button still holds an
    // icon; an icon that was cleared some other way is painted again.
    if (b->property("bxGlyph").toString() == key && (!glyph || !b->icon().isNull()))
        return;
    b->setProperty("bxGlyph", key);
    b->setIcon(glyph ? glyphs::icon(*glyph, color, size) : QIcon());
}

// Like applySheet, this and the helpers below write a value only when it changed, so a repeated
// refresh leaves the widget untouched.
void applyText(QAbstractButton *b, const QString &text)
{
    if (b->text() != text)
        b->setText(text);
}

void applyToolTip(QWidget *w, const QString &tip)
{
    if (w->toolTip() != tip)
        w->setToolTip(tip);
}

void applyName(QWidget *w, const QString &name)
{
    if (w->accessibleName() != name)
        w->setAccessibleName(name);
}

void applyDescription(QWidget *w, const QString &description)
{
    if (w->accessibleDescription() != description)
        w->setAccessibleDescription(description);
}

// A menu that deletes itself once closed; shown with popup(), which does not wait.
QMenu *popupMenu(QWidget *parent)
{
    // The menu is parented to the given widget, so it also goes with that widget if it is still
    // open then.
    auto *menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

// The palette's roles: the entry's label and description, shown apart.
constexpr int kLabelRole = Qt::UserRole + 1;
// The muted text drawn after the label.
constexpr int kDescriptionRole = Qt::UserRole + 2;
// Whether the entry is a command, which picks the bolt icon over the file icon.
constexpr int kCommandRole = Qt::UserRole + 3;

// One palette entry: its icon in the accent, the label in the monospace face, semi-bold, and the
// description after it, muted, on one line cut with an ellipsis.
class PaletteDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every row is kPaletteRow tall and spans the full width, which fits the list's uniform item
    // sizes.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return {option.rect.width(), kPaletteRow};
    }

    // Lays out boxes in left-to-right terms and mirrors each one through visualRect when the row
    // runs right to left. The painter's state is saved and restored around all of it.
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ThemeData &look = theme::current();
        const QRect r = option.rect;
        const Qt::LayoutDirection dir = option.direction;
        p->save();
        // Hover and selection share one rounded fill, inset 2 pixels at the sides and 1 at the top
        // and bottom.
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
            p->setRenderHint(QPainter::Antialiasing);
            p->setPen(Qt::NoPen);
            p->setBrush(theme::bx().hover);
            p->drawRoundedRect(QRectF(r.adjusted(2, 1, -2, -1)), 6, 6);
        }
        const bool command = index.data(kCommandRole).toBool();
        // A 16-pixel icon placed 10 pixels in from the leading edge and centred vertically.
        const QRect icon = QStyle::visualRect(dir, r, QRect(r.left() + 10, r.center().y() - 8, 16, 16));
        glyphs::paint(*p, command ? Glyph::Bolt : Glyph::File, icon, look.scheme.primary);

        // The label is code: the monospace face, left to right; Arabic descriptions take the
        // body face, whose letters join.
        QFont mono = look.codeFont(13);
        mono.setWeight(QFont::DemiBold);
        const QString label = index.data(kLabelRole).toString();
        // A little slack: the semi-bold face may be drawn emboldened, a shade wider than measured.
        const int labelWidth = qMin(QFontMetrics(mono).horizontalAdvance(label) + 6, r.width() / 2);
        // The label starts after the margin, the icon and a gap: 10 + 16 + 10 = 36 pixels.
        const int start = 10 + 16 + 10;
        QRect labelBox = QStyle::visualRect(dir, r, QRect(r.left() + start, r.top(), labelWidth, r.height()));
        p->setFont(mono);
        p->setPen(look.text);
        // Absolute left alignment with forced left-to-right keeps the code in the label reading
        // the same way in a mirrored row.
        p->drawText(labelBox, Qt::AlignVCenter | Qt::AlignAbsolute | Qt::AlignLeft | Qt::TextForceLeftToRight,
                    QFontMetrics(mono).elidedText(label, Qt::ElideRight, labelWidth));

        const QString description = index.data(kDescriptionRole).toString();
        if (!description.isEmpty()) {
            const QFont body = look.font(TextRole::BodyMedium);
            // The description starts 12 pixels after the label box and leaves 10 pixels at the far
            // end.
            const int left = start + labelWidth + 12;
            const int width = r.width() - left - 10;
            // No description is drawn when 20 pixels or fewer remain.
            if (width > 20) {
                const QRect box = QStyle::visualRect(dir, r, QRect(r.left() + left, r.top(), width, r.height()));
                p->setFont(body);
                p->setPen(theme::bx().muted);
                // Aligned to the row's leading side, which is the right in a right-to-left row.
                p->drawText(box,
                            Qt::AlignVCenter | Qt::AlignAbsolute
                                | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft),
                            QFontMetrics(body).elidedText(description, Qt::ElideRight, width));
            }
        }
        p->restore();
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The field

ComposerField::ComposerField(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("composerField"));
    // Arabic text starts at the right edge, English at the left, paragraph by paragraph.
    ParagraphDirectionLayout::install(this);
    setFrameShape(QFrame::NoFrame);
    // The input bar around it is its frame and wears its focus ring; the field keeps one padding
    // whether focused or not, so that its text never moves.
    setStyleSheet(QStringLiteral("QPlainTextEdit, QPlainTextEdit:focus { background: transparent; border: none;"
                                 " padding: %1px; }")
                      .arg(theme::current().fieldPadding));
    // Tab moves the focus to the next widget instead of inserting a tab character.
    setTabChangesFocus(true);
    // A scroll bar only once the text outgrows six lines (see fitHeight).
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Fixed vertically because fitHeight sets the height itself.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Every edit measures the height again.
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerField::fitHeight);
    // Measured once now, and again at polish with the style's padding (see event).
    fitHeight();
}

// The width is only a hint; the height is whatever fitHeight fixed.
QSize ComposerField::sizeHint() const
{
    return {320, height()};
}

// 80 pixels is the narrowest width the layout gives the field.
QSize ComposerField::minimumSizeHint() const
{
    return {80, height()};
}

// Replaces all the text as one edit block, so a single undo brings back the previous text, then
// puts the caret at the end. The change emits textChanged just as typing does; callers that must
// not run onTextChanged's rule set m_settingText around the call.
void ComposerField::replaceText(const QString &text)
{
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

// Measures the height again after polish, style, font and show events, reports focus changes, and
// lets the page consume key presses before the editor handles them.
bool ComposerField::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::StyleChange:
    case QEvent::FontChange:
    case QEvent::Show: {
        // The style's padding and the font arrive with the polish, after the constructor: the
        // height is measured again with them, before the field is first drawn.
        const bool handled = QPlainTextEdit::event(event);
        fitHeight();
        return handled;
    }
    default:
        break;
    }
    // Emitted after the base handler runs, so hasFocus already reflects the change when restyle
    // reads it.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        const bool handled = QPlainTextEdit::event(event);
        Q_EMIT focusMoved();
        return handled;
    }
    // The page decides through consumed; a consumed key never reaches the editor, which is how
    // Enter sends instead of adding a line.
    if (event->type() == QEvent::KeyPress) {
        bool consumed = false;
        Q_EMIT keyDown(static_cast<QKeyEvent *>(event), &consumed);
        if (consumed) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ComposerField::fitHeight()
{
    // One to six lines of the text as laid out (wrapped lines count).
    int lines = 0;
    // A block that is not laid out yet counts as one line, and so does an empty laid-out block.
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        lines += b.layout() ? qMax(1, b.layout()->lineCount()) : 1;
    // The scroll bar turns on only beyond kMaxLines, which is checked before the count is clamped.
    setVerticalScrollBarPolicy(lines > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    lines = qBound(1, lines, kMaxLines);
    // The document margin counts twice (top and bottom), plus the widget's top and bottom contents
    // margins.
    const int margins = int(document()->documentMargin() * 2) + contentsMargins().top() + contentsMargins().bottom();
    // For 3 lines, a line spacing of 18 and margins totalling 16, h is 3 × 18 + 16 = 70; ten lines
    // are clamped to 6, giving 124.
    const int h = lines * fontMetrics().lineSpacing() + margins;
    // Compared with the height and with both limits, so an unchanged height sets nothing;
    // updateGeometry tells the layout about the new size.
    if (h != height() || minimumHeight() != h || maximumHeight() != h) {
        setFixedHeight(h);
        updateGeometry();
    }
}

void ComposerField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // Another width wraps the text into another number of lines.
    if (event->oldSize().width() != event->size().width())
        fitHeight();
}

// ---------------------------------------------------------------------------------------------
// The page

ChatPage::ChatPage(ChatController *controller, ChatStore *chats, RunTimings timings, QWidget *parent)
    : QWidget(parent), m_ctl(controller), m_chats(chats), m_timings(std::move(timings))
{
    setObjectName(QStringLiteral("chatPage"));
    // build comes first because retranslate writes texts into the widgets that build makes.
    build();
    retranslate();

    // While a stall shows, the timer rewrites the stall text once every watchdog interval;
    // refreshNotices starts and stops it.
    m_stallTick.setInterval(m_timings.watchdogMs);
    connect(&m_stallTick, &QTimer::timeout, this, &ChatPage::refreshStallText);

    // A streaming run changes only what shows the run: the thread and the notices, once a frame.
    connect(m_ctl, &ChatController::runChanged, this, [this](const QString &chatId) {
        if (activeId() == chatId)
            refreshRun();
    });
    connect(m_ctl, &ChatController::settingsChanged, this, [this] {
        refreshToolbar();
        refreshThread(); // the show-logs flag picks the trace's view
    });
    // Attachment changes redraw only the chips, and refreshAttachments skips even that when
    // nothing they show changed.
    connect(m_ctl->attachments(), &ComposerAttachments::attachmentsChanged, this, &ChatPage::refreshAttachments);
    // Image analysis comes and goes with the server's features: the image button and chips follow.
    connect(m_ctl->features(), &FeatureFlags::featuresChanged, this, &ChatPage::refreshAttachments);
    // The files written in the active chat feed the palette's file entries.
    connect(m_ctl, &ChatController::filesChanged, this, [this](const QString &chatId) {
        if (activeId() == chatId)
            refreshPalette();
    });
    // The controller's input flows back into the field; setFieldText returns early when the text
    // already matches.
    connect(m_ctl, &ChatController::inputChanged, this, &ChatPage::setFieldText);
    // The stored chats reach the page through the controller, coalesced with the runs: only the
    // active chat's changes refresh what they show. A deleted chat's laid-out rows go once it is
    // neither listed nor shown.
    const auto forgetGone = [this] {
        // Drops the thread's laid-out rows for any chat that the store no longer has.
        m_thread->forgetGoneChats([this](const QString &id) { return m_chats->byId(id).has_value(); });
    };
    connect(m_ctl, &ChatController::viewChanged, this, [this, forgetGone] {
        refresh();
        forgetGone();
    });
    connect(m_ctl, &ChatController::chatChanged, this, [this](const QString &chatId) {
        if (activeId() == chatId) {
            refreshToolbar();
            refreshThread(); // the workspace resolves its links, a cut turn shows its mark
        }
    });
    connect(m_chats, &ChatStore::listChanged, this, forgetGone);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &ChatPage::retranslate);
    // The field starts with the controller's stored input, and then the whole page is drawn once.
    setFieldText(m_ctl->input());
    refresh();
}

ChatPage::~ChatPage() = default;

// Lays out a horizontal root: the chat column, then the artifact panel's slot. The column stacks
// the thread slot with stretch 1, the banner slot, the notice room and the composer row. The
// composer stacks the toolbar, the palette, the image row, the document row, the stall notice, the
// history notice, the queued line and the input bar.
void ChatPage::build()
{
    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("chatColumn"));
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(16, 8, 16, 12);
    col->setSpacing(6);

    // The thread's slot: the empty state or the thread.
    m_threadSlot = new QWidget(column);
    m_threadSlot->setObjectName(QStringLiteral("threadSlot"));
    auto *thread = new QVBoxLayout(m_threadSlot);
    thread->setContentsMargins(0, 0, 0, 0);
    m_emptyState = new ThreadEmptyState(m_threadSlot);
    // A starter card fills the composer with its prompt, caret at the end; nothing is sent.
    connect(m_emptyState, &ThreadEmptyState::starterChosen, this, [this](const QString &prompt) {
        m_field->replaceText(prompt);
        m_field->setFocus();
    });
    m_thread = new ThreadView(m_threadSlot);
    // Without a controller, downloadOn is given a null session.
    ApiSession *session = m_ctl ? m_ctl->session() : nullptr;
    m_thread->setDownload(artifact_fetch::downloadOn(session));
    // Run again acts only when a chat is active.
    connect(m_thread, &ThreadView::runAgainRequested, this, [this] {
        if (const auto id = activeId())
            m_ctl->runAgain(*id);
    });
    connect(m_thread, &ThreadView::snackRequested, this, &ChatPage::snackRequested);
    // Scroll requests go straight from the controller to the thread view.
    connect(m_ctl, &ChatController::scrollToEndRequested, m_thread, &ThreadView::scrollToEnd);
    // Both share the slot with stretch 1; refreshRun shows one of them and hides the other.
    thread->addWidget(m_emptyState, 1);
    thread->addWidget(m_thread, 1);
    col->addWidget(m_threadSlot, 1);

    m_bannerSlot = new QWidget(column);
    m_bannerSlot->setObjectName(QStringLiteral("bannerSlot"));
    auto *banner = new QVBoxLayout(m_bannerSlot);
    banner->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_bannerSlot);

    // Empty room for the window's notice while one shows over the page (see setNoticeRoom).
    m_noticeRoom = new QWidget(column);
    m_noticeRoom->setObjectName(QStringLiteral("noticeRoom"));
    // Zero pixels high and hidden until setNoticeRoom gives it a height.
    m_noticeRoom->setFixedHeight(0);
    m_noticeRoom->hide();
    col->addWidget(m_noticeRoom);

    m_composer = new QWidget(column);
    m_composer->setObjectName(QStringLiteral("composer"));
    m_composer->setMaximumWidth(kComposerWidth);
    auto *comp = new QVBoxLayout(m_composer);
    comp->setContentsMargins(0, 0, 0, 0);
    comp->setSpacing(6);
    comp->addWidget(buildToolbar());

    m_palette = new QListWidget(m_composer);
    m_palette->setObjectName(QStringLiteral("commandPalette"));
    m_palette->setFocusPolicy(Qt::NoFocus); // the field keeps the keys; arrows move the highlight
    m_palette->setUniformItemSizes(true);
    m_palette->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The delegate is parented to the list, so it is deleted along with it.
    m_palette->setItemDelegate(new PaletteDelegate(m_palette));
    // Mouse tracking gives the delegate the hover state that it paints.
    m_palette->setMouseTracking(true);
    connect(m_palette, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { choosePaletteRow(m_palette->row(item)); });
    comp->addWidget(m_palette);

    m_images = new QWidget(m_composer);
    m_images->setObjectName(QStringLiteral("pendingImages"));
    m_imagesRow = new QHBoxLayout(m_images);
    m_imagesRow->setContentsMargins(0, 0, 0, 0);
    comp->addWidget(m_images);
    m_docs = new QWidget(m_composer);
    m_docs->setObjectName(QStringLiteral("pendingDocuments"));
    m_docsRow = new QHBoxLayout(m_docs);
    m_docsRow->setContentsMargins(0, 0, 0, 0);
    comp->addWidget(m_docs);

    m_stall = new QFrame(m_composer);
    m_stall->setObjectName(QStringLiteral("stallNotice"));
    m_stall->setStyleSheet(QStringLiteral("#stallNotice { background: rgba(245, 158, 11, 0.12);"
                                          " border: 1px solid #F59E0B; border-radius: 8px; }"));
    auto *stall = new QHBoxLayout(m_stall);
    stall->setContentsMargins(10, 6, 10, 6);
    auto *warn = new QLabel(m_stall);
    warn->setObjectName(QStringLiteral("stallIcon"));
    // Painted once here in the fixed amber; restyle does not repaint this icon.
    warn->setPixmap(glyphs::icon(Glyph::Warning, QColor::fromRgba(kAmber), 18).pixmap(18, 18));
    m_stallText = plainLabel(QStringLiteral("stallText"), m_stall);
    m_stallText->setWordWrap(true);
    m_stallStop = new QToolButton(m_stall);
    m_stallStop->setObjectName(QStringLiteral("stallStop"));
    m_stallStop->setFocusPolicy(Qt::StrongFocus);
    // The stall notice's own Stop sends the same request as the round Stop button.
    connect(m_stallStop, &QToolButton::clicked, this, [this] {
        if (const auto id = activeId())
            Q_EMIT stopRequested(*id);
    });
    stall->addWidget(warn);
    stall->addWidget(m_stallText, 1);
    stall->addWidget(m_stallStop);
    comp->addWidget(m_stall);

    m_history = new QWidget(m_composer);
    m_history->setObjectName(QStringLiteral("historyNotice"));
    auto *history = new QHBoxLayout(m_history);
    history->setContentsMargins(4, 0, 4, 0);
    m_historyIcon = new QLabel(m_history);
    m_historyIcon->setObjectName(QStringLiteral("historyIcon"));
    auto *info = m_historyIcon;
    m_historyText = plainLabel(QStringLiteral("historyText"), m_history);
    theme::setTone(m_historyText, TextTone::Muted);
    history->addWidget(info);
    history->addWidget(m_historyText, 1);
    comp->addWidget(m_history);

    m_queued = new QWidget(m_composer);
    m_queued->setObjectName(QStringLiteral("queuedLine"));
    auto *queued = new QHBoxLayout(m_queued);
    queued->setContentsMargins(4, 0, 4, 0);
    // The ring's colour is set by restyle.
    auto *ring = new BusyRing(m_queued);
    ring->setObjectName(QStringLiteral("queuedRing"));
    ring->setFixedSize(14, 14);
    m_queuedRing = ring;
    m_queuedText = plainLabel(QStringLiteral("queuedText"), m_queued);
    // Ignored horizontally, so a long queued message never widens the composer; refreshNotices
    // elides the text to the available width.
    m_queuedText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    queued->addWidget(ring);
    queued->addWidget(m_queuedText, 1);
    comp->addWidget(m_queued);

    comp->addWidget(buildInputBar());

    auto *composerRow = new QHBoxLayout;
    composerRow->addStretch(1);
    // Stretches of 1, 100 and 1: the composer takes nearly all the width up to kComposerWidth, and
    // the spare space is split evenly on both sides.
    composerRow->addWidget(m_composer, 100);
    composerRow->addStretch(1);
    col->addLayout(composerRow);
    root->addWidget(column, 1);

    // At the reading end: right in a left-to-right layout, left in Arabic (the layout mirrors).
    m_panelSlot = new QWidget(this);
    m_panelSlot->setObjectName(QStringLiteral("artifactPanelSlot"));
    auto *panel = new QVBoxLayout(m_panelSlot);
    panel->setContentsMargins(0, 0, 0, 0);
    m_artifacts = new ArtifactPanel(m_ctl, m_chats, m_panelSlot);
    connect(m_artifacts, &ArtifactPanel::snackRequested, this, &ChatPage::snackRequested);
    panel->addWidget(m_artifacts);
    root->addWidget(m_panelSlot);
}

// Places six chips in a flow layout with 6 pixels of spacing; their texts, tones and icons are
// filled in later by refreshToolbar.
QWidget *ChatPage::buildToolbar()
{
    auto *bar = new QWidget(m_composer);
    bar->setObjectName(QStringLiteral("composerToolbar"));
    // The chips wrap onto a second line in a narrow column rather than being cut short; the logs
    // chip keeps its place at the end.
    auto *row = new FlowLayout(bar, 6);
    row->setLastAtEnd(true);

    m_mode = chip(QStringLiteral("modeChip"), bar);
    connect(m_mode, &QToolButton::clicked, this, &ChatPage::openModeMenu);
    m_supervisor = chip(QStringLiteral("supervisorChip"), bar);
    m_supervisor->setCheckable(true);
    // Toggles the flag in the controller, then redraws the toolbar straight away.
    connect(m_supervisor, &QToolButton::clicked, this, [this] {
        m_ctl->setSupervisor(!m_ctl->supervisor());
        refreshToolbar();
    });
    m_workspace = chip(QStringLiteral("workspaceChip"), bar);
    connect(m_workspace, &QToolButton::clicked, this, &ChatPage::openWorkspaceMenu);
    m_model = chip(QStringLiteral("modelChip"), bar);
    connect(m_model, &QToolButton::clicked, this, &ChatPage::openModelMenu);
    m_resourcesChip = chip(QStringLiteral("resourcesChip"), bar);
    connect(m_resourcesChip, &QToolButton::clicked, this, &ChatPage::openResourcesMenu);
    m_logs = chip(QStringLiteral("logsChip"), bar);
    m_logs->setCheckable(true);
    // Toggles the controller's flag; the chip's checked state is read back from the controller on
    // the next toolbar refresh.
    connect(m_logs, &QToolButton::clicked, this, [this] { m_ctl->setShowLogs(!m_ctl->showLogs()); });

    for (QToolButton *b : {m_mode, m_supervisor, m_workspace, m_model, m_resourcesChip, m_logs})
        row->addWidget(b);
    return bar;
}

// Places the two attach buttons, the field, Stop and Send in one row. All of them are aligned to
// the bottom, so the buttons stay beside the last line as the field grows.
QWidget *ChatPage::buildInputBar()
{
    auto *bar = new QFrame(m_composer);
    bar->setObjectName(QStringLiteral("inputBar"));
    m_inputBar = bar;
    auto *row = new QHBoxLayout(bar);
    // A pixel of the bar's padding (its focus ring's second pixel) comes on top of these.
    row->setContentsMargins(7, 5, 7, 5);
    row->setSpacing(4);

    m_attachDoc = iconButton(QStringLiteral("attachDocument"), bar);
    connect(m_attachDoc, &QToolButton::clicked, this, &ChatPage::pickDocumentsRequested);
    // While documents upload the button turns into a ring, in its own place and size.
    auto *busy = new QHBoxLayout(m_attachDoc);
    busy->setContentsMargins(0, 0, 0, 0);
    // Hidden until an upload starts: refreshNotices shows it, and restyle removes the document
    // glyph under it.
    m_attachBusy = new BusyRing(m_attachDoc);
    m_attachBusy->setObjectName(QStringLiteral("attachDocumentBusy"));
    m_attachBusy->hide();
    busy->addWidget(m_attachBusy, 0, Qt::AlignCenter);
    m_attachImage = iconButton(QStringLiteral("attachImage"), bar);
    connect(m_attachImage, &QToolButton::clicked, this, &ChatPage::pickImagesRequested);
    m_field = new ComposerField(bar);
    // Key presses reach fieldKey first, through the field's keyDown signal.
    connect(m_field, &ComposerField::keyDown, this, &ChatPage::fieldKey);
    connect(m_field, &QPlainTextEdit::textChanged, this, &ChatPage::onTextChanged);
    // Each focus change restyles the input bar's ring.
    connect(m_field, &ComposerField::focusMoved, this, &ChatPage::restyle);
    m_stop = iconButton(QStringLiteral("stopButton"), bar);
    m_stop->setAutoRaise(false);
    m_stop->setFixedSize(kRoundButton, kRoundButton);
    connect(m_stop, &QToolButton::clicked, this, [this] {
        if (const auto id = activeId())
            Q_EMIT stopRequested(*id);
    });
    m_send = iconButton(QStringLiteral("sendButton"), bar);
    m_send->setAutoRaise(false);
    m_send->setFixedSize(kRoundButton, kRoundButton);
    connect(m_send, &QToolButton::clicked, this, &ChatPage::send);

    for (QWidget *w : std::initializer_list<QWidget *>{m_attachDoc, m_attachImage})
        row->addWidget(w, 0, Qt::AlignBottom);
    row->addWidget(m_field, 1, Qt::AlignBottom);
    row->addWidget(m_stop, 0, Qt::AlignBottom);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    return bar;
}

// Writes every fixed translated text and accessible name, then refresh redraws the chips and
// notices in the new language.
void ChatPage::retranslate()
{
    m_emptyState->retranslate();
    m_field->setPlaceholderText(L10nX::tr(QStringLiteral("composer_hint")));
    m_field->setAccessibleName(L10nX::tr(QStringLiteral("composer_hint")));
    m_stallStop->setText(L10nX::tr(QStringLiteral("stalled_stop")));
    m_stallStop->setAccessibleName(L10nX::tr(QStringLiteral("stalled_stop")));
    m_historyText->setText(L10nX::tr(QStringLiteral("history_not_sent")));
    m_attachDoc->setToolTip(L10nX::tr(QStringLiteral("attach_file_tip")));
    m_attachDoc->setAccessibleName(L10nX::tr(QStringLiteral("attach_file_tip")));
    m_attachBusy->retranslate();
    m_attachImage->setToolTip(L10nX::tr(QStringLiteral("attach_images_tip")));
    m_attachImage->setAccessibleName(L10nX::tr(QStringLiteral("attach_images_tip")));
    m_stop->setToolTip(L10nX::tr(QStringLiteral("stop")));
    m_stop->setAccessibleName(L10nX::tr(QStringLiteral("stop")));
    m_send->setToolTip(L10nX::tr(QStringLiteral("send")));
    m_send->setAccessibleName(L10nX::tr(QStringLiteral("send")));
    refresh();
}

void ChatPage::changeEvent(QEvent *event)
{
    // Restyled on the next turn of the event loop, once: setting style sheets inside Qt's own
    // palette or style pass over every widget would change what that pass is walking.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) && !m_restylePending) {
        // The flag folds several palette and style changes into a single queued restyle.
        m_restylePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_restylePending = false;
                refreshToolbar();
                refreshAttachments(); // their glyphs take the new theme's colours
            },
            Qt::QueuedConnection);
    }
    // The base handler runs for every event, whether or not a restyle was queued.
    QWidget::changeEvent(event);
}

void ChatPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The page opened (at sign-in, or back from another view); a window restored by the system
    // gives back the focus it had.
    if (!event->spontaneous())
        focusComposer();
}

// Gives the field the keyboard only when nothing else should have it: no modal or popup is open,
// this page's window is active or no window is, and the focus is not in another window.
void ChatPage::focusComposer()
{
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return;
    // Another window is active, so the focus stays there.
    if (QWidget *active = QApplication::activeWindow(); active && active != window())
        return;
    QWidget *focus = QApplication::focusWidget();
    if (focus && focus->window() != window())
        return;
    // A field of a page that just went (the sign-in form, a closed page) may still hold the focus
    // while hidden: nobody types there any more.
    const bool typing = focus && focus->isVisible()
                        && (qobject_cast<QLineEdit *>(focus) || qobject_cast<QAbstractSpinBox *>(focus)
                            || qobject_cast<QTextEdit *>(focus) || qobject_cast<QPlainTextEdit *>(focus));
    // A visible text field elsewhere in the window, outside this page, keeps the focus; a focused
    // button, or a widget inside this page, does not.
    if (focus && typing && focus != m_field && !isAncestorOf(focus))
        return;
    // The chat just chosen shows with the next frame; whether its field takes the keyboard (not
    // while a turn is held) is its own already.
    refreshNotices();
    m_field->setFocus(Qt::OtherFocusReason);
}

// Reserves height for a notice that shows over the page. The column's spacing is subtracted
// because the room widget brings one more gap: a 50-pixel notice with 6 pixels of spacing leaves
// 44 pixels of room. A height of zero or less hides the room.
void ChatPage::setNoticeRoom(int height)
{
    // The column's spacing above the composer counts towards the room.
    const int spacing = m_composer->parentWidget()->layout()->spacing();
    const bool shown = height > 0;
    const int room = shown ? qMax(0, height - spacing) : 0;
    // Unchanged height and visibility return early, which avoids a relayout.
    if (room == m_noticeRoom->height() && shown == !m_noticeRoom->isHidden())
        return;
    m_noticeRoom->setFixedHeight(room);
    m_noticeRoom->setVisible(shown);
}

std::optional<QString> ChatPage::activeId() const
{
    // Without a store there is no active chat.
    return m_chats ? m_chats->activeId() : std::nullopt;
}

const ChatRun *ChatPage::activeRun() const
{
    // Null when there is no controller.
    return m_ctl ? m_ctl->runFor(activeId()) : nullptr;
}

bool ChatPage::queued() const
{
    const ChatRun *run = activeRun();
    return run && run->queued();
}

bool ChatPage::showsEmptyState() const
{
    const ChatRun *run = activeRun();
    // The empty state shows only with no messages and nothing going on: no loop, no running tools
    // and no pending approval.
    const bool busy = run && (run->loop() || run->toolsRunning());
    const bool approval = run && run->pendingApproval();
    const std::optional<Conversation> chat = m_chats ? m_chats->active() : std::nullopt;
    // While the history is read, its chats are not yet known to be none.
    if (!chat && m_chats && m_chats->isReading())
        return false;
    return (!chat || chat->messages.isEmpty()) && !busy && !approval;
}

void ChatPage::setModels(const QList<Json> &models)
{
    // Stored for the model menu, which reads it each time it opens.
    m_models = models;
    refreshToolbar();
}

void ChatPage::setResources(const QList<Json> &resources)
{
    // An empty list hides the resources chip.
    m_resources = resources;
    refreshToolbar();
}

void ChatPage::setUploading(bool on)
{
    // The same value returns early. Otherwise restyle swaps the document glyph for the ring, and
    // refreshNotices shows the ring and disables the button.
    if (on == m_uploading)
        return;
    m_uploading = on;
    restyle(); // the icon gives way to the ring
    refreshNotices();
}

void ChatPage::refresh()
{
    // Redraws everything, but only once both the controller and the store exist.
    if (!m_ctl || !m_chats)
        return;
    refreshRun();
    refreshToolbar();
    refreshPalette();
    refreshAttachments();
}

void ChatPage::refreshRun()
{
    if (!m_ctl || !m_chats)
        return;
    // Runs on each runChanged for the active chat: it switches between the empty state and the
    // thread, hands the run to the thread, and updates the notices.
    const bool empty = showsEmptyState();
    m_emptyState->setVisible(empty);
    m_thread->setVisible(!empty);
    refreshThread();
    refreshNotices();
}

void ChatPage::refreshThread()
{
    if (!m_ctl || !m_chats)
        return;
    const std::optional<Conversation> chat = m_chats->active();
    const ChatRun *run = activeRun();
    // The run's own workspace wins over the chat's stored one, so links in a running turn resolve
    // against the run's folder.
    std::optional<QString> workspace = run && run->workspace() ? run->workspace() : std::nullopt;
    if (!workspace && chat)
        workspace = chat->workspace;
    // With no active chat, the thread gets an empty id and no messages.
    m_thread->setThread(activeId().value_or(QString()), chat ? chat->messages : QList<ChatMessage>(), run,
                        m_ctl->showLogs(), workspace);
}

// ---- the toolbar ----

void ChatPage::restyle()
{
    // Sets every colour that follows the theme or the focus: the bar's ring, the round buttons,
    // the glyphs and the placeholder. Each step goes through an apply helper or compares first, so
    // calling this on every refresh or focus change costs little.
    const QString border = theme::cssColor(theme::bx().border);
    // The field has no frame of its own: the bar around it is its frame, ringed like every other
    // field while the field has the focus. The ring's second pixel takes the place of a pixel of
    // padding, so nothing inside the bar moves.
    if (m_field->hasFocus())
        applySheet(m_inputBar, QStringLiteral("#inputBar { border: 2px solid %1; border-radius: 14px; padding: 0px; }")
                                   .arg(theme::cssColor(theme::current().scheme.primary)));
    else
        applySheet(m_inputBar, QStringLiteral("#inputBar { border: 1px solid %1; border-radius: 14px; padding: 1px; }")
                                   .arg(border));
    // Send: the accent's circle; Stop beside it the same size, on the hover fill. A focused one
    // is ringed, so the keyboard's place shows.
    const QColor accent = theme::seedColor();
    const QString ring = theme::cssColor(theme::current().text);
    // The radius is half of kRoundButton, 17 pixels, which makes the 34-pixel button a circle;
    // accent.darker(112) is the hover shade.
    applySheet(m_send, QStringLiteral("#sendButton { background: %1; border: none; border-radius: %5px; }"
                                      " #sendButton:hover { background: %2; }"
                                      " #sendButton:focus { border: 2px solid %3; }"
                                      " #sendButton:disabled { background: %4; }")
                           .arg(theme::cssColor(accent), theme::cssColor(accent.darker(112)), ring, border)
                           .arg(kRoundButton / 2));
    applySheet(m_stop, QStringLiteral("#stopButton { background: %1; border: 1px solid %2; border-radius: %4px; }"
                                      " #stopButton:hover { border-color: %3; }"
                                      " #stopButton:focus { border: 2px solid %3; }")
                           .arg(theme::cssColor(theme::bx().hover), border, theme::cssColor(accent))
                           .arg(kRoundButton / 2));
    const QColor ink = theme::bx().muted;
    // No glyph while uploading: the ring inside the button shows instead.
    applyGlyph(m_attachDoc, m_uploading ? std::nullopt : std::optional<Glyph>(Glyph::Document), ink, 18);
    m_attachBusy->setColor(ink);
    // The ring is white for filled buttons; on the page it takes the muted ink, light or dark.
    m_queuedRing->setColor(ink);
    applyGlyph(m_attachImage, Glyph::Image, ink, 18);
    applyGlyph(m_stop, Glyph::Stop, theme::current().text, 20);
    applyGlyph(m_send, Glyph::ArrowUp, Qt::white, 20);
    // The history icon is keyed on its colour alone, since its glyph and size never change.
    const QString infoKey = QString::number(ink.rgba());
    if (m_historyIcon->property("bxGlyph").toString() != infoKey) {
        m_historyIcon->setProperty("bxGlyph", infoKey);
        m_historyIcon->setPixmap(glyphs::icon(Glyph::Info, ink, 16).pixmap(16, 16));
    }
    // The placeholder is the muted colour at 60% opacity, set only when the palette's value
    // differs.
    QColor hint = theme::bx().muted;
    hint.setAlphaF(0.6);
    if (m_field->palette().color(QPalette::PlaceholderText) != hint) {
        QPalette pal = m_field->palette();
        pal.setColor(QPalette::PlaceholderText, hint);
        m_field->setPalette(pal);
    }
}

void ChatPage::refreshToolbar()
{
    // Returns while the chips are not built yet. Otherwise it restyles, then sets each chip's
    // text, accessible name, tooltip, tone and glyph from the controller and the active chat.
    if (!m_ctl || !m_mode)
        return;
    restyle();
    const ThemeData &look = theme::current();
    const QString accent = theme::cssColor(look.scheme.primary);
    const QString muted = theme::cssColor(theme::bx().muted);
    // pill leaves %2 and %3 open for tone to fill: a chip that is on has accent text, one that is
    // off has muted text, and both take the accent border when focused.
    const QString pill = QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 14px; padding: 3px 10px;"
                                        " color: %2; } QToolButton:focus { border-color: %3; }")
                             .arg(theme::cssColor(theme::bx().border));
    const auto tone = [&](QToolButton *b, bool on) { applySheet(b, pill.arg(on ? accent : muted, accent)); };
    const auto glyph = [&](QToolButton *b, Glyph g, bool on) {
        applyGlyph(b, g, on ? look.scheme.primary : theme::bx().muted, 16);
    };

    const ChatMode mode = m_ctl->mode();
    // The trailing triangle marks the chip as opening a menu; the accessible name leaves it out.
    applyText(m_mode, L10nX::tr(modeKey(mode)) + QStringLiteral(" \u25BE"));
    applyName(m_mode, L10nX::tr(modeKey(mode)));
    // Ask shows a shield, automatic a bolt and any other mode a map; the mode chip is always drawn
    // in the accent.
    glyph(m_mode, mode == ChatMode::ask ? Glyph::Shield : mode == ChatMode::automatic ? Glyph::Bolt : Glyph::Map, true);
    tone(m_mode, true);

    const bool sup = m_ctl->supervisor();
    m_supervisor->setChecked(sup);
    applyText(m_supervisor, L10nX::tr(sup ? QStringLiteral("supervisor") : QStringLiteral("direct")));
    applyToolTip(m_supervisor, L10nX::tr(sup ? QStringLiteral("supervisor_tip") : QStringLiteral("direct_tip")));
    applyName(m_supervisor, m_supervisor->text());
    applyDescription(m_supervisor, m_supervisor->toolTip());
    tone(m_supervisor, sup);
    glyph(m_supervisor, Glyph::People, sup);

    const std::optional<Conversation> chat = m_chats ? m_chats->active() : std::nullopt;
    const std::optional<QString> workspace = chat ? chat->workspace : std::nullopt;
    // An empty workspace string counts as none, and the chip then shows Home in the muted tone.
    if (workspace && !workspace->isEmpty()) {
        const QString name = composer::workspaceBasename(*workspace);
        glyph(m_workspace, Glyph::Folder, true);
        // The folder's base name is elided to kChipTextWidth and isolated as left-to-right text,
        // so a path keeps its order inside an Arabic layout.
        applyText(m_workspace,
                  composer::isolateLtr(elided(m_workspace, name, kChipTextWidth)) + QStringLiteral(" \u25BE"));
        applyName(m_workspace,
                  L10nX::tr(QStringLiteral("workspace_tip")) + QStringLiteral(": ") + composer::isolateLtr(name));
        tone(m_workspace, true);
    } else {
        glyph(m_workspace, Glyph::Home, false);
        applyText(m_workspace, L10nX::tr(QStringLiteral("home")) + QStringLiteral(" \u25BE"));
        applyName(m_workspace, L10nX::tr(QStringLiteral("workspace_tip")) + QStringLiteral(": ")
                                   + L10nX::tr(QStringLiteral("home")));
        tone(m_workspace, false);
    }
    // Escaped because a tooltip can be taken as rich text.
    applyToolTip(m_workspace, L10nX::tr(QStringLiteral("workspace_tip")).toHtmlEscaped());

    const std::optional<QString> model = chat ? chat->model : std::nullopt;
    // With no model on the chat, the chip shows the translated default label in the muted tone;
    // with a chosen model it shows the short name in the accent.
    const QString modelText = model
                                  ? composer::isolateLtr(elided(m_model, composer::modelShort(*model), kChipTextWidth))
                                  : L10nX::tr(QStringLiteral("default_label"));
    applyText(m_model, modelText + QStringLiteral(" \u25BE"));
    applyToolTip(m_model, L10nX::tr(QStringLiteral("model_tip")));
    applyName(m_model, L10nX::tr(QStringLiteral("model_tip")) + QStringLiteral(": ") + modelText);
    glyph(m_model, Glyph::Chip, model.has_value());
    tone(m_model, model.has_value());

    // Hidden when there are no resources; the text counts them, for example "label (3)".
    m_resourcesChip->setVisible(!m_resources.isEmpty());
    applyText(m_resourcesChip,
              L10nX::tr(QStringLiteral("resources_label")) + QStringLiteral(" (%1)").arg(m_resources.size()));
    applyToolTip(m_resourcesChip, L10nX::tr(QStringLiteral("resources_tip")));
    applyName(m_resourcesChip, m_resourcesChip->text());
    tone(m_resourcesChip, true);
    glyph(m_resourcesChip, Glyph::Storage, true);

    const bool logs = m_ctl->showLogs();
    m_logs->setChecked(logs);
    applyText(m_logs, L10nX::tr(QStringLiteral("logs")));
    applyName(m_logs, L10nX::tr(QStringLiteral("logs")));
    tone(m_logs, logs);
    // An open eye when logs show, a crossed-out eye when they do not.
    glyph(m_logs, logs ? Glyph::Eye : Glyph::EyeOff, logs);
}

void ChatPage::openModeMenu()
{
    // One row per mode in a fixed order. The current mode is marked and its icon drawn in the seed
    // colour. The mode goes into the action's data as an int and is read back when the action is
    // triggered.
    QMenu *menu = popupMenu(this);
    menu->setObjectName(QStringLiteral("modeMenu"));
    const ChatMode current = m_ctl->mode();
    for (ChatMode mode : {ChatMode::ask, ChatMode::automatic, ChatMode::plan}) {
        const Glyph g = mode == ChatMode::ask ? Glyph::Shield : mode == ChatMode::automatic ? Glyph::Bolt : Glyph::Map;
        menu_row::Row row;
        row.icon = glyphs::icon(g, mode == current ? theme::seedColor() : theme::bx().muted, 18);
        row.title = L10nX::tr(modeKey(mode));
        row.detail = L10nX::tr(modeKey(mode) + QStringLiteral("Desc"));
        row.current = mode == current;
        row.boldTitle = true;
        row.width = 288;
        menu_row::add(menu, row)->setData(int(mode));
    }
    // Choosing the current mode still goes to the controller, which saves it again.
    connect(menu, &QMenu::triggered, this, [this](QAction *a) { m_ctl->setMode(ChatMode(a->data().toInt())); });
    // popup returns at once, and the menu deletes itself when it closes.
    menu->popup(m_mode->mapToGlobal(QPoint(0, 0)));
}

void ChatPage::openWorkspaceMenu()
{
    QMenu *menu = popupMenu(this);
    menu->setObjectName(QStringLiteral("workspaceMenu"));
    // Home resets the workspace through the controller; choosing a folder is left to whatever
    // handles pickWorkspaceRequested.
    QAction *home = menu->addAction(glyphs::icon(Glyph::Home, theme::current().text, 16),
                                    composer::menuText(L10nX::tr(QStringLiteral("home_default"))));
    QAction *pick = menu->addAction(glyphs::icon(Glyph::Folder, theme::current().text, 16),
                                    composer::menuText(L10nX::tr(QStringLiteral("choose_folder"))));
    connect(home, &QAction::triggered, this, &ChatPage::setWorkspaceHome);
    connect(pick, &QAction::triggered, this, &ChatPage::pickWorkspaceRequested);
    // Opened below the chip's bottom edge.
    menu->popup(m_workspace->mapToGlobal(QPoint(0, m_workspace->height())));
}

void ChatPage::setWorkspaceHome()
{
    if (m_ctl)
        m_ctl->workspace()->setHomeWorkspace();
}

void ChatPage::openModelMenu()
{
    // The open menu shows the list as it is now; the reload lands for the next opening.
    const QList<composer::MenuItem> items =
        composer::modelMenu(m_models, m_chats && m_chats->active() ? m_chats->active()->model : std::nullopt,
                            L10nX::fn());
    // The reload is requested on every opening, after the items have already been built from the
    // current m_models.
    Q_EMIT refreshModelsRequested();
    QMenu *menu = popupMenu(this);
    menu->setObjectName(QStringLiteral("modelMenu"));
    for (const composer::MenuItem &item : items) {
        switch (item.kind) {
        case composer::MenuItem::Kind::divider:
            menu->addSeparator();
            break;
        case composer::MenuItem::Kind::header:
            addHeader(menu, item.label);
            break;
        case composer::MenuItem::Kind::item: {
            // The default and refresh entries carry translated labels; every other label is a
            // model name, so it is isolated as left-to-right text.
            const bool special = item.value == composer::defaultValue || item.value == composer::refreshValue;
            const QString text = special ? item.label : composer::isolateLtr(item.label);
            QAction *a = menu->addAction(composer::menuText(text));
            if (item.value == composer::refreshValue)
                a->setIcon(glyphs::icon(Glyph::Refresh, theme::current().text, 16));
            a->setData(item.value);
            a->setEnabled(item.enabled);
            // Refresh is an action rather than a choice, so it never carries a check mark.
            a->setCheckable(item.value != composer::refreshValue);
            a->setChecked(item.checked);
            if (!item.tooltip.isEmpty())
                a->setToolTip(item.tooltip.toHtmlEscaped());
            break;
        }
        }
    }
    menu->setToolTipsVisible(true);
    // Refresh asks for a reload, default clears the chat's model, and any other value sets it.
    connect(menu, &QMenu::triggered, this, [this](QAction *a) {
        const QString value = a->data().toString();
        if (value == composer::refreshValue)
            Q_EMIT refreshModelsRequested();
        else if (value == composer::defaultValue)
            chooseModel(std::nullopt);
        else
            chooseModel(value);
    });
    menu->popup(m_model->mapToGlobal(QPoint(0, m_model->height())));
}

void ChatPage::chooseModel(const std::optional<QString> &model)
{
    if (!m_chats)
        return;
    // With no active chat, a new chat is created to hold the choice.
    const QString id = activeId().value_or(QString());
    m_chats->setModel(id.isEmpty() ? m_chats->newChat().id : id, model);
}

void ChatPage::openResourcesMenu()
{
    // Lists each resource with its name as the title; the detail is the first non-empty value
    // among description, group_name and type.
    QMenu *menu = popupMenu(this);
    menu->setObjectName(QStringLiteral("resourcesMenu"));
    addHeader(menu, L10nX::tr(QStringLiteral("resources_title")));
    for (const Json &r : m_resources) {
        // Reads a key as text; the result is empty when the entry is not an object, lacks the key,
        // or holds null there.
        const auto text = [&r](const char *key) {
            return r.is_object() && r.contains(key) && !r[key].is_null() ? json::textForm(r[key]) : QString();
        };
        const QString name = text("name");
        QString detail;
        for (const char *key : {"description", "group_name", "type"}) {
            detail = text(key);
            if (!detail.isEmpty())
                break;
        }
        const QString type = text("type");
        // Type folder shows a folder, mcp shows a hub, and anything else shows storage.
        const Glyph icon = type == QLatin1String("folder") ? Glyph::Folder
                           : type == QLatin1String("mcp")  ? Glyph::Hub
                                                           : Glyph::Storage;
        menu_row::Row row;
        row.icon = glyphs::icon(icon, theme::seedColor(), 18);
        row.title = name;
        row.detail = detail;
        row.elideAt = 260;
        QWidgetAction *a = menu_row::add(menu, row);
        a->setCheckable(false);
        // The name goes into the data; triggering the row inserts it into the field through
        // withResource.
        a->setData(name);
    }
    menu->addSeparator();
    QAction *note = menu->addAction(composer::menuText(L10nX::tr(QStringLiteral("resources_note"))));
    // A disabled note under a separator; the trigger handler ignores disabled actions and actions
    // without data.
    note->setEnabled(false);
    connect(menu, &QMenu::triggered, this, [this](QAction *a) {
        if (!a->isEnabled() || a->data().isNull())
            return;
        m_field->replaceText(composer::withResource(a->data().toString(), m_field->toPlainText()));
    });
    menu->popup(m_resourcesChip->mapToGlobal(QPoint(0, m_resourcesChip->height())));
}

// ---- the palette and the field ----

void ChatPage::onTextChanged()
{
    // Text set by code (setFieldText, choosePaletteRow) skips this, because those callers update
    // the input and the palette themselves.
    if (m_settingText)
        return;
    const QString text = m_field->toPlainText();
    // Every edit stores the input in the controller.
    m_ctl->setInput(text);
    const bool wanted = composer::wantsPalette(text);
    // The palette refreshes only when its rule wants it or it was open: typing outside the rule
    // does no work, and text that stops wanting the palette closes it.
    if (wanted || m_paletteOpen) {
        m_paletteOpen = wanted;
        refreshPalette();
    }
}

void ChatPage::setFieldText(const QString &text)
{
    // Equal text returns early, so the controller echoing the field's own edit back changes
    // nothing.
    if (m_field->toPlainText() == text)
        return;
    // Text set from code does not run the palette rule; the palette follows the new text.
    m_settingText = true;
    m_field->replaceText(text);
    m_settingText = false;
    refreshPalette();
}

void ChatPage::refreshPalette()
{
    // Rebuilds the list from scratch each time. Entries come from composer::palette, given the
    // field's text and the paths of the active chat's written files, and only while m_paletteOpen
    // is set.
    QStringList paths;
    if (const auto id = activeId()) {
        for (const WrittenFile &f : m_ctl->files(*id))
            paths.append(f.path);
    }
    const QList<composer::PaletteEntry> entries = m_paletteOpen
                                                      ? composer::palette(m_field->toPlainText(), paths, L10nX::fn())
                                                      : QList<composer::PaletteEntry>();
    m_palette->clear();
    for (const composer::PaletteEntry &e : entries) {
        QString text = composer::isolateLtr(e.label);
        if (!e.description.isEmpty())
            text += QStringLiteral("   ") + e.description;
        auto *item = new QListWidgetItem(text);
        // UserRole holds the text that replaces the field's contents when this row is chosen.
        item->setData(Qt::UserRole, e.text);
        item->setData(Qt::AccessibleTextRole, e.label);
        item->setData(kLabelRole, e.label);
        item->setData(kDescriptionRole, e.description);
        item->setData(kCommandRole, e.kind == composer::PaletteEntry::Kind::command);
        m_palette->addItem(item);
    }
    m_palette->setVisible(!entries.isEmpty());
    // Spoken as the entries it offers.
    QStringList names;
    for (const composer::PaletteEntry &e : entries)
        names.append(e.label);
    m_palette->setAccessibleName(names.join(QStringLiteral(", ")));
    if (!entries.isEmpty()) {
        // The first row is current, so Enter or Tab picks it without any movement.
        m_palette->setCurrentRow(0);
        const int rowH = m_palette->sizeHintForRow(0);
        // The height fits every row without scrolling: three rows of 34 with a 1-pixel frame give
        // 3 × 34 + 2 + 4 = 108.
        m_palette->setFixedHeight(rowH * int(entries.size()) + 2 * m_palette->frameWidth() + 4);
    }
}

void ChatPage::choosePaletteRow(int row)
{
    // A row that does not exist is ignored. Otherwise the field takes the row's text without
    // running the palette rule, the text is stored as the input, the palette is rebuilt for the
    // new text, and the focus goes back to the field.
    QListWidgetItem *item = m_palette->item(row);
    if (!item)
        return;
    const QString text = item->data(Qt::UserRole).toString();
    m_settingText = true;
    m_field->replaceText(text);
    m_settingText = false;
    m_ctl->setInput(text);
    refreshPalette();
    m_field->setFocus();
}

void ChatPage::fieldKey(QKeyEvent *event, bool *consumed)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter; // Key_Enter: the numpad's
    // The palette takes its keys first: Enter and Tab pick, Esc closes, the arrows move.
    if (m_palette->isVisible() && m_palette->count() > 0) {
        const int row = m_palette->currentRow();
        // Shift+Enter falls through to the editor, which adds a line; with no current row, the
        // first row is picked.
        if ((enter && !(event->modifiers() & Qt::ShiftModifier)) || key == Qt::Key_Tab) {
            choosePaletteRow(qMax(0, row));
            *consumed = true;
            return;
        }
        // Esc closes the palette until the text next asks for it.
        if (key == Qt::Key_Escape) {
            m_paletteOpen = false;
            refreshPalette();
            *consumed = true;
            return;
        }
        if (key == Qt::Key_Down || key == Qt::Key_Up) {
            const int n = m_palette->count();
            // Wraps at both ends: with 4 rows, Up from row 0 gives (0 + 3) % 4 = 3, and Down from
            // row 3 gives 0.
            m_palette->setCurrentRow((row + (key == Qt::Key_Down ? 1 : n - 1)) % n);
            *consumed = true;
            return;
        }
    }
    // The paste shortcut is not consumed.
    if (key == Qt::Key_V && (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        Q_EMIT pasteImageRequested(); // then the field pastes text as usual
        return;
    }
    // Enter without Shift is consumed and sends; any other key goes on to the editor.
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        *consumed = true;
        send();
    }
}

void ChatPage::send()
{
    // Nothing is sent while a message of this chat is held in the queue, and nothing without a
    // controller.
    if (!m_ctl || queued())
        return;
    // The field's text is stored in the controller first, so what gets sent is exactly what the
    // field shows.
    m_ctl->setInput(m_field->toPlainText());
    // The send task runs detached; its result is not awaited here.
    async::spawn(m_ctl->send());
}

// ---- attachments and notices ----

void ChatPage::refreshAttachments()
{
    if (!m_ctl)
        return;
    ComposerAttachments *attachments = m_ctl->attachments();
    const bool imageAnalysis = m_ctl->features()->imageAnalysis();
    // The chips are built again only when what they show changed: decoding and scaling the
    // images on every refresh would cost a frame each.
    QStringList key = attachments->images();
    for (const Json &doc : attachments->documents())
        key << json::dumpText(doc);
    // Image analysis, the theme's darkness and the language belong to the key, because they decide
    // which chips show, their colours and their texts.
    key << QString::number(imageAnalysis) << QString::number(theme::current().isDark()) << L10nX::language();
    if (key == m_attachmentsKey)
        return;
    m_attachmentsKey = key;
    // Takes every item out of the row and deletes its widget, including the stretch added last
    // time, whose widget is null.
    const auto clear = [](QBoxLayout *row) {
        while (QLayoutItem *item = row->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    };
    clear(m_imagesRow);
    clear(m_docsRow);

    const QStringList images = attachments->images();
    // With image analysis off, images stay attached but no thumbnails show.
    const bool showImages = imageAnalysis && !images.isEmpty();
    for (int i = 0; showImages && i < images.size(); ++i) {
        auto *thumb = new QLabel(m_images);
        thumb->setObjectName(QStringLiteral("imageThumb"));
        thumb->setFixedSize(54, 54);
        const QString &url = images.at(i);
        QImage img = QImage::fromData(composer::decodeDataUrl(url));
        // An image that fails to decode leaves an empty 54-pixel tile that still carries its
        // remove badge.
        if (!img.isNull()) {
            // Cropped to fill, with rounded corners.
            const QImage filled = img.scaled(54, 54, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            QImage rounded(54, 54, QImage::Format_ARGB32_Premultiplied);
            rounded.fill(Qt::transparent);
            QPainter p(&rounded);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(QRectF(0, 0, 54, 54), 8, 8);
            p.setClipPath(clip);
            // Centres the crop: a 100 by 54 image scaled to fill is drawn 23 pixels to the left,
            // so its middle shows.
            p.drawImage(QPoint(-(filled.width() - 54) / 2, -(filled.height() - 54) / 2), filled);
            p.end();
            thumb->setPixmap(QPixmap::fromImage(rounded));
        }
        // A small round badge at the thumbnail's top corner (its end side, mirrored in Arabic).
        auto *close = new QToolButton(thumb);
        close->setObjectName(QStringLiteral("removeImage"));
        close->setAccessibleName(L10nX::tr(QStringLiteral("remove")));
        close->setToolTip(L10nX::tr(QStringLiteral("remove")));
        close->setFocusPolicy(Qt::StrongFocus);
        close->setIcon(glyphs::icon(Glyph::Close, Qt::white, 12));
        close->setIconSize(QSize(10, 10));
        close->setStyleSheet(QStringLiteral("#removeImage { background: rgba(15, 23, 42, 0.78); border: 1px solid"
                                            " rgba(255, 255, 255, 0.85); border-radius: 9px; padding: 0; }"
                                            " #removeImage:focus { border: 2px solid %1; }")
                                 .arg(theme::cssColor(theme::seedColor())));
        // An 18-pixel badge at x 34, y 2 inside the 54-pixel tile, mirrored to the other corner in
        // a right-to-left layout.
        close->setGeometry(QStyle::visualRect(layoutDirection(), QRect(0, 0, 54, 54), QRect(34, 2, 18, 18)));
        // Removes one copy of this URL, by value, from the controller's list; the attachment
        // change then rebuilds the chips.
        connect(close, &QToolButton::clicked, this, [this, url] {
            ComposerAttachments *attachments = m_ctl->attachments();
            QStringList now = attachments->images();
            now.removeOne(url);
            attachments->setImages(now);
        });
        m_imagesRow->addWidget(thumb);
    }
    m_imagesRow->addStretch(1);
    m_images->setVisible(showImages);

    const QList<Json> docs = attachments->documents();
    for (const Json &doc : docs) {
        auto *chipBox = new QFrame(m_docs);
        chipBox->setObjectName(QStringLiteral("documentChip"));
        auto *row = new QHBoxLayout(chipBox);
        row->setContentsMargins(6, 2, 2, 2);
        auto *icon = new QLabel(chipBox);
        icon->setPixmap(glyphs::icon(Glyph::Document, theme::bx().muted, 14).pixmap(14, 14));
        const QString name = doc.is_object() && doc.contains("name") ? json::textForm(doc["name"]) : QString();
        auto *label = plainLabel(QStringLiteral("documentName"), chipBox);
        // Document names are elided to 180 pixels.
        label->setText(composer::isolateLtr(elided(label, name, 180)));
        auto *close = new QToolButton(chipBox);
        close->setObjectName(QStringLiteral("removeDocument"));
        close->setAccessibleName(L10nX::tr(QStringLiteral("remove")) + QStringLiteral(" ")
                                 + composer::isolateLtr(name));
        close->setIcon(glyphs::icon(Glyph::Close, theme::bx().muted, 12));
        close->setAutoRaise(true);
        // Removing a document is left to whatever handles removeDocumentRequested.
        connect(close, &QToolButton::clicked, this, [this, doc] { Q_EMIT removeDocumentRequested(doc); });
        row->addWidget(icon);
        row->addWidget(label);
        row->addWidget(close);
        m_docsRow->addWidget(chipBox);
    }
    m_docsRow->addStretch(1);
    m_docs->setVisible(!docs.isEmpty());
    // The image button comes and goes with image analysis as well.
    m_attachImage->setVisible(imageAnalysis);
}

void ChatPage::refreshNotices()
{
    const ChatRun *run = activeRun();
    // The stall notice shows only for a stalled run whose loop is still going, and the timer runs
    // only while the notice shows.
    const bool stalled = run && run->stalled() && run->loop();
    m_stall->setVisible(stalled);
    if (stalled) {
        refreshStallText();
        if (!m_stallTick.isActive())
            m_stallTick.start();
    } else {
        m_stallTick.stop();
    }
    m_history->setVisible(run && run->historyNotSent());
    const bool held = run && run->queued();
    m_queued->setVisible(held);
    // The held message shows on one line, its whitespace collapsed, elided to the composer's width
    // minus 40 but never below 200 pixels.
    if (held)
        m_queuedText->setText(
            elided(m_queuedText, run->queued()->text.simplified(), qMax(200, m_composer->width() - 40)));

    // Stop is offered while decisions on an approval travel too: it ends their wait.
    const bool busy = run && (run->loop() || run->toolsRunning() || run->submitting());
    m_stop->setVisible(busy);
    // While a message is held, the field and Send are disabled, so no second message can be
    // queued.
    m_field->setEnabled(!held);
    m_send->setEnabled(!held);
    m_attachDoc->setEnabled(!m_uploading);
    m_attachBusy->setVisible(m_uploading);
    // The name stays what the button does; the description says it is busy with it.
    applyDescription(m_attachDoc, m_uploading ? L10nX::tr(QStringLiteral("working")) : QString());
}

void ChatPage::refreshStallText()
{
    const ChatRun *run = activeRun();
    // If the stall has ended by the time the timer fires, refreshNotices hides the notice and
    // stops the timer.
    if (!run || !run->stalled() || !run->loop()) {
        refreshNotices();
        return;
    }
    // Whole minutes since the last heartbeat, rounded down and never negative: 150000 ms gives 2.
    // With no heartbeat the count is 0.
    const qint64 mins = run->lastBeat() ? qMax<qint64>(0, (m_timings.now() - *run->lastBeat()) / 60'000) : 0;
    m_stallText->setText(L10nX::tr(QStringLiteral("stalled_notice"),
                                   strings::isolated({{QStringLiteral("mins"), QString::number(mins)}})));
}

// ---------------------------------------------------------------------------------------------
// Links and images

namespace {

std::function<bool(const QUrl &)> &osOpener()
{
    // The replaceable opener, kept as a function-local static and empty by default; while it is
    // empty, openWithOs uses QDesktopServices.
    static std::function<bool(const QUrl &)> opener;
    return opener;
}

} // namespace

namespace chat_page {

QCoro::Task<> openTappedLink(Snack snack, QString target, QString text, Download download,
                             std::optional<QString> workspace)
{
    // snack may be empty, in which case messages are dropped.
    const auto say = [&snack](const QString &message) {
        if (snack)
            snack(message);
    };
    if (target.isEmpty())
        co_return;
    // An artifact link becomes a file in the workspace, fetched if it is missing and then opened;
    // any other target opens only when webLink accepts it, and is otherwise ignored.
    if (artifact_link::isArtifactHref(target)) {
        const QString name = artifact_link::artifactFileName(target, text);
        const TrArgs named{{QStringLiteral("name"), strings::isolateLtr(name)}};
        // Without a workspace there is nowhere to look for the file or to save it.
        if (!workspace || workspace->isEmpty()) {
            say(L10nX::tr(QStringLiteral("doc_no_workspace"), named));
            co_return;
        }
        // The name is joined to the workspace; a file already there is opened as it is, with no
        // download.
        const QString path = QDir(*workspace).filePath(name);
        if (!QFileInfo::exists(path)) {
            say(L10nX::tr(QStringLiteral("doc_fetching"), named));
            api::BytesStatus got;
            if (download) {
                auto fetch = download(target);
                got = co_await std::move(fetch);
            }
            if (!got.bytes) {
                // Status 0 reads as an unreachable server, 401 or 403 as unauthorized, and any
                // other failure as unavailable.
                const QString key = got.status == 0                          ? QStringLiteral("doc_server_unreachable")
                                    : got.status == 401 || got.status == 403 ? QStringLiteral("doc_unauthorized")
                                                                             : QStringLiteral("doc_unavailable");
                say(L10nX::tr(key, named));
                co_return;
            }
            // Through the workspace's open folder, as a new file only: a link of that name, even one
            // that leads nowhere, is never written through.
            if (const std::optional<QString> err = workspace_path::saveNewFile(*workspace, name, *got.bytes)) {
                say(L10nX::tr(QStringLiteral("doc_save_failed"), {{QStringLiteral("name"), strings::isolateLtr(name)},
                                                                  {QStringLiteral("err"), strings::isolate(*err)}}));
                co_return;
            }
        }
        // Only documents and media go to their applications; a program or a script the agent
        // named is never started, its folder is shown instead.
        const QString opened = chat_links::opensDirectly(name) ? path : QFileInfo(path).absolutePath();
        // When the opener fails, the path is reported; a file saved above stays where it is.
        if (!openWithOs(QUrl::fromLocalFile(opened)))
            say(L10nX::tr(QStringLiteral("doc_no_opener"), {{QStringLiteral("path"), strings::isolateLtr(path)}}));
        co_return;
    }
    // Targets that webLink does not accept are ignored without any message.
    if (const std::optional<QUrl> url = chat_links::webLink(target)) {
        if (!openWithOs(*url))
            // Nothing was saved for a web address: only the opening failed.
            say(L10nX::tr(QStringLiteral("link_no_opener"),
                          {{QStringLiteral("address"), strings::isolateLtr(target)}}));
    }
}

bool openWithOs(const QUrl &target)
{
    // Uses the replaced opener when one is set, otherwise QDesktopServices; an exception from
    // either counts as a failure.
    try {
        if (osOpener())
            return osOpener()(target);
        return QDesktopServices::openUrl(target);
    } catch (...) {
        return false;
    }
}

void setOsOpener(std::function<bool(const QUrl &target)> opener)
{
    // Replaces the process-wide opener; an empty function brings back QDesktopServices.
    osOpener() = std::move(opener);
}

void showImagePreview(QWidget *over, const QString &dataUrl)
{
    // Decodes the data URL into an image and opens a preview over the widget; a failed decode
    // passes a null image.
    auto *preview = new ImagePreview(QImage::fromData(composer::decodeDataUrl(dataUrl)), over);
    preview->open();
}

} // namespace chat_page
