/*
 * Builds the signed-in window's sidebar: a new-chat button, a chat search, the recent-chats list,
 * navigation tiles and the account row. RecentChatsModel arranges the ChatStore's conversations
 * through recent_chats::arrange and turns each store signal into the smallest row change it can
 * find. ChatRowDelegate paints the rows, and RecentChatsView turns clicks and keys on a row into
 * open, pin and menu requests. Sidebar passes those on to the store or to the rename and delete
 * flows, which await DialogSidebarPrompts dialogs before changing anything. Sidebar restyles on a
 * new theme or layout direction and retranslates on a new language.
 */
#include "ui/shell/sidebar.h"

#include "chat/chat_deletion.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "ui/kit/accessibility.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/prompt_dialog.h"
#include "ui/kit/theme.h"
#include "ui/shell/sidebar_accessibility.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroSignal>

#include <algorithm>
#include <utility>

namespace {

// The sidebar's one accent. It fills the avatar and, through accentOn, colours the focus rings,
// the pinned mark and the checked tile's icon.
const QColor accentBlue(0xFF2563EB);

// The accent blue as an icon or a mark on a surface of the sidebar: the blue itself on the light
// sidebar, a lighter blue where the dark one would swallow it (3:1).
QColor accentOn(const QColor &surface)
{
    return theme::readableOn(accentBlue, surface, theme::kLargeContrast);
}

// Left-to-right isolate: a model name or an id keeps its order inside a right-to-left line.
QString ltr(const QString &text)
{
    // Both ends are needed: without the closing character, the isolate would run on to the end of
    // the paragraph.
    return QChar(0x2066) + text + QChar(0x2069);
}

// A font this much smaller than the given one, whether it is sized in points or in pixels.
QFont scaled(QFont font, qreal factor)
{
    // A font carries either a point size or a pixel size, and the unset one reads as -1, so only
    // the positive one is scaled. A 13 px font at 0.78 becomes round(10.14) = 10 px. qMax keeps a
    // very small font at least 1 px. A font with neither size set comes back unchanged.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else if (font.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    return font;
}

// Used to turn letter spacing off on section headings. It returns true at the first Arabic
// character.
bool hasArabic(const QString &text)
{
    for (const QChar ch : text) {
        if (ch.script() == QChar::Script_Arabic)
            return true;
    }
    return false;
}

// A menu shows "&" as a mnemonic mark unless it is doubled.
QString menuText(QString text)
{
    // For example, "Q&A" becomes "Q&&A", which the menu shows as "Q&A".
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QIcon glyphIcon(Glyph glyph, const QColor &color, bool mirrored = false)
{
    // Every glyph icon here is drawn at 18 px, the icon size the tiles and the log-out button are
    // given.
    return glyphs::icon(glyph, color, 18, mirrored);
}

// A round head of radius 3.2, set 2.5 px above the centre, and a stem from just under the centre
// down to 6 px below it. save and restore keep this pen, brush and hint from leaking into the rest
// of the row.
void paintPin(QPainter *p, const QRectF &r, const QColor &color, bool filled)
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(color, 1.4));
    p->setBrush(filled ? QBrush(color) : Qt::NoBrush);
    const QPointF c = r.center();
    p->drawEllipse(QPointF(c.x(), c.y() - 2.5), 3.2, 3.2);
    p->drawLine(QPointF(c.x(), c.y() + 0.7), QPointF(c.x(), c.y() + 6));
    p->restore();
}

QString statusKey(const std::optional<QString> &status)
{
    // A chat with no status reads as an empty key, which matches none of the states below.
    return status.value_or(QString());
}

// Only running, done and error get a colour. Any other status, or none, gives an invalid colour,
// and the row then draws no dot.
QColor statusColor(const std::optional<QString> &status)
{
    const QString s = statusKey(status);
    if (s == QLatin1String("running"))
        return QColor(0xFFFBBF24);
    if (s == QLatin1String("done"))
        return QColor(0xFF34D399);
    if (s == QLatin1String("error"))
        return QColor(0xFFF87171);
    return {};
}

QString sectionTitle(const recent_chats::Entry &e)
{
    // Pinned and Chats headings are translated. A workspace heading shows its own label as given.
    switch (e.section) {
    case recent_chats::Entry::Section::Pinned:
        return L10nX::tr(QStringLiteral("pinned"));
    case recent_chats::Entry::Section::Workspace:
        return e.label;
    case recent_chats::Entry::Section::Chats:
        return L10nX::tr(QStringLiteral("chats"));
    }
    // Reached only for a section value outside the three cases; the heading is then empty.
    return {};
}

// The same row of the list: the same chat, or the same section label.
bool sameRow(const recent_chats::Entry &a, const recent_chats::Entry &b)
{
    // A chat is matched by id alone, so a renamed or re-dated chat is still the same row. A
    // heading is matched by its section and label.
    if (a.kind != b.kind)
        return false;
    if (a.kind == recent_chats::Entry::Kind::Chat)
        return a.id == b.id;
    return a.section == b.section && a.label == b.label;
}

// The same row showing the same.
bool sameLook(const recent_chats::Entry &a, const recent_chats::Entry &b)
{
    // These are the fields a chat row paints. sync copies the new entry and tells that row only
    // when one of them differs.
    return a.title == b.title && a.updatedMs == b.updatedMs && a.model == b.model && a.status == b.status
           && a.pinned == b.pinned;
}

bool sameRows(QList<recent_chats::Entry>::const_iterator first, QList<recent_chats::Entry>::const_iterator last,
              QList<recent_chats::Entry>::const_iterator other)
{
    // Compares [first, last) with the same number of rows starting at other, by identity only
    // (sameRow), not by looks.
    return std::equal(first, last, other, sameRow);
}

QString metaText(const recent_chats::Entry &e, qint64 now)
{
    // The age and the model are each isolated, so digits and a model id keep their order in a
    // right-to-left line. The model part is left out when the chat has none.
    QString meta = ltr(recent_chats::timeAgo(e.updatedMs, now));
    if (e.model)
        meta += QStringLiteral(" · ") + ltr(recent_chats::shortModel(e.model));
    return meta;
}

} // namespace

// ---- prompts ----

