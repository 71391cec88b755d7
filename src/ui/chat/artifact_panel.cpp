/*
 * Shows the active chat's artifacts beside the thread, either as a narrow clickable strip or as an
 * open column with four tabs: report (the latest answer as markdown), files (written files with
 * previews that open in place), tests (output cards folded from the run's events) and audit (a
 * fixed note). A QStackedLayout swaps strip and column according to the controller's panelOpen,
 * and the panel's fixed width follows. Controller and ChatStore signals are acted on only when
 * they name the active chat, and each one re-runs just the refresh it touches. Language changes
 * relabel and then refresh everything, while theme changes restyle on a later turn of the event
 * loop.
 */
#include "ui/chat/artifact_panel.h"

#include "chat/artifact_fetch.h"
#include "chat/chat_controller.h"
#include "chat/chat_run.h"
#include "chat/composer_rules.h"
#include "chat/written_files.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/chats.h"
#include "core/text_util.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/output_card.h"
#include "ui/chat/run_paint.h"
#include "ui/kit/accessibility.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

using artifact_rules::ArtifactTab;

// Row metrics in pixels: kPad is the inset on every side of a file row's header and of its
// preview, kIcon is the square of the file icon and the chevron, kGap is the space after the icon,
// and kPreviewMax caps an open preview's height.
constexpr int kPad = 10;
constexpr int kIcon = 16;
constexpr int kGap = 8;
constexpr int kPreviewMax = 240;
// Enough of a preview to fill its box at any width the panel has; the rest only scrolls.
constexpr qsizetype kMeasureUnits = 4000;

// Used to mirror direction-bearing icons and to choose which side the border line is drawn on.
bool rtl(const QWidget *w)
{
    return w->layoutDirection() == Qt::RightToLeft;
}

QFont nameFont()
{
    return theme::current().codeFont(13);
}

QFont folderFont()
{
    return theme::current().codeFont(11);
}

// The label role with its letter spacing set to zero; the tab labels, the tool line, the pills and
// the strip's badge and name all start from it.
QFont smallFont()
{
    QFont f = theme::current().font(TextRole::LabelSmall);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return f;
}

QFont previewFont()
{
    return theme::current().codeFont(12);
}

// The small muted capitals of the panel's name; no letter spacing, which Arabic must not have.
QFont titleFont()
{
    QFont f = smallFont();
    f.setWeight(QFont::DemiBold);
    return f;
}

// A text line of the row in its box: start-aligned for the row's direction, the text itself left
// to right (paths and tool names), cut in the middle when it does not fit.
void drawLine(QPainter *p, const QRect &box, const QString &text, const QFont &font, const QColor &color,
              Qt::LayoutDirection direction)
{
    p->setFont(font);
    p->setPen(color);
    // Middle elision keeps both the start and the end of a path or tool name visible.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideMiddle, box.width());
    run_paint::drawText(*p, box, shown, direction, false, true);
}

// What a file row's header needs in height: the name, the folder when there is one, the tool.
int headerHeight(bool hasFolder)
{
    // Must stay in step with paint's y steps (name, then 1 plus the folder, then 2 plus the tool
    // line) and with updateEditorGeometry. For example, with a name font 17 high and a small font
    // 15 high, the header is 10+17+2+15+10 = 54; a 14-high folder line adds 15, giving 69.
    int h = kPad + QFontMetrics(nameFont()).height() + 2 + QFontMetrics(smallFont()).height() + kPad;
    if (hasFolder)
        h += 1 + QFontMetrics(folderFont()).height();
    return h;
}

// The open preview of a written file: selectable monospace text on a dark tint, at most 240 pixels
// high, scrolling when longer.
class FilePreview : public QPlainTextEdit {
public:
    // The source is loaded before restyle, which sets the font and clears the height cache.
    FilePreview(const QString &text, QWidget *parent) : QPlainTextEdit(parent)
    {
        setObjectName(QStringLiteral("filePreview"));
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFrameShape(QFrame::NoFrame);
        setLayoutDirection(Qt::LeftToRight);
        setSource(text);
        restyle();
    }

    // The text as the entry holds it; what the editor gives back differs (line ends, no-break
    // spaces), so it is never compared with the entry.
    const QString &source() const { return m_source; }
    void setSource(const QString &text)
    {
        // For the same text already loaded, nothing is reset: the scroll position, selection and
        // cached heights stay.
        if (text == m_source && !document()->isEmpty())
            return;
        m_source = text;
        // Only this prefix is measured, so a huge file costs no more to size than kMeasureUnits
        // characters.
        m_measured = text.left(kMeasureUnits);
        m_heights.clear();
        setPlainText(text);
    }