QCoro::Task<std::optional<QString>> DialogSidebarPrompts::renameChat(QString title)
{
    // Held by QPointer, so the pointer reads null rather than dangling if the dialog is destroyed
    // while the coroutine waits.
    QPointer<QDialog> dialog = prompt_dialog::promptDialog(m_anchor, QStringLiteral("renameChatDialog"),
                                                           L10nX::tr(QStringLiteral("rename_chat")));
    auto *field = new QLineEdit(title, dialog);
    field->setObjectName(QStringLiteral("renameField"));
    field->setAccessibleName(dialog->windowTitle());
    field->setMinimumWidth(320);
    dialog->layout()->addWidget(field);
    QPushButton *save = prompt_dialog::addButtons(dialog, QStringLiteral("rename"), QStringLiteral("save"),
                                                  ButtonVariant::Filled);
    save->setObjectName(QStringLiteral("renameSave"));
    // Enter in the field must not close the dialog.
    prompt_dialog::enterRuns(dialog, nullptr);
    // Shared with the accepted handler so the text can be filled in after this coroutine has
    // suspended. It stays nullopt on cancel, which the rename flow reads as no change.
    auto result = std::make_shared<std::optional<QString>>();
    // Connected before the dialog opens, so no accept can be missed. With dialog as the context,
    // the handler goes away with the dialog.
    QObject::connect(dialog, &QDialog::accepted, dialog, [result, field] { *result = field->text(); });
    // open returns at once, unlike exec, so the event loop keeps running; the coroutine waits on
    // awaitDialog instead.
    dialog->open();
    // Focus and selection come after opening, so typing replaces the whole old title.
    field->setFocus();
    field->selectAll();
    auto closed = prompt_dialog::awaitDialog(dialog);
    co_await std::move(closed);
    // An accepted dialog with an empty field returns an empty string, not nullopt, and the caller
    // passes it on as a title.
    co_return *result;
}

QCoro::Task<bool> DialogSidebarPrompts::confirmDelete(QString title)
{
    // The chat's title fills the question's title placeholder.
    const QString question = L10nX::label(QStringLiteral("delete_chat_q"), {{QStringLiteral("title"), title}});
    QPointer<QDialog> dialog = prompt_dialog::promptDialog(m_anchor, QStringLiteral("deleteChatDialog"), question);
    auto *body = new QLabel(L10nX::tr(QStringLiteral("delete_chat_body")), dialog);
    // Plain text, so markup in the translated body is shown as written rather than rendered.
    body->setTextFormat(Qt::PlainText);
    dialog->layout()->addWidget(body);
    QPushButton *del = prompt_dialog::addButtons(dialog, QStringLiteral("delete"), QStringLiteral("delete"),
                                                 ButtonVariant::Danger);
    del->setObjectName(QStringLiteral("deleteConfirm"));
    // The cancel button is found by the object name addButtons gave it and handed to
    // cancelByDefault.
    prompt_dialog::cancelByDefault(dialog, dialog->findChild<QPushButton *>(QStringLiteral("deleteCancel")));
    auto closed = prompt_dialog::awaitDialog(dialog);
    const int code = co_await std::move(closed);
    // Only Accepted confirms; a rejection or any other close code deletes nothing.
    co_return code == QDialog::Accepted;
}

// ---- model ----

RecentChatsModel::RecentChatsModel(ChatStore *chats, QObject *parent) : QAbstractListModel(parent), m_chats(chats)
{
    // Content changes go through sync, which keeps row identity where it can. Status and
    // active-chat changes touch single rows through their own slots.
    connect(m_chats, &ChatStore::messageAdded, this, &RecentChatsModel::sync);
    connect(m_chats, &ChatStore::chatChanged, this, &RecentChatsModel::sync);
    connect(m_chats, &ChatStore::listChanged, this, &RecentChatsModel::sync);
    connect(m_chats, &ChatStore::statusChanged, this, &RecentChatsModel::syncStatus);
    connect(m_chats, &ChatStore::activeChanged, this, &RecentChatsModel::syncActive);
    // The current active id is kept so that syncActive can repaint both the row that loses it and
    // the row that gains it.
    m_active = m_chats->activeId();
    // The first build is a full reset; later store changes go through sync.
    rebuild();
}

int RecentChatsModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant RecentChatsModel::data(const QModelIndex &index, int role) const
{
    // A row past the end, such as a stale index, gives an empty value.
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const recent_chats::Entry &e = m_entries.at(index.row());
    const bool chat = e.kind == recent_chats::Entry::Kind::Chat;
    switch (role) {
    case Qt::DisplayRole:
        return chat ? e.title : sectionTitle(e);
    case Qt::AccessibleTextRole: {
        if (!chat)
            return sectionTitle(e);
        // Spoken as title, then age and model, then "pinned" when it applies, separated by commas.
        // refreshAges tells the views this text again each minute.
        QString spoken = e.title + QStringLiteral(", ") + metaText(e, now());
        if (e.pinned)
            spoken += QStringLiteral(", ") + L10nX::tr(QStringLiteral("pinned"));
        return spoken;
    }
    case Qt::ToolTipRole:
        // A title from the server shown as a tooltip is escaped, never read as rich text.
        return chat ? e.title.toHtmlEscaped() : QVariant();
    case IdRole:
        return chat ? e.id : QString();
    case ActiveRole:
        // A row reads as active only while the chat page is shown; with another page up, no row is
        // highlighted.
        return chat && m_chatShown && m_chats->activeId() == e.id;
    default:
        return {};
    }
}

Qt::ItemFlags RecentChatsModel::flags(const QModelIndex &index) const
{
    // A section label is never current: the keys move from chat to chat.
    if (!index.isValid() || m_entries.at(index.row()).kind != recent_chats::Entry::Kind::Chat)
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void RecentChatsModel::setSearch(const QString &text)
{
    // The same text does nothing, so a repeated signal does not reset the view and lose the scroll
    // position.
    if (text == m_search)
        return;
    m_search = text;
    // A search change rebuilds with a full reset instead of sync's row diff.
    rebuild();
}

void RecentChatsModel::setChatViewShown(bool shown)
{
    if (shown == m_chatShown)
        return;
    m_chatShown = shown;
    // An empty list has no range to report; index(-1) would not be a valid index.
    if (!m_entries.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_entries.size()) - 1), {ActiveRole});
}

void RecentChatsModel::refreshAges()
{
    if (!m_entries.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_entries.size()) - 1), {Qt::AccessibleTextRole});
}

void RecentChatsModel::rebuild()
{
    beginResetModel();
    // arrange takes the store's conversations and the search text. It returns the rows, headings
    // included, and whether any chat shows at all.
    recent_chats::Arranged arranged = recent_chats::arrange(m_chats->conversations(), m_search);
    m_entries = std::move(arranged.entries);
    m_anyVisible = arranged.anyVisible;
    endResetModel();
}

int RecentChatsModel::rowOf(const QString &chatId) const
{
    for (qsizetype row = 0; row < m_entries.size(); ++row) {
        if (m_entries.at(row).kind == recent_chats::Entry::Kind::Chat && m_entries.at(row).id == chatId)
            return int(row);
    }
    return -1;
}

void RecentChatsModel::sync()
{
    recent_chats::Arranged arranged = recent_chats::arrange(m_chats->conversations(), m_search);
    // Known before the rows are told: the sidebar shows the list or its empty text on them.
    m_anyVisible = arranged.anyVisible;
    // When the change is more than one inserted block, one removed block or a single moved row,
    // the whole list is reset instead.
    if (!reshape(arranged.entries)) {
        beginResetModel();
        m_entries = std::move(arranged.entries);
        endResetModel();
        return;
    }
    // After reshape, both lists hold the same rows in the same places, so each row is compared
    // with its new entry. Only the rows whose looks changed are copied and told.
    for (qsizetype row = 0; row < m_entries.size(); ++row) {
        if (sameLook(m_entries.at(row), arranged.entries.at(row)))
            continue;
        m_entries[row] = arranged.entries.at(row);
        Q_EMIT dataChanged(index(int(row)), index(int(row)));
    }
}

bool RecentChatsModel::reshape(const QList<recent_chats::Entry> &now)
{
    // The rows both lists begin and end with stay; what lies between is one block that came or
    // went, or one row that moved to the other end of it.
    const qsizetype n = m_entries.size();
    const qsizetype m = now.size();
    // head counts the rows both lists share from the top.
    qsizetype head = 0;
    while (head < n && head < m && sameRow(m_entries.at(head), now.at(head)))
        ++head;
    // Same rows in the same order: nothing moves, and sync only repaints the rows whose looks
    // changed.
    if (head == n && head == m)
        return true;
    qsizetype tail = 0;
    // tail is limited to what head left over, so the two ends never overlap. Old [A,B,C,D] and new
    // [A,X,C,D] give head 1 and tail 2, so gone 1 and came 1. Neither move test below then
    // matches, so the caller resets.
    while (tail < n - head && tail < m - head && sameRow(m_entries.at(n - 1 - tail), now.at(m - 1 - tail)))
        ++tail;
    const qsizetype gone = n - head - tail;
    const qsizetype came = m - head - tail;
    // Rows were only added in between. Old [A,C] and new [A,B,C] give head 1, tail 1 and came 1,
    // so B is inserted at row 1.
    if (gone == 0) {
        // The rows that stay keep what they showed: the caller tells those that changed.
        QList<recent_chats::Entry> merged = m_entries.first(head);
        merged.reserve(m);
        merged.append(now.mid(head, came));
        merged.append(m_entries.last(tail));
        // The insert is announced before m_entries changes and closed after it, as item models
        // require. The last new row is head + came - 1.
        beginInsertRows({}, int(head), int(head + came - 1));
        m_entries = std::move(merged);
        endInsertRows();
        return true;
    }
    // Rows were only removed. Old [A,B,C] and new [A,C] give head 1, tail 1 and gone 1, so row 1
    // is removed.
    if (came == 0) {
        beginRemoveRows({}, int(head), int(head + gone - 1));
        m_entries.remove(head, gone);
        endRemoveRows();
        return true;
    }
    // Rows both came and went, in different numbers. That is not one move, so the caller resets.
    if (gone != came)
        return false;
    // last is the final row of the changed block, which has the same extent in both lists here.
    const qsizetype last = head + gone - 1;
    const auto old = m_entries.cbegin();
    const auto fresh = now.cbegin();
    // A row moved up from the block's end to its start. Old [A,B,C,D] and new [A,D,B,C] give head
    // 1, tail 0 and last 3. Old D matches new row 1, and old B,C match new rows 2 and 3, so D
    // moves from row 3 to row 1.
    if (sameRow(m_entries.at(last), now.at(head)) && sameRows(old + head, old + last, fresh + head + 1)) {
        beginMoveRows({}, int(last), int(last), {}, int(head));
        m_entries.move(last, head);
        endMoveRows();
        return true;
    }
    // A row moved down from the block's start to its end. Old [A,B,C,D] and new [B,C,A,D] give
    // head 0, tail 1 and last 2. beginMoveRows is given last + 1, a place counted before the move,
    // while QList::move is given the final index, last.
    if (sameRow(m_entries.at(head), now.at(last)) && sameRows(old + head + 1, old + last + 1, fresh + head)) {
        beginMoveRows({}, int(head), int(head), {}, int(last + 1));
        m_entries.move(head, last);
        endMoveRows();
        return true;
    }
    // A block of the same size that is not a single moved row: the caller resets.
    return false;
}

void RecentChatsModel::syncStatus(const QString &chatId)
{
    // A status changes neither the rows nor their order: only its own row's dot.
    const int row = rowOf(chatId);
    // A chat that is not among the rows needs no repaint.
    if (row < 0)
        return;
    const std::optional<Conversation> chat = m_chats->byId(chatId);
    // A chat gone from the store counts as having no status, which clears its dot.
    const std::optional<QString> status = chat ? chat->status : std::nullopt;
    if (m_entries.at(row).status == status)
        return;
    m_entries[row].status = status;
    Q_EMIT dataChanged(index(row), index(row));
}

void RecentChatsModel::syncActive()
{
    // exchange stores the new active id and hands back the old one to tell.
    const std::optional<QString> before = std::exchange(m_active, m_chats->activeId());
    const auto tell = [this](const std::optional<QString> &id) {
        if (const int row = id ? rowOf(*id) : -1; row >= 0)
            Q_EMIT dataChanged(index(row), index(row), {ActiveRole});
    };
    // The previous row is always repainted. The new one is repainted only if it differs, so an
    // unchanged id repaints one row, not the same row twice.
    tell(before);
    if (m_active != before)
        tell(m_active);
}

// ---- delegate ----