    // The box's height at a width: the wrapped text's, capped at 240. Measured once per width:
    // the view asks on every paint.
    int heightFor(int width) const
    {
        // The cache is keyed by width, so a resize misses it and measures again.
        if (const auto it = m_heights.constFind(width); it != m_heights.cend())
            return *it;
        const int margin = int(document()->documentMargin());
        // The width the text wraps in: the given width less the document margin on both sides and
        // 6 pixels more, never less than 40.
        const int inner = std::max(40, width - 2 * margin - 6);
        const QFontMetrics fm(previewFont());
        // The 100000-pixel height keeps the measuring box from cutting the text off. The flags
        // wrap at words and, failing that, anywhere, much as the editor wraps at widget width.
        const QRect r = fm.boundingRect(QRect(0, 0, inner, 100'000),
                                        Qt::TextWordWrap | Qt::TextWrapAnywhere | Qt::TextExpandTabs, m_measured);
        // Text height plus half a line, the margins and 4 pixels, capped. For example, two
        // 16-pixel lines with a margin of 4 give 32+8+8+4 = 52, while thirty lines give 500, which
        // is cut to 240 and scrolls.
        const int h = std::min(kPreviewMax, r.height() + fm.lineSpacing() / 2 + 2 * margin + 4);
        // Keeps the cache small: at more than eight widths it is emptied and refilled.
        if (m_heights.size() > 8)
            m_heights.clear();
        m_heights.insert(width, h);
        return h;
    }

    void restyle()
    {
        const bool dark = theme::current().isDark();
        const QColor tint = dark ? QColor(0, 0, 0, 90) : QColor(15, 23, 42, 14);
        setStyleSheet(QStringLiteral("#filePreview { background: %1; color: %2; border-radius: 6px; }")
                          .arg(theme::cssColor(tint), theme::cssColor(theme::current().text)));
        setFont(previewFont());
        // A new font changes every wrapped height, so the cached ones are dropped.
        m_heights.clear();
    }

private:
    QString m_source;
    QString m_measured;
    mutable QHash<int, int> m_heights;
};

// A written file's row: the file icon, the name, its folder and the tool, a chevron when it has a
// preview; open rows get their preview below the header as the view's index widget, which
// updateEditorGeometry places under the header.
class FileRowDelegate : public QStyledItemDelegate {
public:
    // The expanded callback asks the panel whether a row is open; the delegate holds no open state
    // of its own.
    FileRowDelegate(QListView *view, std::function<bool(const QModelIndex &)> expanded)
        : QStyledItemDelegate(view), m_view(view), m_expanded(std::move(expanded))
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const bool folder = !index.data(WrittenFilesModel::DirRole).toString().isEmpty();
        int h = headerHeight(folder);
        // A row gets its preview's height only when it is open and syncPreviews has actually set a
        // box for it.
        if (auto *box = previewOf(index))
            h += box->heightFor(innerWidth()) + kPad;
        // The width is the viewport's less the list spacing on both sides. innerWidth takes a
        // further kPad off each side, which matches the width updateEditorGeometry gives the box,
        // so the height asked for here is the one the box gets.
        return {m_view->viewport()->width() - 2 * m_view->spacing(), h};
    }

    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override
    {
        const bool folder = !index.data(WrittenFilesModel::DirRole).toString().isEmpty();
        const int top = headerHeight(folder);
        auto *box = static_cast<FilePreview *>(editor);
        const int width = option.rect.width() - 2 * kPad;
        // The preview sits kPad in from the row's edge and starts right below the header.
        editor->setGeometry(option.rect.left() + kPad, option.rect.top() + top, width, box->heightFor(width));
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ThemeData &look = theme::current();
        const Qt::LayoutDirection dir = option.direction;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        const bool hovered = option.state & QStyle::State_MouseOver;
        // State_HasFocus marks the current row even while focus is elsewhere, so the ring is also
        // tied to the view having focus.
        const bool focused = (option.state & QStyle::State_HasFocus) && m_view->hasFocus();
        p->setPen(QPen(focused ? look.scheme.primary : look.bx.border, focused ? 1.5 : 1));
        p->setBrush(hovered ? look.bx.hover : Qt::transparent);
        // Inset by half a pixel so the one-pixel outline falls on whole pixels.
        p->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

        const bool hasPreview = index.data(WrittenFilesModel::HasPreviewRole).toBool();
        const QString folder = index.data(WrittenFilesModel::DirRole).toString();
        const QRect icon(r.left() + kPad, r.top() + kPad, kIcon, kIcon);
        // Positions are worked out left to right and mirrored through visualRect, so in
        // right-to-left layouts the icon, text and chevron swap sides.
        fileIcon().paint(p, QStyle::visualRect(dir, r, icon));
        const int textLeft = icon.right() + 1 + kGap;
        // Room is kept for the chevron only when the row has one.
        const int textRight = r.right() - kPad - (hasPreview ? kIcon + kGap : 0);
        int y = r.top() + kPad;
        // Draws one line at y and moves y down by its font's height, which is how the lines stack.
        const auto line = [&](const QString &text, const QFont &font, const QColor &color) {
            const int h = QFontMetrics(font).height();
            const QRect box(textLeft, y, std::max(0, textRight - textLeft + 1), h);
            drawLine(p, QStyle::visualRect(dir, r, box), text, font, color, dir);
            y += h;
        };
        line(index.data(WrittenFilesModel::BaseRole).toString(), nameFont(), look.text);
        if (!folder.isEmpty()) {
            y += 1;
            line(folder, folderFont(), look.bx.muted);
        }
        // This 2 is the same gap headerHeight adds before the tool line.
        y += 2;
        line(index.data(WrittenFilesModel::ToolLabelRole).toString(), smallFont(), look.bx.muted);
        if (hasPreview) {
            // The chevron sits at the top corner opposite the icon: up when open, down when
            // closed.
            const QRect chevron(r.right() - kPad - kIcon + 1, r.top() + kPad, kIcon, kIcon);
            glyphs::paint(*p, m_expanded(index) ? Glyph::ChevronUp : Glyph::ChevronDown,
                          QRectF(QStyle::visualRect(dir, r, chevron)), look.bx.muted);
        }
        p->restore();
    }

private:
    // Drawn once per colour, not once per painted row.
    const QIcon &fileIcon() const
    {
        // The cached icon is redrawn only when the success colour changes, for example with the
        // theme.
        const QColor green = run_paint::successGreen();
        if (green != m_iconColor || m_icon.isNull()) {
            m_iconColor = green;
            m_icon = glyphs::icon(Glyph::File, green, kIcon);
        }
        return m_icon;
    }

    FilePreview *previewOf(const QModelIndex &index) const
    {
        // The cast holds because syncPreviews is the only place that sets these index widgets, and
        // it always sets FilePreview boxes.
        return m_expanded(index) ? static_cast<FilePreview *>(m_view->indexWidget(index)) : nullptr;
    }
    int innerWidth() const { return m_view->viewport()->width() - 2 * m_view->spacing() - 2 * kPad; }

    QListView *m_view;
    std::function<bool(const QModelIndex &)> m_expanded;
    mutable QColor m_iconColor;
    mutable QIcon m_icon;
};