QRect ChatRowDelegate::pinRect(const QRect &row, Qt::LayoutDirection dir)
{
    // Counted from the row's right edge: an 8 px margin, the 22 px menu box, a 4 px gap, then the
    // 22 px pin box, centred vertically. A row whose right edge is 259 gives a left of 204.
    // visualRect mirrors the box in a right-to-left layout.
    const QRect r(row.right() - 8 - 22 - 4 - 22 + 1, row.center().y() - 11, 22, 22);
    return QStyle::visualRect(dir, row, r);
}

QRect ChatRowDelegate::menuRect(const QRect &row, Qt::LayoutDirection dir)
{
    // A right edge of 259 gives a left of 230, so the box ends at 251, 8 px inside the row.
    const QRect r(row.right() - 8 - 22 + 1, row.center().y() - 11, 22, 22);
    return QStyle::visualRect(dir, row, r);
}

QSize ChatRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The cast relies on the delegate being used with a RecentChatsModel, as the sidebar sets it
    // up. Headings and chats differ in height, which is why the view does not assume uniform
    // sizes.
    const auto *model = static_cast<const RecentChatsModel *>(index.model());
    const bool chat = model->entry(index.row()).kind == recent_chats::Entry::Kind::Chat;
    return QSize(option.rect.width(), chat ? rowHeight : sectionHeight);
}

void ChatRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = static_cast<const RecentChatsModel *>(index.model());
    const recent_chats::Entry &e = model->entry(index.row());
    const BXColors &bx = theme::bx();
    const Qt::LayoutDirection dir = option.direction;
    const QRect full = option.rect;
    p->save();
    if (e.kind == recent_chats::Entry::Kind::Section) {
        // Headings are 0.78 of the list font, bold and in capitals.
        QFont f = scaled(option.font, 0.78);
        f.setBold(true);
        const QString title = sectionTitle(e).toUpper();
        // Letter spacing would tear Arabic's joined letters apart.
        if (!hasArabic(title))
            f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        p->setFont(f);
        p->setPen(bx.muted);
        // 14 px in from each side and 8 px down from the top leave space above each heading.
        const QRect text = full.adjusted(14, 8, -14, 0);
        p->drawText(text, int(Qt::AlignVCenter) | int(QStyle::visualAlignment(dir, Qt::AlignLeft)),
                    QFontMetrics(f).elidedText(title, Qt::ElideRight, text.width()));
        p->restore();
        return;
    }

    // Read through the model, so it honours whether the chat page is shown.
    const bool active = index.data(RecentChatsModel::ActiveRole).toBool();
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    const bool focused = option.state.testFlag(QStyle::State_HasFocus);
    const QRect row = full.adjusted(6, 2, -6, -2);
    p->setRenderHint(QPainter::Antialiasing);
    // An inactive hovered row uses the hover fill at 60% of its alpha, so the active row stands
    // out more.
    if (active || hovered) {
        QColor fill = bx.hover;
        if (!active)
            fill.setAlphaF(fill.alphaF() * 0.6);
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawRoundedRect(row, 8, 8);
    }
    // A 1 px outline set half a pixel inside the fill, so the stroke falls on whole pixels.
    if (focused) {
        p->setPen(QPen(accentOn(bx.sidebar), 1));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(QRectF(row).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

    // x runs in left-to-right coordinates; each box is mirrored through visualRect only when it is
    // drawn.
    int x = row.left() + 8;
    const QColor dot = statusColor(e.status).isValid()
                           ? theme::readableOn(statusColor(e.status), bx.sidebar, theme::kLargeContrast)
                           : QColor();
    if (dot.isValid()) {
        const QRect d(x, row.center().y() - 3, 6, 6);
        p->setPen(Qt::NoPen);
        p->setBrush(dot);
        p->drawEllipse(QStyle::visualRect(dir, full, d));
        // A 6 px dot plus a 6 px gap come before the title; without a dot the title starts 2 px
        // further in.
        x += 6 + 6;
    } else {
        x += 2;
    }
    // The left-to-right pin box bounds the text, which ends 4 px before it. It is mirrored later
    // along with the rest.
    const QRect pin = pinRect(full, Qt::LeftToRight);
    const QRect textRect(x, row.top() + 5, pin.left() - 4 - x, row.height() - 10);

    QFont titleFont = option.font;
    titleFont.setWeight(active ? QFont::DemiBold : QFont::Normal);
    const QFont metaFont = scaled(option.font, 0.82);
    const QString meta = metaText(e, model->now());
    // Cached per chat id and reused while the width, title, meta text and weight stay the same, so
    // eliding runs once per change rather than on every paint. operator[] adds an entry for each
    // chat the first time it is painted.
    Layout &lay = m_cache[e.id];
    if (lay.width != textRect.width() || lay.title != e.title || lay.meta != meta || lay.bold != active) {
        lay.width = textRect.width();
        lay.title = e.title;
        lay.meta = meta;
        lay.bold = active;
        // A title takes the direction of its own first letter, so an English title keeps its
        // trailing "<" or "?" in place under an Arabic interface.
        // The marks inside the isolate hold the trailing neutrals where renderers skip isolates.
        const bool rtlTitle = e.title.isRightToLeft();
        const QChar isolate(rtlTitle ? 0x2067 : 0x2066);
        const QChar mark(rtlTitle ? 0x200F : 0x200E);
        lay.elidedTitle = QString(isolate) + mark
                          + QFontMetrics(titleFont).elidedText(e.title, Qt::ElideRight, textRect.width()) + mark
                          + QChar(0x2069);
        // The meta text leaves 14 px for the clock drawn before it.
        lay.elidedMeta = QFontMetrics(metaFont).elidedText(meta, Qt::ElideRight, textRect.width() - 14);
    }
    const Qt::Alignment start = QStyle::visualAlignment(dir, Qt::AlignLeft);
    // The text area is split into two lines, and the title line takes the extra pixel. With a text
    // height of 36, the title line is 19 px and the 18 px meta line starts right below it.
    const QRect titleLine(textRect.left(), textRect.top(), textRect.width(), textRect.height() / 2 + 1);
    const QRect metaLine(textRect.left(), titleLine.bottom() + 1, textRect.width(), textRect.height() / 2);
    p->setFont(titleFont);
    p->setPen(active ? theme::current().text : bx.muted);
    p->drawText(QStyle::visualRect(dir, full, titleLine), int(Qt::AlignVCenter) | int(start), lay.elidedTitle);
    // A small clock, then the age and the model.
    const QRect clock(metaLine.left(), metaLine.center().y() - 5, 10, 10);
    p->setPen(QPen(bx.muted, 1.1));
    p->setBrush(Qt::NoBrush);
    const QRect vClock = QStyle::visualRect(dir, full, clock);
    p->drawEllipse(vClock);
    // Two hands from the centre: one 3 px up, one 2 px across and 1 px down.
    p->drawLine(vClock.center(), vClock.center() + QPoint(0, -3));
    p->drawLine(vClock.center(), vClock.center() + QPoint(2, 1));
    p->setFont(metaFont);
    p->setPen(bx.muted);
    const QRect metaText(metaLine.left() + 14, metaLine.top(), metaLine.width() - 14, metaLine.height());
    p->drawText(QStyle::visualRect(dir, full, metaText), int(Qt::AlignVCenter) | int(start), lay.elidedMeta);

    // The pin stays tappable while invisible.
    const qreal pinOpacity = e.pinned ? 1.0 : (hovered || active || focused) ? 0.6 : 0.0;
    if (pinOpacity > 0) {
        p->setOpacity(pinOpacity);
        paintPin(p, pinRect(full, dir), e.pinned ? accentOn(bx.sidebar) : bx.muted, e.pinned);
    }
    // The menu dots are faded to half unless the row is hovered, active or focused.
    p->setOpacity(hovered || active || focused ? 1.0 : 0.5);
    // Inset by 2 px inside its 22 px box.
    glyphs::paint(*p, Glyph::More, QRectF(menuRect(full, dir)).adjusted(2, 2, -2, -2), bx.muted);
    p->restore();
}

// ---- view ----

RecentChatsView::RecentChatsView(QWidget *parent) : QListView(parent)
{
    sidebar_accessibility::installFactory();
    setObjectName(QStringLiteral("recentChats"));
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    // Headings and chat rows differ in height.
    setUniformItemSizes(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The active chat is shown through the model's ActiveRole, not through the view's selection.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    // Together with mouse tracking, this gives the delegate State_MouseOver on the row under the
    // pointer.
    viewport()->setAttribute(Qt::WA_Hover);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
}

RecentChatsView::~RecentChatsView()
{
    // The row interfaces registered here are deleted along with the view.
    dropAccessibleRows();
}

void RecentChatsView::setModel(QAbstractItemModel *model)
{
    // The old model is disconnected so its row signals stop reaching this view.
    if (this->model())
        disconnect(this->model(), nullptr, this, nullptr);
    // Interfaces built for the old model's rows are dropped before the new model is set.
    dropAccessibleRows();
    QListView::setModel(model);
    if (!model)
        return;
    // Rows are found by their place: any change of places forgets them all.
    connect(model, &QAbstractItemModel::modelReset, this, &RecentChatsView::dropAccessibleRows);
    connect(model, &QAbstractItemModel::rowsInserted, this, &RecentChatsView::dropAccessibleRows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &RecentChatsView::dropAccessibleRows);
    connect(model, &QAbstractItemModel::rowsMoved, this, &RecentChatsView::dropAccessibleRows);
    connect(model, &QAbstractItemModel::layoutChanged, this, &RecentChatsView::dropAccessibleRows);
}

QAccessibleInterface *RecentChatsView::accessibleRow(int row)
{
    // Rows out of range get no interface.
    if (!model() || row < 0 || row >= model()->rowCount())
        return nullptr;
    // A cached id is reused only while QAccessible still knows it. Otherwise a new interface is
    // built, and its id replaces the old one in the hash.
    if (const auto it = m_accessRows.constFind(row); it != m_accessRows.cend())
        if (QAccessibleInterface *face = QAccessible::accessibleInterface(*it))
            return face;
    QAccessibleInterface *face = sidebar_accessibility::chatRow(this, row);
    // Registering hands the interface to QAccessible; only its id is kept here.
    m_accessRows.insert(row, QAccessible::registerAccessibleInterface(face));
    return face;
}

void RecentChatsView::dropAccessibleRows()
{
    // Deleted through QAccessible, which owns the registered interfaces. Clearing the hash
    // afterwards stops stale ids from being looked up.
    for (QAccessible::Id id : std::as_const(m_accessRows))
        QAccessible::deleteAccessibleInterface(id);
    m_accessRows.clear();
}

void RecentChatsView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const QString id = index.data(RecentChatsModel::IdRole).toString();
    // Only a left release on a chat row is handled here. Headings and empty space have no id and
    // go to the base class.
    if (event->button() != Qt::LeftButton || id.isEmpty()) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    const QRect row = visualRect(index);
    const QPoint pos = event->position().toPoint();
    // The menu box is tested first and the pin box second; anywhere else on the row opens the
    // chat.
    if (ChatRowDelegate::menuRect(row, layoutDirection()).contains(pos)) {
        const QRect menu = ChatRowDelegate::menuRect(row, layoutDirection());
        // The menu drops from the box's bottom-left corner, mapped from viewport to screen
        // coordinates.
        Q_EMIT menuRequested(id, viewport()->mapToGlobal(menu.bottomLeft()));
    } else if (ChatRowDelegate::pinRect(row, layoutDirection()).contains(pos)) {
        Q_EMIT pinRequested(id);
    } else {
        Q_EMIT openRequested(id);
    }
    // Accepted, and the base class is not called, so the release is not handled twice.
    event->accept();
}

void RecentChatsView::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex index = currentIndex();
    const QString id = index.data(RecentChatsModel::IdRole).toString();
    // Both the Menu key and Shift+F10 open the row menu.
    const bool menuKey = event->key() == Qt::Key_Menu
                         || (event->key() == Qt::Key_F10 && event->modifiers().testFlag(Qt::ShiftModifier));
    // Keys act only on a current chat row. Headings, no current row and all other keys fall
    // through to the list's own navigation.
    if (!id.isEmpty()) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            Q_EMIT openRequested(id);
            return;
        }
        if (event->key() == Qt::Key_Space) {
            Q_EMIT pinRequested(id);
            return;
        }
        if (menuKey) {
            // Placed under the row's menu box, as for a click.
            const QRect menu = ChatRowDelegate::menuRect(visualRect(index), layoutDirection());
            Q_EMIT menuRequested(id, viewport()->mapToGlobal(menu.bottomLeft()));
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void RecentChatsView::mouseMoveEvent(QMouseEvent *event)
{
    QListView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    // The pointing hand shows only over chat rows.
    viewport()->setCursor(index.data(RecentChatsModel::IdRole).toString().isEmpty() ? Qt::ArrowCursor
                                                                                    : Qt::PointingHandCursor);
}

void RecentChatsView::leaveEvent(QEvent *event)
{
    QListView::leaveEvent(event);
    // Repainted so the hover fill and the faded pin go away when the pointer leaves.
    viewport()->update();
}

// ---- sidebar ----

namespace {

// One navigation tile: the page it opens, its translation key, its object name and its icon.
struct TileSpec {
    AppView view;
    const char *key;
    const char *name;
    Glyph glyph;
};

// This order is the order of m_tiles. tile(), setView and paintTileIcons pair them by index, and
// refreshAccount hides index 3, the users tile, for non-admins.
constexpr TileSpec tileSpecs[] = {
    {AppView::Scheduled, "scheduled", "navScheduled", Glyph::Clock},
    {AppView::Calendar, "calendar", "navCalendar", Glyph::Calendar},
    {AppView::Settings, "settings", "navSettings", Glyph::Gear},
    {AppView::Users, "users", "navUsers", Glyph::People},
};

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("sidebarDivider"));
    // 1 px tall; its colour comes from #sidebarDivider in the style sheet.
    line->setFixedHeight(1);
    return line;
}

} // namespace