// What a tab shows while it has nothing: a tile with the tab's icon, a title and a line under it.
class Placeholder : public QWidget {
public:
    // The title and body are translation keys, looked up in retranslate so a language change
    // relabels the placeholder.
    Placeholder(Glyph glyph, QString titleKey, QString bodyKey, QWidget *parent)
        : QWidget(parent), m_glyph(glyph), m_titleKey(std::move(titleKey)), m_bodyKey(std::move(bodyKey))
    {
        setObjectName(QStringLiteral("artifactPlaceholder"));
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 24, 24, 24);
        col->setSpacing(10);
        // Stretches of 1 above and 2 below set the tile, title and body a little above the middle.
        col->addStretch(1);
        m_tile = new QLabel(this);
        m_tile->setObjectName(QStringLiteral("placeholderTile"));
        m_tile->setFixedSize(44, 44);
        m_tile->setAlignment(Qt::AlignCenter);
        m_title = new QLabel(this);
        m_title->setObjectName(QStringLiteral("placeholderTitle"));
        m_body = new QLabel(this);
        m_body->setObjectName(QStringLiteral("placeholderBody"));
        m_body->setWordWrap(true);
        for (QLabel *l : {m_title, m_body}) {
            l->setTextFormat(Qt::PlainText);
            l->setAlignment(Qt::AlignHCenter);
        }
        col->addWidget(m_tile, 0, Qt::AlignHCenter);
        col->addWidget(m_title);
        col->addWidget(m_body);
        col->addStretch(2);
        retranslate();
        restyle();
    }

    QLabel *title() const { return m_title; }
    QLabel *body() const { return m_body; }

    void retranslate()
    {
        m_title->setText(L10nX::tr(m_titleKey));
        m_body->setText(L10nX::tr(m_bodyKey));
    }

    void restyle()
    {
        const ThemeData &look = theme::current();
        m_tile->setStyleSheet(QStringLiteral("#placeholderTile { background: %1; border-radius: 12px; }")
                                  .arg(theme::cssColor(look.bx.hover)));
        // The glyph is redrawn in the theme's muted colour each time the theme changes.
        m_tile->setPixmap(glyphs::icon(m_glyph, look.bx.muted, 22).pixmap(22, 22));
        QFont t = look.font(TextRole::BodyMedium);
        t.setWeight(QFont::DemiBold);
        t.setLetterSpacing(QFont::AbsoluteSpacing, 0);
        m_title->setFont(t);
        QFont b = look.font(TextRole::BodySmall);
        b.setLetterSpacing(QFont::AbsoluteSpacing, 0);
        m_body->setFont(b);
        theme::setTone(m_title, TextTone::Muted);
        theme::setTone(m_body, TextTone::Muted);
    }

private:
    Glyph m_glyph;
    QString m_titleKey;
    QString m_bodyKey;
    QLabel *m_tile = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_body = nullptr;
};

// A scroll area whose one child is as tall as its content at the area's width.
QScrollArea *scroller(const QString &name, QWidget *content, QWidget *parent)
{
    // A resizable widget makes the content's width follow the area's and its height follow its
    // content, so with the horizontal bar off only vertical scrolling is left.
    auto *area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    area->setWidget(content);
    return area;
}

// The key serves both as the tab button's object name prefix and as its translation key.
QString tabKey(ArtifactTab tab)
{
    switch (tab) {
    case ArtifactTab::report:
        return QStringLiteral("report");
    case ArtifactTab::files:
        return QStringLiteral("files");
    case ArtifactTab::tests:
        return QStringLiteral("tests");
    case ArtifactTab::audit:
        return QStringLiteral("audit");
    }
    return {};
}

Glyph tabGlyph(ArtifactTab tab)
{
    switch (tab) {
    case ArtifactTab::report:
        return Glyph::Document;
    case ArtifactTab::files:
        return Glyph::Folder;
    case ArtifactTab::tests:
        return Glyph::CheckCircle;
    case ArtifactTab::audit:
        return Glyph::Shield;
    }
    return Glyph::Document;
}

// The panel indexes m_tabs, the button group ids and m_views by int(tab) while filling them in
// this order. This holds only while the enumerators count 0 to 3 in this sequence.
constexpr std::array kTabs{ArtifactTab::report, ArtifactTab::files, ArtifactTab::tests, ArtifactTab::audit};

} // namespace

// ---- the closed strip ----