Sidebar::Sidebar(AuthStore *auth, ChatStore *chats, QWidget *parent)
    : QWidget(parent), m_auth(auth), m_chats(chats), m_dialogs(std::make_unique<DialogSidebarPrompts>(this))
{
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(width);
    setAttribute(Qt::WA_StyledBackground);
    // m_prompts starts out pointing at the owned dialogs. The flows always ask through m_prompts,
    // never through m_dialogs directly.
    m_prompts = m_dialogs.get();

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(0);

    m_newChat = new QPushButton(this);
    m_newChat->setObjectName(QStringLiteral("newChatButton"));
    m_newChat->setFixedHeight(42);
    m_newChat->setCursor(Qt::PointingHandCursor);
    theme::setVariant(m_newChat, ButtonVariant::Outlined);
    auto *newRow = new QHBoxLayout;
    newRow->setContentsMargins(10, 0, 10, 0);
    newRow->addWidget(m_newChat);
    col->addLayout(newRow);
    col->addSpacing(8);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("searchChats"));
    m_search->setClearButtonEnabled(true);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(10, 0, 10, 4);
    searchRow->addWidget(m_search);
    col->addLayout(searchRow);

    m_model = new RecentChatsModel(m_chats, this);
    m_delegate = new ChatRowDelegate(this);
    m_list = new RecentChatsView(this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(m_delegate);
    // The list and its empty text share the stretch; refreshList shows exactly one of the two.
    col->addWidget(m_list, 1);
    m_empty = new QLabel(this);
    m_empty->setObjectName(QStringLiteral("recentChatsEmpty"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_empty->setContentsMargins(12, 16, 12, 0);
    theme::setTone(m_empty, TextTone::Muted);
    col->addWidget(m_empty, 1);

    col->addWidget(divider(this));
    col->addSpacing(4);
    for (const TileSpec &spec : tileSpecs) {
        auto *tile = new QPushButton(this);
        tile->setObjectName(QLatin1String(spec.name));
        tile->setProperty("navTile", true);
        tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        tile->setFixedHeight(36);
        // Checkable, so the style sheet's :checked rule marks the tile of the shown page.
        tile->setCheckable(true);
        // A tile picks the page shown beside the sidebar: a tab, selected while its page shows.
        accessibility::setRole(tile, QAccessible::PageTab);
        tile->setAutoDefault(false);
        tile->setFocusPolicy(Qt::StrongFocus);
        tile->setCursor(Qt::PointingHandCursor);
        tile->setIconSize(QSize(18, 18));
        const AppView view = spec.view;
        // setView(m_view) undoes the click's own toggle at once, so checked states follow setView
        // rather than clicks.
        connect(tile, &QPushButton::clicked, this, [this, view] {
            setView(m_view); // a tile never unchecks itself
            Q_EMIT navigate(view);
        });
        auto *row = new QHBoxLayout;
        row->setContentsMargins(8, 0, 8, 0);
        row->addWidget(tile);
        col->addLayout(row);
        m_tiles.append(tile);
    }
    col->addSpacing(4);
    col->addWidget(divider(this));

    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("tokenThisRunNotice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setContentsMargins(12, 6, 12, 0);
    theme::setTone(m_notice, TextTone::Muted);
    col->addWidget(m_notice);

    auto *account = new QHBoxLayout;
    account->setContentsMargins(12, 8, 8, 0);
    account->setSpacing(10);
    m_avatar = new QLabel(this);
    m_avatar->setObjectName(QStringLiteral("accountAvatar"));
    m_avatar->setTextFormat(Qt::PlainText);
    m_avatar->setFixedSize(32, 32);
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 16px; font-weight: 600;")
                                .arg(theme::cssColor(accentBlue)));
    account->addWidget(m_avatar);
    auto *names = new QVBoxLayout;
    names->setSpacing(0);
    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("accountName"));
    m_name->setTextFormat(Qt::PlainText);
    m_role = new QLabel(this);
    m_role->setObjectName(QStringLiteral("accountRole"));
    m_role->setTextFormat(Qt::PlainText);
    theme::setTone(m_role, TextTone::Muted);
    names->addWidget(m_name);
    names->addWidget(m_role);
    account->addLayout(names, 1);
    m_logOut = new QToolButton(this);
    m_logOut->setObjectName(QStringLiteral("logOutButton"));
    m_logOut->setAutoRaise(true);
    m_logOut->setFocusPolicy(Qt::StrongFocus);
    m_logOut->setCursor(Qt::PointingHandCursor);
    m_logOut->setIconSize(QSize(18, 18));
    account->addWidget(m_logOut);
    col->addLayout(account);

    connect(m_newChat, &QPushButton::clicked, this, [this] {
        // An empty chat is still new: it is opened again rather than joined by another.
        const auto holds = [chats = m_chats](const QString &id) { return chats->runHolds(id); };
        // reusableNewChat is told which chats a run holds. When it finds no chat to reuse, a new
        // chat is made.
        if (const std::optional<QString> empty = recent_chats::reusableNewChat(m_chats->conversations(), holds))
            m_chats->setActive(*empty);
        else
            m_chats->newChat();
        // Switches to the chat page first, then tells listeners that a chat was picked.
        Q_EMIT navigate(AppView::Chat);
        Q_EMIT chatChosen();
    });
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_model->setSearch(text);
        // The empty text depends on whether a search is typed, so the choice between list and
        // empty text is made again after each change.
        refreshList();
    });
    connect(m_list, &RecentChatsView::openRequested, this, [this](const QString &id) {
        m_chats->setActive(id);
        Q_EMIT navigate(AppView::Chat);
        Q_EMIT chatChosen();
    });
    connect(m_list, &RecentChatsView::pinRequested, this, [this](const QString &id) { m_chats->togglePin(id); });
    connect(m_list, &RecentChatsView::menuRequested, this, &Sidebar::openRowMenu);
    // The list or its empty text, as rows come and go.
    connect(m_model, &QAbstractItemModel::modelReset, this, &Sidebar::refreshList);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &Sidebar::refreshList);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &Sidebar::refreshList);
    // logout runs as a detached coroutine; the account row follows it through AuthStore::changed.
    connect(m_logOut, &QToolButton::clicked, this, [this] { async::spawn(m_auth->logout()); });
    connect(m_auth, &AuthStore::changed, this, &Sidebar::refreshAccount);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &Sidebar::retranslate);

    // The ages move on with the clock, not only when a chat changes.
    m_ageTimer = new QTimer(this);
    // Once a minute.
    m_ageTimer->setInterval(60'000);
    connect(m_ageTimer, &QTimer::timeout, this, [this] {
        m_model->refreshAges();
        // The repaint recomputes each meta text in the delegate; a changed age no longer matches
        // the cached text, so the row is laid out again.
        m_list->viewport()->update();
    });
    m_ageTimer->start();

    // retranslate also sets the style sheet, the icons and the account row.
    retranslate();
    refreshList();
}

Sidebar::~Sidebar() = default;

QPushButton *Sidebar::tile(AppView view) const
{
    for (int i = 0; i < int(std::size(tileSpecs)); ++i) {
        if (tileSpecs[i].view == view)
            return m_tiles.at(i);
    }
    // A view with no tile gives nullptr.
    return nullptr;
}

void Sidebar::setView(AppView view)
{
    m_view = view;
    for (int i = 0; i < int(std::size(tileSpecs)); ++i)
        m_tiles.at(i)->setChecked(tileSpecs[i].view == view);
    // The active-row highlight shows only while the chat page is up.
    m_model->setChatViewShown(view == AppView::Chat);
    // The icon colour follows the checked state, so icons are repainted after the states change.
    paintTileIcons();
}

void Sidebar::paintTileIcons()
{
    for (int i = 0; i < int(std::size(tileSpecs)); ++i) {
        QPushButton *tile = m_tiles.at(i);
        tile->setIcon(
            glyphIcon(tileSpecs[i].glyph, tile->isChecked() ? accentOn(theme::bx().hover) : theme::bx().muted));
    }
}

QString Sidebar::avatarLetter(const QString &username)
{
    if (username.isEmpty())
        return QStringLiteral("?");
    // The first whole character: a surrogate pair, or a letter with its marks, stays together.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, username);
    // From the start, the first boundary is the end of the first grapheme. An "e" with a combining
    // accent ends at 2, so both code units stay together. A result of 0 or less falls back to one
    // unit. The letter is then upper-cased.
    const qsizetype end = finder.toNextBoundary();
    return username.left(end > 0 ? end : 1).toUpper();
}

QString Sidebar::accountText() const
{
    // The role part is whatever refreshAccount last set.
    return m_auth->username() + QStringLiteral("  ·  ") + m_role->text();
}

QString Sidebar::noticeText() const
{
    // isVisibleTo(this) checks the notice's own visibility relative to the sidebar, so it answers
    // even while the sidebar itself is hidden.
    return m_notice->isVisibleTo(this) ? m_notice->text() : QString();
}

void Sidebar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
        || event->type() == QEvent::LayoutDirectionChange) {
        // Setting the style sheet below changes the palette again: only a new theme restyles.
        if (!m_ageTimer || m_restyling
            || (event->type() != QEvent::LayoutDirectionChange && m_styledFor == theme::bx()))
            return;
        // The cached elided texts were laid out for the old colours, font or direction.
        m_delegate->clearCache();
        retranslate();
    }
}

void Sidebar::retranslate()
{
    const BXColors &bx = theme::bx();
    // Raised only for the duration of setStyleSheet, which sends palette events back into
    // changeEvent.
    m_restyling = true;
    // Remembered so a later palette event with the same colours is skipped.
    m_styledFor = bx;
    // %1 is the sidebar background; %2 the muted tile text; %3 the hover fill, used for checked
    // and hovered tiles and the search field; %4 the checked tile text; %5 the focus border in the
    // readable accent; %6 the dividers. A focused tile or search field gives up 2 px of padding
    // for its 2 px border, so its content does not shift.
    setStyleSheet(
        QStringLiteral("#sidebar { background: %1; }"
                       "QPushButton[navTile=\"true\"] { border: none; border-radius: 8px; padding: 0 10px;"
                       " color: %2; font-weight: 500; text-align: left; background: transparent; outline: none; }"
                       "QPushButton[navTile=\"true\"]:checked { background: %3; color: %4; font-weight: 600; }"
                       "QPushButton[navTile=\"true\"]:hover { background: %3; }"
                       "QPushButton[navTile=\"true\"]:focus { border: 2px solid %5; padding: 0 8px; }"
                       "#sidebarDivider { background: %6; }"
                       "#searchChats { border: none; border-radius: 8px; padding: 6px; background: %3; }"
                       "#searchChats:focus { border: 2px solid %5; padding: 4px; }")
            .arg(theme::cssColor(bx.sidebar), theme::cssColor(bx.muted), theme::cssColor(bx.hover),
                 theme::cssColor(theme::current().text), theme::cssColor(accentOn(bx.sidebar)),
                 theme::cssColor(bx.border)));
    m_restyling = false;
    m_newChat->setText(L10nX::tr(QStringLiteral("new_chat")));
    m_newChat->setAccessibleName(m_newChat->text());
    m_newChat->setIcon(glyphIcon(Glyph::Plus, theme::current().text));
    m_search->setPlaceholderText(L10nX::tr(QStringLiteral("search_chats")));
    m_search->setAccessibleName(m_search->placeholderText());
    // The icon's action is made once and only repainted: removing an action deletes its button,
    // and this runs inside Qt's palette pass over every widget, which would then touch freed memory.
    if (!m_searchIcon) {
        m_searchIcon = m_search->addAction(glyphIcon(Glyph::Search, bx.muted), QLineEdit::LeadingPosition);
        m_searchIcon->setObjectName(QStringLiteral("searchIcon"));
    } else {
        m_searchIcon->setIcon(glyphIcon(Glyph::Search, bx.muted));
    }
    m_searchIcon->setText(L10nX::tr(QStringLiteral("search")));
    m_list->setAccessibleName(L10nX::tr(QStringLiteral("chats")));
    // In a right-to-left layout, the log-out icon is drawn mirrored.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (int i = 0; i < int(std::size(tileSpecs)); ++i) {
        QPushButton *tile = m_tiles.at(i);
        tile->setText(L10nX::tr(tileSpecs[i].key));
        tile->setAccessibleName(tile->text());
    }
    paintTileIcons();
    m_logOut->setIcon(glyphIcon(Glyph::LogOut, bx.muted, rtl));
    m_logOut->setToolTip(L10nX::tr(QStringLiteral("log_out")));
    m_logOut->setAccessibleName(m_logOut->toolTip());
    // Refreshed here because the role text and the notice are translated.
    refreshAccount();
    refreshList();
}