ArtifactStrip::ArtifactStrip(QWidget *parent) : QAbstractButton(parent)
{
    // Fixed in width and expanding in height, so the strip fills the panel's height at its closed
    // width.
    setObjectName(QStringLiteral("artifactStrip"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void ArtifactStrip::setCount(int files)
{
    // An unchanged count costs no repaint.
    if (m_count == files)
        return;
    m_count = files;
    update();
}

QSize ArtifactStrip::sizeHint() const
{
    // Only the width counts here; the height expands.
    return {ArtifactPanel::closedWidth, 200};
}

void ArtifactStrip::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter also press the strip, on top of the button's own keys.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ArtifactStrip::paintEvent(QPaintEvent *)
{
    const ThemeData &look = theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Hover and focus share one tint; focus adds an inset ring.
    if (underMouse() || hasFocus())
        p.fillRect(rect(), look.bx.hover);
    if (hasFocus()) {
        p.setPen(QPen(look.scheme.primary, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 6, 6);
    }
    const int cx = width() / 2;
    int y = 12;
    // Each piece is centred on cx, and y walks down: the icon, then the badge when there is one,
    // then the name.
    glyphs::icon(Glyph::Sidebar, look.bx.muted, 18, rtl(this)).paint(&p, QRect(cx - 9, y, 18, 18));
    y += 18 + 10;
    if (m_count > 0) {
        QFont f = smallFont();
        f.setWeight(QFont::Bold);
        p.setFont(f);
        const QString n = QString::number(m_count);
        const QFontMetrics fm(f);
        const int h = fm.height() + 2;
        // The badge is at least as wide as it is high, so a single digit gives a circle and a
        // longer number a pill. For example, with h = 17, "3" (advance 7, plus 8 = 15) gives a
        // 17×17 circle, while "128" (22 + 8 = 30) gives a pill 30 wide.
        const int w = std::max(h, fm.horizontalAdvance(n) + 8);
        const QRectF badge(cx - w / 2.0, y, w, h);
        p.setPen(Qt::NoPen);
        p.setBrush(look.scheme.primary);
        p.drawRoundedRect(badge, h / 2.0, h / 2.0);
        p.setPen(look.scheme.onPrimary);
        p.drawText(badge, Qt::AlignCenter, n);
        y += h + 12;
    }
    // The name turned a quarter anticlockwise: read from bottom to top.
    const QFont f = titleFont();
    p.setFont(f);
    p.setPen(look.bx.muted);
    const QFontMetrics fm(f);
    // The name runs vertically, so it is cut to the height left under the badge, less 12 pixels at
    // the bottom.
    const QString label = fm.elidedText(L10nX::tr(QStringLiteral("artifacts")), Qt::ElideRight, height() - y - 12);
    p.save();
    // The origin moves to the label's bottom end, shifted so the glyphs centre on cx. After the
    // rotation the baseline runs upward from there and ends at y.
    p.translate(cx + fm.ascent() / 2.0 - fm.descent() / 2.0, y + fm.horizontalAdvance(label));
    p.rotate(-90);
    p.drawText(QPointF(0, 0), label);
    p.restore();
}

// ---- the panel ----

ArtifactPanel::ArtifactPanel(ChatController *controller, ChatStore *chats, QWidget *parent)
    : QWidget(parent), m_ctl(controller), m_chats(chats)
{
    // The widgets are built before any signal is connected, since every handler reaches into them.
    setObjectName(QStringLiteral("artifactPanel"));
    build();
    if (m_ctl) {
        // Only the open or closed state and the width are re-read here.
        connect(m_ctl, &ChatController::settingsChanged, this, &ArtifactPanel::refreshOpen);
        connect(m_ctl, &ChatController::filesChanged, this, [this](const QString &chatId) {
            // Signals about other chats are ignored; the panel shows only the active one.
            if (activeId() == chatId) {
                refreshFiles();
                refreshTabs();
            }
        });
        connect(m_ctl, &ChatController::runChanged, this, [this](const QString &chatId) {
            if (activeId() == chatId) {
                refreshTests();
                refreshTabs();
            }
        });
    }
    if (m_chats) {
        // The report is the active chat's latest answer, under its model.
        const auto reportOf = [this](const QString &chatId) {
            if (activeId() == chatId)
                refreshReport();
        };
        connect(m_chats, &ChatStore::messageAdded, this, reportOf);
        connect(m_chats, &ChatStore::chatChanged, this, reportOf);
        // A switch of chat changes every tab, so everything is refreshed.
        connect(m_chats, &ChatStore::activeChanged, this, &ArtifactPanel::refresh);
    }
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &ArtifactPanel::retranslate);
    // The tab styles and fonts are set before retranslate's refresh measures the tab labels.
    restyle();
    retranslate(); // and shows what there is
}

ArtifactPanel::~ArtifactPanel() = default;

void ArtifactPanel::build()
{
    // Two pages: the strip at index 0 and the open column at index 1, chosen by refreshOpen.
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_strip = new ArtifactStrip(this);
    // The strip and the collapse button both flip the same controller state.
    connect(m_strip, &QAbstractButton::clicked, this, &ArtifactPanel::toggle);
    m_stack->addWidget(m_strip);

    m_column = new QWidget(this);
    m_column->setObjectName(QStringLiteral("artifactColumn"));
    auto *col = new QVBoxLayout(m_column);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    m_title = new QLabel(m_column);
    m_title->setObjectName(QStringLiteral("artifactTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_collapse = new QToolButton(m_column);
    m_collapse->setObjectName(QStringLiteral("collapseArtifacts"));
    m_collapse->setAutoRaise(true);
    m_collapse->setFocusPolicy(Qt::StrongFocus);
    connect(m_collapse, &QToolButton::clicked, this, &ArtifactPanel::toggle);
    header->addWidget(m_title);
    header->addStretch(1);
    header->addWidget(m_collapse);
    col->addLayout(header);

    // The tabs sit in a row of their own, which a screen reader reads as the list they belong to.
    m_tabList = new QWidget(m_column);
    m_tabList->setObjectName(QStringLiteral("artifactTabs"));
    accessibility::setRole(m_tabList, QAccessible::PageTabList);
    auto *tabs = new QHBoxLayout(m_tabList);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(4);
    // Exclusive, so exactly one tab is checked; each button's id is int of its tab.
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    for (ArtifactTab t : kTabs) {
        auto *b = new QToolButton(m_tabList);
        b->setObjectName(tabKey(t) + QStringLiteral("Tab"));
        b->setCheckable(true);
        accessibility::setRole(b, QAccessible::PageTab);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::StrongFocus);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setIconSize(QSize(14, 14));
        // Ignored width together with stretch 1 gives the four tabs equal widths whatever their
        // labels.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        group->addButton(b, int(t));
        tabs->addWidget(b, 1);
        m_tabs.append(b);
    }
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { setTab(ArtifactTab(id)); });
    col->addWidget(m_tabList);

    m_views = new QStackedWidget(m_column);
    m_views->setObjectName(QStringLiteral("artifactViews"));
    // Added in kTabs order, so refreshTabs can pick the page with int(m_tab).
    m_views->addWidget(buildReport());
    m_views->addWidget(buildFiles());
    m_views->addWidget(buildTests());
    m_views->addWidget(buildAudit());
    col->addWidget(m_views, 1);
    m_stack->addWidget(m_column);
}

QWidget *ArtifactPanel::buildReport()
{
    auto *page = new QWidget(m_views);
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    // Each tab page holds its placeholder and its content side by side; the refresh for that tab
    // shows one and hides the other.
    auto *empty = new Placeholder(Glyph::Document, QStringLiteral("no_report_title"), QStringLiteral("no_report_body"),
                                  page);
    m_placeholders.insert(int(ArtifactTab::report), empty);
    col->addWidget(empty, 1);

    auto *content = new QWidget(page);
    content->setObjectName(QStringLiteral("reportContent"));
    auto *body = new QVBoxLayout(content);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(8);
    auto *meta = new QHBoxLayout;
    meta->setSpacing(6);
    m_words = new QLabel(content);
    m_words->setObjectName(QStringLiteral("wordsPill"));
    m_modelPill = new QLabel(content);
    m_modelPill->setObjectName(QStringLiteral("modelPill"));
    for (QLabel *pill : {m_words, m_modelPill}) {
        pill->setTextFormat(Qt::PlainText);
        meta->addWidget(pill);
    }
    meta->addStretch(1);
    m_copy = new QToolButton(content);
    m_copy->setObjectName(QStringLiteral("copyReport"));
    m_copy->setAutoRaise(true);
    m_copy->setFocusPolicy(Qt::StrongFocus);
    // The whole answer as it came, untrimmed.
    connect(m_copy, &QToolButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(m_answer); });
    meta->addWidget(m_copy);
    body->addLayout(meta);

    // The document widget starts without a parent; scroller's setWidget takes it into the scroll
    // area.
    auto *doc = new QWidget;
    auto *docCol = new QVBoxLayout(doc);
    docCol->setContentsMargins(0, 0, 4, 0);
    MarkdownOptions options;
    options.codeFontSize = 12.5;
    m_report = new MarkdownView(options, doc);
    m_report->setObjectName(QStringLiteral("reportView"));
    connect(m_report, &MarkdownView::linkActivated, this, &ArtifactPanel::openLink);
    docCol->addWidget(m_report);
    // A short report stays at the top instead of being spread out.
    docCol->addStretch(1);
    m_reportScroll = scroller(QStringLiteral("reportScroll"), doc, content);
    body->addWidget(m_reportScroll, 1);
    m_contents.insert(int(ArtifactTab::report), content);
    col->addWidget(content, 1);
    return page;
}

QWidget *ArtifactPanel::buildFiles()
{
    auto *page = new QWidget(m_views);
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    auto *empty = new Placeholder(Glyph::Folder, QStringLiteral("no_files_title"), QStringLiteral("no_files_body"),
                                  page);
    m_placeholders.insert(int(ArtifactTab::files), empty);
    col->addWidget(empty, 1);

    m_filesModel = new WrittenFilesModel(this);
    m_files = new QListView(page);
    m_files->setObjectName(QStringLiteral("filesList"));
    m_files->setModel(m_filesModel);
    m_files->setFrameShape(QFrame::NoFrame);
    m_files->setSelectionMode(QAbstractItemView::NoSelection);
    m_files->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_files->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Adjust makes the list lay out again on resize, so rows follow the width.
    m_files->setResizeMode(QListView::Adjust);
    // Rows differ in height (folder line, open preview), so each one is asked for its own size.
    m_files->setUniformItemSizes(false);
    m_files->setSpacing(3);
    m_files->setMouseTracking(true);
    m_files->viewport()->setAttribute(Qt::WA_Hover);
    m_files->viewport()->setAutoFillBackground(false);
    // The delegate finds a row's open state through the same key the panel keeps in m_expanded.
    m_files->setItemDelegate(new FileRowDelegate(m_files, [this](const QModelIndex &index) {
        return m_expanded.contains(expandKey(index.row()));
    }));
    // A click either opens the file's link or opens and closes its preview.
    connect(m_files, &QListView::clicked, this, [this](const QModelIndex &index) { activateFile(index.row()); });
    // Return, Enter and Space on the list act like a click (see eventFilter).
    m_files->installEventFilter(this);
    // An open row's height follows the width (a scroll bar that comes or goes changes it too).
    m_files->viewport()->installEventFilter(this);
    m_contents.insert(int(ArtifactTab::files), m_files);
    col->addWidget(m_files, 1);
    return page;
}

QWidget *ArtifactPanel::buildTests()
{
    auto *page = new QWidget(m_views);
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    auto *empty = new Placeholder(Glyph::CheckCircle, QStringLiteral("no_tests_title"), QStringLiteral("no_tests_body"),
                                  page);
    m_placeholders.insert(int(ArtifactTab::tests), empty);
    col->addWidget(empty, 1);
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("testCards"));
    m_testsColumn = new QVBoxLayout(list);
    m_testsColumn->setContentsMargins(0, 0, 4, 0);
    m_testsColumn->setSpacing(8);
    // The stretch stays after the cards: refreshTests inserts cards at indexes 0 to n−1, which
    // keeps it last.
    m_testsColumn->addStretch(1);
    m_testsScroll = scroller(QStringLiteral("testsScroll"), list, page);
    m_contents.insert(int(ArtifactTab::tests), m_testsScroll);
    col->addWidget(m_testsScroll, 1);
    return page;
}

QWidget *ArtifactPanel::buildAudit()
{
    auto *page = new QWidget(m_views);
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    auto *note = new QFrame(page);
    note->setObjectName(QStringLiteral("auditNote"));
    auto *row = new QHBoxLayout(note);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    m_auditIcon = new QLabel(note);
    m_auditIcon->setFixedSize(18, 18);
    m_auditText = new QLabel(note);
    m_auditText->setObjectName(QStringLiteral("auditText"));
    m_auditText->setTextFormat(Qt::PlainText);
    m_auditText->setWordWrap(true);
    // The note's text never changes with state; only retranslate and restyle touch it.
    theme::setTone(m_auditText, TextTone::Muted);
    row->addWidget(m_auditIcon, 0, Qt::AlignTop);
    row->addWidget(m_auditText, 1);
    col->addWidget(note);
    col->addStretch(1);
    return page;
}

// ---- state ----

std::optional<QString> ArtifactPanel::activeId() const
{
    // Without a ChatStore, no chat is active and every tab shows its placeholder.
    return m_chats ? m_chats->activeId() : std::nullopt;
}

const ChatRun *ArtifactPanel::activeRun() const
{
    // No controller or no active chat yields no run, which refreshTests treats as a run with no
    // events.
    return m_ctl ? m_ctl->runFor(activeId()) : nullptr;
}

std::optional<QString> ArtifactPanel::workspace() const
{
    // As the thread has it: the run's, else the chat's.
    if (const ChatRun *run = activeRun(); run && run->workspace())
        return run->workspace();
    // The active chat's own workspace, used when the run has none.
    const std::optional<Conversation> chat = m_chats ? m_chats->active() : std::nullopt;
    return chat ? chat->workspace : std::nullopt;
}

bool ArtifactPanel::isOpen() const
{
    return m_ctl && m_ctl->panelOpen();
}

void ArtifactPanel::toggle()
{
    if (!m_ctl)
        return;
    // The controller owns the open state; refreshOpen then shows it.
    const bool open = !m_ctl->panelOpen();
    m_ctl->setPanelOpen(open);
    refreshOpen();
    // The keyboard stays with the panel: on the tab shown, or on the strip.
    if (open)
        m_tabs.at(int(m_tab))->setFocus();
    else
        m_strip->setFocus();
}

void ArtifactPanel::setTab(Tab tab)
{
    // Restyle resets every tab's style sheet, so it runs only when the choice actually moves.
    const bool moved = tab != m_tab;
    m_tab = tab;
    refreshTabs();
    // Choosing the report tab builds a report whose build was put off.
    syncReportView();
    if (moved)
        restyle();
}

QToolButton *ArtifactPanel::tabButton(Tab tab) const
{
    return m_tabs.value(int(tab));
}

QWidget *ArtifactPanel::placeholder(Tab tab) const
{
    return m_placeholders.value(int(tab));
}

void ArtifactPanel::refresh()
{
    // refreshTabs runs last because it reads the row count and the test cards that refreshFiles
    // and refreshTests have just set.
    refreshOpen();
    refreshReport();
    refreshFiles();
    refreshTests();
    refreshTabs();
}

void ArtifactPanel::refreshOpen()
{
    const bool open = isOpen();
    // The cast gives both branches of the conditional one pointer type.
    m_stack->setCurrentWidget(open ? m_column : static_cast<QWidget *>(m_strip));
    setFixedWidth(open ? openWidth : closedWidth);
    // Opening the panel builds a report whose build was put off.
    syncReportView();
    update();
}

void ArtifactPanel::refreshReport()
{
    const std::optional<Conversation> chat = m_chats ? m_chats->active() : std::nullopt;
    const std::optional<QString> answer = chat ? artifact_rules::latestAnswer(chat->messages) : std::nullopt;
    const std::optional<QString> model = chat ? chat->model : std::nullopt;
    // Blank as trimming has it, without the copy trimming makes of a long answer.
    const bool blank = !answer || std::all_of(answer->cbegin(), answer->cend(), [](QChar c) {
        // The byte order mark counts as blank as well.
        return c.isSpace() || c == QChar(0xFEFF);
    });
    m_placeholders.value(int(ArtifactTab::report))->setVisible(blank);
    m_contents.value(int(ArtifactTab::report))->setVisible(!blank);
    const QString now = blank ? QString() : *answer;
    // Nothing to redo when answer and model are unchanged. An empty word pill means the labels
    // must be rebuilt, and retranslate clears it to force exactly that.
    if (now == m_answer && model == m_model && !m_words->text().isEmpty())
        return;
    m_answer = now;
    m_model = model;
    m_words->setText(QString::number(artifact_rules::wordCount(m_answer)) + QLatin1Char(' ')
                     + L10nX::tr(QStringLiteral("words")));
    const QString shortName = artifact_rules::shortName(model);
    // Hidden when the chat has no model or the model's short name is empty.
    m_modelPill->setVisible(model.has_value() && !shortName.isEmpty());
    // The shown text is wrapped as a left-to-right run for right-to-left layouts; screen readers
    // get the plain name.
    m_modelPill->setText(composer::isolateLtr(shortName));
    m_modelPill->setAccessibleName(shortName);
    m_words->setAccessibleName(m_words->text());
    syncReportView();
}

void ArtifactPanel::syncReportView()
{
    // A long answer takes a frame or more to build and lay out: a closed panel or another tab
    // would pay that at the end of every run for nothing, so the view takes it once it is shown.
    if (!isOpen() || m_tab != Tab::report)
        return;
    // Done when the view already holds this answer and no slicing is still going on.
    if (m_report->markdown() == m_answer && !m_reportSlicer.pending())
        return;
    // A long one in slices: its start shows at once, the rest follows below it within a few frames.
    if (m_answer.size() > MarkdownSlicer::sliceUnits) {
        // The slicer builds into the view's document over the next frames.
        m_reportSlicer.start(m_report->markdownDocument(), m_answer);
        return;
    }
    // Slicing of an earlier long answer is stopped, so its slices are not appended after this
    // short one.
    m_reportSlicer.stop();
    m_report->setMarkdown(m_answer);
}

void ArtifactPanel::refreshFiles()
{
    const std::optional<QString> chatId = activeId();
    const QList<WrittenFile> files = m_ctl && chatId ? m_ctl->files(*chatId) : QList<WrittenFile>();
    if (m_filesChat != chatId.value_or(QString())) {
        // Another chat's rows share nothing with these: start from none, so that no preview of
        // the last chat's row of the same path lingers.
        m_filesChat = chatId.value_or(QString());
        // Emptying the model first drops every row's index widget before the new chat's rows come
        // in.
        m_filesModel->setFiles({});
    }
    m_filesModel->setFiles(files);
    // Open states of entries the chat no longer lists (dropped at the cap) go with them.
    QSet<QString> listed;
    for (int row = 0; row < m_filesModel->rowCount(); ++row)
        listed.insert(expandKey(row));
    const QString prefix = m_filesChat + QChar(0x1F);
    // Only keys with this chat's prefix are pruned, so other chats' open rows stay open for when
    // the user comes back to them.
    m_expanded.removeIf([&](const QString &key) { return key.startsWith(prefix) && !listed.contains(key); });
    syncPreviews();
    // The strip's badge shows the number of files the controller lists, the same count the model
    // was just given.
    m_strip->setCount(int(files.size()));
    m_strip->setAccessibleName(L10nX::tr(QStringLiteral("artifacts")));
    // A screen reader hears the files count only when there are files.
    m_strip->setAccessibleDescription(files.isEmpty() ? QString()
                                                      : L10nX::tr(QStringLiteral("files")) + QLatin1Char(' ')
                                                            + QString::number(files.size()));
    m_placeholders.value(int(ArtifactTab::files))->setVisible(files.isEmpty());
    m_files->setVisible(!files.isEmpty());
}

QString ArtifactPanel::expandKey(int row) const
{
    // A row out of range gets an empty key.
    if (row < 0 || row >= m_filesModel->rowCount())
        return {};
    // The 0x1F separator joins the chat id and the file's key, so a single set can hold the open
    // rows of every chat.
    return m_filesChat + QChar(0x1F) + WrittenFilesModel::keyOf(m_filesModel->file(row));
}

void ArtifactPanel::syncPreviews()
{
    bool changed = false;
    for (int row = 0; row < m_filesModel->rowCount(); ++row) {
        const QModelIndex index = m_filesModel->index(row);
        const WrittenFile &f = m_filesModel->file(row);
        // A row is open only when it is marked open, has a preview and has no link; linked files
        // open elsewhere instead.
        const bool open = m_expanded.contains(expandKey(row)) && artifact_rules::hasPreview(f.preview) && !f.href;
        auto *box = static_cast<FilePreview *>(m_files->indexWidget(index));
        if (open && !box) {
            // The box lives on the viewport; updateEditorGeometry places it under its row's
            // header.
            box = new FilePreview(*f.preview, m_files->viewport());
            box->setAccessibleName(f.path);
            m_files->setIndexWidget(index, box);
            changed = true;
        } else if (open && box->source() != *f.preview) {
            // Written again: the same box takes the new text.
            box->setSource(*f.preview);
            changed = true;
        } else if (!open && box) {
            // A row that is no longer open loses its box.
            m_files->setIndexWidget(index, nullptr);
            changed = true;
        }
    }
    if (changed)
        m_files->doItemsLayout();
}

void ArtifactPanel::activateFile(int row)
{
    if (row < 0 || row >= m_filesModel->rowCount())
        return;
    const WrittenFile f = m_filesModel->file(row);
    // A linked file opens its target instead of a preview.
    if (f.href) {
        openLink(*f.href, f.path);
        return;
    }
    if (!artifact_rules::hasPreview(f.preview))
        return;
    const QString key = expandKey(row);
    // remove fails when the key is absent, in which case it is inserted: one call toggles the row.
    if (!m_expanded.remove(key))
        m_expanded.insert(key);
    syncPreviews();
    // Repainted so the chevron turns even when no box was added or removed.
    m_files->viewport()->update();
}

bool ArtifactPanel::isExpanded(int row) const
{
    // Goes by the box that is actually there, not by the remembered open state.
    return preview(row) != nullptr;
}

QPlainTextEdit *ArtifactPanel::preview(int row) const
{
    if (row < 0 || row >= m_filesModel->rowCount())
        return nullptr;
    return qobject_cast<QPlainTextEdit *>(m_files->indexWidget(m_filesModel->index(row)));
}

void ArtifactPanel::openLink(const QString &target, const QString &text)
{
    if (target.isEmpty() || !m_ctl)
        return;
    // The link opens asynchronously and can finish after the panel is gone; the guarded pointer
    // keeps the snack from reaching a deleted panel.
    const QPointer<ArtifactPanel> self(this);
    chat_page::Snack snack = [self](const QString &message) {
        if (self)
            Q_EMIT self->snackRequested(message);
    };
    async::spawn(chat_page::openTappedLink(std::move(snack), target, text, artifact_fetch::downloadOn(m_ctl->session()),
                                           workspace()));
}

void ArtifactPanel::refreshTests()
{
    const ChatRun *run = activeRun();
    const QList<LoopEvent> none;
    const QList<LoopEvent> &events = run ? run->events() : none;
    // The fold is kept when the run is the same and its events extend what was already folded;
    // otherwise it starts over from nothing.
    if (run != m_foldedRun || !loop_view::extendsFolded(events, m_folded, m_lastFolded)) {
        // Another run: its cards share no open state with the last run's of the same position.
        m_folder.clear();
        m_folded = 0;
        m_foldedRun = run;
        for (auto &[key, w] : m_testCards)
            delete w;
        m_testCards.clear();
        m_testOrder.clear();
    }
    // Only events not yet folded are added. For example, with 10 events folded and 13 in the run,
    // events 10, 11 and 12 are appended.
    for (; m_folded < events.size(); ++m_folded)
        m_folder.append(events.at(m_folded), m_folded);
    // The last folded event is kept so the next call can tell whether the list has only grown.
    m_lastFolded = events.isEmpty() ? std::nullopt : std::optional<LoopEvent>(events.last());

    const QList<RunCard> tests = artifact_rules::testCards(m_folder.cards());
    std::map<std::pair<qsizetype, qsizetype>, OutputCard *> kept;
    QList<OutputCard *> order;
    QWidget *list = m_testsScroll->widget();
    for (const RunCard &card : tests) {
        const std::pair key{card.index, card.call};
        OutputCard *w = nullptr;
        // A card already shown for the same event and call is reused, and updated only when its
        // content differs, so its open state survives.
        if (auto it = m_testCards.find(key); it != m_testCards.end()) {
            w = it->second;
            m_testCards.erase(it);
            if (!(w->card() == card))
                w->setCard(card);
        } else {
            // New cards are created on the scroll area's content widget.
            w = new OutputCard(card, list);
        }
        kept.emplace(key, w);
        order.append(w);
    }
    // Anything left over is a card whose test is gone.
    for (auto &[key, w] : m_testCards)
        delete w;
    m_testCards = std::move(kept);
    // The column is rearranged only when the order of cards has changed.
    if (order != m_testOrder) {
        for (int i = 0; i < order.size(); ++i)
            m_testsColumn->insertWidget(i, order.at(i));
        m_testOrder = order;
    }
    m_placeholders.value(int(ArtifactTab::tests))->setVisible(order.isEmpty());
    m_testsScroll->setVisible(!order.isEmpty());
}

QList<OutputCard *> ArtifactPanel::testCards() const
{
    return m_testOrder;
}

void ArtifactPanel::refreshTabs()
{
    const int files = m_filesModel->rowCount();
    const int tests = int(m_testOrder.size());
    // A run's updates come once a frame; the tabs change only with their counts or the choice.
    const QString shown = QStringLiteral("%1/%2/%3").arg(files).arg(tests).arg(int(m_tab));
    if (shown == m_tabsShown)
        return;
    m_tabsShown = shown;
    for (ArtifactTab t : kTabs) {
        QToolButton *b = m_tabs.at(int(t));
        QString label = L10nX::tr(tabKey(t));
        if (t == ArtifactTab::files && files > 0)
            label += QLatin1Char(' ') + QString::number(files);
        if (t == ArtifactTab::tests && tests > 0)
            label += QLatin1Char(' ') + QString::number(tests);
        b->setText(label);
        b->setAccessibleName(label);
        b->setChecked(t == m_tab);
        QFont f = smallFont();
        f.setWeight(t == m_tab ? QFont::DemiBold : QFont::Medium);
        // The font is set only when it differs, which saves a relayout.
        if (b->font() != f)
            b->setFont(f);
    }
    // Four equal tabs: when a label does not fit beside its icon (Arabic's longer words), every
    // label goes under its icon, so that none is cut.
    const int width = (openWidth - 24 - 3 * 4) / 4 - 6;
    bool fits = true;
    for (QToolButton *b : std::as_const(m_tabs))
        fits = fits && QFontMetrics(b->font()).horizontalAdvance(b->text()) + 14 + 6 <= width;
    for (QToolButton *b : std::as_const(m_tabs))
        b->setToolButtonStyle(fits ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextUnderIcon);
    // Shows the chosen tab's page.
    m_views->setCurrentIndex(int(m_tab));
}

// ---- looks ----

void ArtifactPanel::retranslate()
{
    m_title->setText(L10nX::tr(QStringLiteral("artifacts")));
    m_tabList->setAccessibleName(L10nX::tr(QStringLiteral("artifacts")));
    m_collapse->setToolTip(L10nX::tr(QStringLiteral("collapse")));
    m_collapse->setAccessibleName(L10nX::tr(QStringLiteral("collapse")));
    m_copy->setToolTip(L10nX::tr(QStringLiteral("copy_report")));
    m_copy->setAccessibleName(L10nX::tr(QStringLiteral("copy_report")));
    m_files->setAccessibleName(L10nX::tr(QStringLiteral("files")));
    m_report->setAccessibleName(L10nX::tr(QStringLiteral("report")));
    m_reportScroll->setAccessibleName(L10nX::tr(QStringLiteral("report")));
    m_testsScroll->setAccessibleName(L10nX::tr(QStringLiteral("tests")));
    m_auditText->setText(L10nX::tr(QStringLiteral("audit_blurb")));
    for (QWidget *w : std::as_const(m_placeholders))
        static_cast<Placeholder *>(w)->retranslate();
    m_words->clear(); // the pill's word follows the language
    // Clearing the signature makes refreshTabs relabel even though the counts are unchanged.
    m_tabsShown.clear();
    refresh();
    // Rows are laid out again because the refreshed labels can change their heights.
    m_files->doItemsLayout();
    m_strip->update();
}

void ArtifactPanel::restyle()
{
    const ThemeData &look = theme::current();
    const QColor muted = look.bx.muted;
    QFont title = titleFont();
    m_title->setFont(title);
    theme::setTone(m_title, TextTone::Muted);
    // The collapse chevron is mirrored in right-to-left layouts.
    m_collapse->setIcon(glyphs::icon(Glyph::ChevronRight, muted, 16, rtl(this)));
    m_copy->setIcon(glyphs::icon(Glyph::Copy, muted, 16));
    const QString tabCss = QStringLiteral("QToolButton { border: none; border-radius: 8px; padding: 5px 2px;"
                                          " color: %1; background: %2; } QToolButton:hover { background: %3; }"
                                          " QToolButton:focus { border: 1px solid %4; }");
    for (ArtifactTab t : kTabs) {
        QToolButton *b = m_tabs.at(int(t));
        const bool on = t == m_tab;
        // The chosen tab gets the text colour and a hover tint; the others are muted on a
        // transparent background.
        b->setIcon(glyphs::icon(tabGlyph(t), on ? look.text : muted, 14));
        b->setStyleSheet(tabCss.arg(theme::cssColor(on ? look.text : muted),
                                    on ? theme::cssColor(look.bx.hover) : QStringLiteral("transparent"),
                                    theme::cssColor(look.bx.hover), theme::cssColor(look.scheme.primary)));
    }
    const QString pill = QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; padding: 2px 8px; }")
                             .arg(theme::cssColor(look.bx.hover), theme::cssColor(muted));
    for (QLabel *l : {m_words, m_modelPill}) {
        l->setStyleSheet(pill);
        l->setFont(smallFont());
    }
    const QColor green = run_paint::successGreen();
    m_auditIcon->setPixmap(glyphs::icon(Glyph::Shield, green, 18).pixmap(18, 18));
    // The text's parent is the note frame named auditNote, so this style sheet reaches its
    // background and border.
    m_auditText->parentWidget()->setStyleSheet(
        QStringLiteral("#auditNote { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(theme::cssColor(run_paint::withAlpha(green, 0.08)),
                 theme::cssColor(run_paint::withAlpha(green, 0.45))));
    QFont body = look.font(TextRole::BodySmall);
    body.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    m_auditText->setFont(body);
    for (QWidget *w : std::as_const(m_placeholders))
        static_cast<Placeholder *>(w)->restyle();
}

void ArtifactPanel::restyleLater()
{
    // Style sheets are set on the next turn of the event loop, never inside Qt's palette pass.
    if (m_restylePending)
        return;
    // Calls that come in while one is pending are folded into it.
    m_restylePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_restylePending = false;
            m_tabsShown.clear(); // the theme's fonts decide whether labels fit beside their icons
            restyle();
            refreshTabs();
            // Open previews take the new tint and font, which also clears their height caches.
            for (int row = 0; row < m_filesModel->rowCount(); ++row)
                if (auto *box = static_cast<FilePreview *>(m_files->indexWidget(m_filesModel->index(row))))
                    box->restyle();
            // Fonts of the theme change the rows' heights.
            m_files->doItemsLayout();
            m_strip->update();
            update();
        },
        Qt::QueuedConnection);
}

void ArtifactPanel::changeEvent(QEvent *event)
{
    // Theme changes arrive as palette or style changes.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        restyleLater();
    if (event->type() == QEvent::LayoutDirectionChange) {
        restyleLater();
        // The rows are laid out again right away so they mirror for the new direction.
        m_files->doItemsLayout();
    }
    QWidget::changeEvent(event);
}

bool ArtifactPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_files->viewport() && event->type() == QEvent::Resize) {
        const auto *resize = static_cast<QResizeEvent *>(event);
        // Only a change in width changes row heights. Relayouts are folded into one queued call,
        // which runs after the view has its new size.
        if (resize->size().width() != resize->oldSize().width() && !m_relayoutPending) {
            m_relayoutPending = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_relayoutPending = false;
                    m_files->doItemsLayout();
                },
                Qt::QueuedConnection);
        }
    }
    if (watched == m_files && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space) {
            // Consumed, so the list does not also act on the key itself.
            activateFile(m_files->currentIndex().row());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ArtifactPanel::paintEvent(QPaintEvent *)
{
    // The border line on the side that faces the thread.
    QPainter p(this);
    const ThemeData &look = theme::current();
    p.setPen(look.bx.border);
    // The side facing the thread: the left edge, or the right edge in right-to-left layouts.
    const int x = rtl(this) ? width() - 1 : 0;
    p.drawLine(x, 0, x, height());
}