void Sidebar::refreshAccount()
{
    const QString name = m_auth->username();
    m_avatar->setText(avatarLetter(name));
    m_avatar->setAccessibleName(name.isEmpty() ? QStringLiteral("?") : name);
    // Elided at 150 px; the full name stays in the escaped tooltip and in the accessible name.
    m_name->setText(m_name->fontMetrics().elidedText(name, Qt::ElideRight, 150));
    m_name->setToolTip(name.toHtmlEscaped());
    m_name->setAccessibleName(name);
    m_role->setText(m_auth->isAdmin() ? L10nX::tr(QStringLiteral("admin")) : L10nX::tr(QStringLiteral("user")));
    m_notice->setText(L10nX::tr(QStringLiteral("token_this_run_only")));
    // The notice text is always kept up to date but shown only when tokenForThisRunOnly holds.
    m_notice->setVisible(m_auth->tokenForThisRunOnly());
    // Index 3 of tileSpecs is the users tile.
    m_tiles.at(3)->setVisible(m_auth->isAdmin());
}

void Sidebar::refreshList()
{
    const bool any = m_model->anyVisible();
    m_list->setVisible(any);
    m_empty->setVisible(!any);
    // The trimmed search decides the wording, so a search of only spaces still reads as no chats
    // rather than no matches.
    m_empty->setText(m_model->search().trimmed().isEmpty() ? L10nX::tr(QStringLiteral("no_chats"))
                                                           : L10nX::tr(QStringLiteral("no_matches")));
}

QMenu *Sidebar::rowMenu() const
{
    return m_menu;
}

void Sidebar::openRowMenu(const QString &id, const QPoint &globalPos)
{
    // Only one row menu is open at a time.
    if (m_menu)
        m_menu->close();
    // The chat is fixed by its id now: the list may re-sort while the menu or a dialog is open.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("chatRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    // The menu is named after the chat's title, or after its id when the store no longer has the
    // chat.
    menu->setAccessibleName(m_chats->byId(id) ? m_chats->byId(id)->title : id);
    QAction *rename = menu->addAction(menuText(L10nX::tr(QStringLiteral("rename"))));
    rename->setObjectName(QStringLiteral("renameChat"));
    QAction *del = menu->addAction(menuText(L10nX::tr(QStringLiteral("delete"))));
    del->setObjectName(QStringLiteral("deleteChat"));
    // Delete is disabled while a run holds the chat, with the reason given as the tooltip.
    const bool canDelete = !m_chats->runHolds(id);
    del->setEnabled(canDelete);
    if (!canDelete)
        del->setToolTip(L10nX::tr(QStringLiteral("delete_refused_running")).toHtmlEscaped());
    // Checked before each flow starts, so a trigger after the sidebar is gone does nothing.
    const QPointer<Sidebar> self(this);
    connect(rename, &QAction::triggered, this, [self, id] {
        if (self)
            async::spawn(self->renameFlow(id));
    });
    connect(del, &QAction::triggered, this, [self, id] {
        if (self)
            async::spawn(self->deleteFlow(id));
    });
    m_menu = menu;
    // popup returns at once; the actions' triggered signals start the flows.
    menu->popup(globalPos);
}

QCoro::Task<> Sidebar::renameFlow(QString id)
{
    // Looked up by id again, since the chat may have gone since the menu opened.
    const std::optional<Conversation> chat = m_chats->byId(id);
    if (!chat)
        co_return;
    // The coroutine resumes after the dialog closes; if the sidebar was destroyed meanwhile, the
    // guard stops it before it touches any member.
    const QPointer<Sidebar> self(this);
    auto ask = m_prompts->renameChat(chat->title);
    const std::optional<QString> title = co_await std::move(ask);
    // A cancel (nullopt) or a gone sidebar ends the flow. An accepted empty title is still passed
    // on.
    if (!self || !title)
        co_return;
    m_chats->renameChat(id, *title);
}

QCoro::Task<> Sidebar::deleteFlow(QString id)
{
    const std::optional<Conversation> chat = m_chats->byId(id);
    if (!chat)
        co_return;
    const QPointer<Sidebar> self(this);
    // The question uses the title as it was when the flow started.
    auto ask = m_prompts->confirmDelete(chat->title);
    const bool confirmed = co_await std::move(ask);
    if (!self || !confirmed)
        co_return;
    // A false result from deleteChatEverywhere is reported with the same message as a chat held by
    // a run.
    if (!chat_deletion::deleteChatEverywhere(*m_chats, id, m_auth->session()))
        Q_EMIT snackRequested(L10nX::tr(QStringLiteral("delete_refused_running")));
}

#include "moc_sidebar.cpp"
