#include "ui/pages/users_page.h"

#include "chat/chat_prompts.h"
#include "chat/settings_rules.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/text_util.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/card.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/theme.h"
#include "ui/pages/page_dialog.h"
#include "ui/pages/row_list.h"

#include <QAbstractListModel>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

const QColor kBlue(0xFF2563EB);
const QColor kRed(0xFFD32F2F);
const QColor kLightLetter(0xFFF0F0F0);

QString trk(const char *key)
{
    return L10nX::tr(QString::fromLatin1(key));
}

bool isAdmin(const AdminUser &user)
{
    return user.role == QLatin1String("admin");
}

} // namespace

// The accounts in the server's order.
class UsersPage::Model : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void setRows(QList<AdminUser> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    const AdminUser &user(int row) const { return m_rows.at(row); }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        const AdminUser &u = m_rows.at(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return u.username;
        case users::EmailRole:
            return u.email;
        case users::AdminRole:
            return isAdmin(u);
        case users::LockedRole:
            return u.locked;
        case users::HasIdRole:
            return !u.id.isEmpty();
        case users::LetterRole:
            return settings_rules::avatarLetter(u.username);
        case Qt::AccessibleTextRole: {
            QString spoken = u.username + QStringLiteral(", ") + trk(isAdmin(u) ? "admin" : "user");
            if (u.locked)
                spoken += QStringLiteral(", ") + trk("locked");
            if (!u.email.isEmpty())
                spoken += QStringLiteral(", ") + u.email;
            return spoken;
        }
        default:
            return {};
        }
    }

private:
    QList<AdminUser> m_rows;
};

// Paints an account row: avatar, name with its tags, the e-mail address and the menu button.
class UsersPage::Delegate : public QStyledItemDelegate {
public:
    static constexpr int rowHeight = 62;
    static constexpr int buttonSize = 32;

    explicit Delegate(UsersPage *page) : QStyledItemDelegate(page), m_page(page) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return QSize(option.rect.width(), rowHeight);
    }

    static QRect menuRect(const QStyleOptionViewItem &o)
    {
        const QRect r(o.rect.right() - buttonSize - 8, o.rect.center().y() - buttonSize / 2, buttonSize, buttonSize);
        return QStyle::visualRect(o.direction, o.rect, r);
    }

    // A small rounded label: the text in its colour on a faint fill of the same colour.
    static int drawTag(QPainter *p, const QRect &line, int x, bool rtl, const QString &text, const QColor &color,
                       const QFont &font)
    {
        const QFontMetrics fm(font);
        const int w = fm.horizontalAdvance(text) + 12;
        const int h = fm.height() + 2;
        const QRect box(rtl ? x - w : x, line.center().y() - h / 2, w, h);
        // The word takes a shade of the tag's colour that reads on the tinted fill.
        const QColor ink = theme::tintedText(color, theme::current().pageBackground, 0.14);
        QColor fill = ink;
        fill.setAlphaF(0.14);
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawRoundedRect(box, 4, 4);
        p->setFont(font);
        p->setPen(ink);
        p->drawText(box, int(Qt::AlignCenter), text);
        return rtl ? box.left() - 6 : box.right() + 6;
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ThemeData &t = theme::current();
        const bool rtl = option.direction == Qt::RightToLeft;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver))
            p->fillRect(option.rect.adjusted(1, 0, -1, 0), t.bx.hover);
        // A divider between rows, none before the first.
        if (index.row() > 0)
            p->fillRect(QRect(option.rect.left(), option.rect.top(), option.rect.width(), 1), t.bx.border);

        const bool admin = index.data(users::AdminRole).toBool();
        const QRect avatar = QStyle::visualRect(option.direction, option.rect,
                                                QRect(option.rect.left() + 14, option.rect.center().y() - 18, 36, 36));
        p->setPen(Qt::NoPen);
        p->setBrush(admin ? kBlue : t.bx.hover.darker(t.isDark() ? 70 : 108));
        p->drawEllipse(avatar);
        QFont letterFont = option.font;
        letterFont.setWeight(QFont::Bold);
        p->setFont(letterFont);
        p->setPen(admin ? kLightLetter : t.bx.muted);
        p->drawText(avatar, int(Qt::AlignCenter), index.data(users::LetterRole).toString());

        const bool hasId = index.data(users::HasIdRole).toBool();
        const int textStart = option.rect.left() + 14 + 36 + 12;
        const int textEnd = option.rect.right() - buttonSize - 16;
        const QRect text = QStyle::visualRect(option.direction, option.rect,
                                              QRect(textStart, option.rect.top() + 10, textEnd - textStart,
                                                    option.rect.height() - 20));
        const QRect nameLine(text.left(), text.top(), text.width(), text.height() / 2);
        const QRect mailLine(text.left(), text.top() + text.height() / 2, text.width(), text.height() / 2);

        QFont nameFont = option.font;
        nameFont.setWeight(QFont::Bold);
        QFont tagFont = option.font;
        if (tagFont.pixelSize() > 0)
            tagFont.setPixelSize(qMax(10, tagFont.pixelSize() - 2));
        else
            tagFont.setPointSizeF(tagFont.pointSizeF() * 0.85);
        tagFont.setWeight(QFont::DemiBold);
        const QFontMetrics nfm(nameFont);
        const QString adminWord = trk(admin ? "admin" : "user");
        const bool locked = index.data(users::LockedRole).toBool();
        const int tagsWidth = QFontMetrics(tagFont).horizontalAdvance(adminWord) + 24
                              + (locked ? QFontMetrics(tagFont).horizontalAdvance(trk("locked")) + 18 : 0);
        const QString name = nfm.elidedText(index.data().toString(), Qt::ElideRight,
                                            qMax(0, nameLine.width() - tagsWidth));
        p->setFont(nameFont);
        p->setPen(t.text);
        p->drawText(nameLine, int(Qt::AlignVCenter | Qt::AlignLeading), name);
        int x = rtl ? nameLine.right() - nfm.horizontalAdvance(name) - 8
                    : nameLine.left() + nfm.horizontalAdvance(name) + 8;
        x = drawTag(p, nameLine, x, rtl, adminWord, admin ? kBlue : t.bx.muted, tagFont);
        if (locked)
            drawTag(p, nameLine, x, rtl, trk("locked"), kRed, tagFont);

        QFont small = option.font;
        if (small.pixelSize() > 0)
            small.setPixelSize(qMax(10, small.pixelSize() - 1));
        p->setFont(small);
        p->setPen(t.bx.muted);
        p->drawText(mailLine, int(Qt::AlignVCenter | Qt::AlignLeading),
                    QFontMetrics(small).elidedText(index.data(users::EmailRole).toString(), Qt::ElideRight,
                                                   mailLine.width()));

        // An account without an id cannot be addressed: it has no menu.
        if (hasId) {
            glyphs::paint(*p, Glyph::MoreVertical, QRectF(menuRect(option)).adjusted(7, 7, -7, -7), t.bx.muted);
        }
        p->restore();
    }

    bool editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !index.data(users::HasIdRole).toBool())
            return false;
        if (menuRect(option).contains(mouse->position().toPoint())) {
            m_page->showMenuAt(index.row(), mouse->globalPosition().toPoint());
            return true;
        }
        return false;
    }

private:
    UsersPage *m_page;
};

UsersPage::UsersPage(ApiClient api, ChatPrompts *prompts, QWidget *parent)
    : QWidget(parent), m_api(std::move(api)), m_prompts(prompts)
{
    setObjectName(QStringLiteral("usersPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *top = new QWidget(this);
    top->setObjectName(QStringLiteral("usersTop"));
    auto *topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(0, 0, 0, 12);
    m_count = new QLabel(top);
    m_count->setObjectName(QStringLiteral("usersCount"));
    m_count->setTextFormat(Qt::PlainText);
    theme::setTone(m_count, TextTone::Muted);
    m_add = new QPushButton(top);
    m_add->setObjectName(QStringLiteral("usersAdd"));
    m_add->setCursor(Qt::PointingHandCursor);
    theme::setVariant(m_add, ButtonVariant::Filled);
    topRow->addWidget(m_count);
    topRow->addStretch(1);
    topRow->addWidget(m_add);
    connect(m_add, &QPushButton::clicked, this, [this] { openAddDialog(); });

    m_progress = new QWidget(this);
    m_progress->setObjectName(QStringLiteral("usersProgress"));
    auto *progressRow = new QHBoxLayout(m_progress);
    progressRow->setContentsMargins(0, 24, 0, 24);
    auto *ring = new BusyRing(m_progress);
    ring->setColor(theme::current().scheme.primary);
    progressRow->addWidget(ring, 0, Qt::AlignCenter);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("usersError"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setStyleSheet(
        QStringLiteral("color: %1;").arg(theme::cssColor(theme::readableOn(kRed, theme::current().pageBackground))));

    m_box = new Card(10, 0, this);
    m_box->setObjectName(QStringLiteral("usersBox"));
    auto *boxLayout = new QVBoxLayout(m_box);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    m_model = new Model(this);
    m_list = row_list::makeList(QStringLiteral("usersList"), m_model, new Delegate(this), this, m_box);
    boxLayout->addWidget(m_list);

    m_scaffold = new PageScaffold(QString(), {top, m_progress, m_status, m_box}, this);
    connect(m_scaffold, &PageScaffold::closeRequested, this, &UsersPage::closeRequested);
    outer->addWidget(m_scaffold);

    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] { retranslate(); });
    retranslate();
    reload();
}

UsersPage::~UsersPage() = default;

QAbstractItemModel *UsersPage::model() const
{
    return m_model;
}

void UsersPage::reload()
{
    m_loading = true;
    m_error.reset();
    refresh();
    async::spawn(load(++m_generation));
}

QCoro::Task<> UsersPage::load(quint64 generation)
{
    QPointer<UsersPage> self(this);
    ApiClient api = m_api;
    QList<AdminUser> list;
    std::optional<QString> failure;
    try {
        auto asking = api.listUsers();
        list = co_await std::move(asking);
    } catch (const ApiException &e) {
        failure = e.message;
    } catch (...) {
        // No connection or an account that cannot be read: an error, never an empty list.
        failure = errorText(std::current_exception());
    }
    // An older load answering late would bring back accounts a later change removed.
    if (!self || generation != m_generation)
        co_return;
    if (failure)
        m_error = failure;
    else
        m_users = std::move(list);
    m_loading = false;
    refresh();
    Q_EMIT loaded();
}

QCoro::Task<> UsersPage::guard(QCoro::Task<> action, QString success)
{
    QPointer<UsersPage> self(this);
    QString notice;
    bool succeeded = false;
    try {
        co_await std::move(action);
        notice = success;
        succeeded = true;
    } catch (const ApiException &e) {
        notice = e.message;
    } catch (...) {
        notice = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    Q_EMIT snackRequested(notice);
    Q_EMIT actionFinished();
    if (succeeded)
        reload();
}

void UsersPage::refresh()
{
    m_model->setRows(m_users);
    // A failed load says so in place of the list; a count beside it would read as "0 users".
    m_count->setVisible(!m_error || m_loading);
    m_count->setText(settings_rules::usersCount(m_users.size()));
    m_progress->setVisible(m_loading);
    m_status->setVisible(!m_loading && m_error);
    m_status->setText(m_error.value_or(QString()));
    m_box->setVisible(!m_loading && !m_error);
    m_list->setFixedHeight(int(m_users.size()) * Delegate::rowHeight);
    m_box->setFixedHeight(int(m_users.size()) * Delegate::rowHeight + 2);
}

void UsersPage::retranslate()
{
    const bool rtl = strings::isRightToLeft(L10nX::language());
    setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // The server's words stand at the start edge whatever their own direction.
    m_status->setAlignment(Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    m_scaffold->setTitle(trk("users"));
    m_scaffold->closeButton()->setAccessibleName(trk("page_close"));
    m_add->setText(QStringLiteral("+  ") + trk("add_user"));
    m_add->setAccessibleName(trk("add_user"));
    m_list->setAccessibleName(trk("users"));
    static_cast<BusyRing *>(m_progress->findChild<BusyRing *>())->retranslate();
    refresh();
}

void UsersPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        m_list->viewport()->update();
        if (auto *ring = m_progress->findChild<BusyRing *>())
            ring->setColor(theme::current().scheme.primary);
    }
    QWidget::changeEvent(event);
}

bool UsersPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = m_list->currentIndex();
        if (current.isValid() && current.data(users::HasIdRole).toBool()
            && (row_list::opensMenu(key) || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            showMenuAt(current.row(), m_list->viewport()->mapToGlobal(m_list->visualRect(current).center()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QMenu *UsersPage::rowMenu(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    // A copy, taken now: a reload while the menu or a dialog is open must not move the action
    // to whichever account then stands at this position.
    const AdminUser user = m_model->user(row);
    if (user.id.isEmpty())
        return nullptr;
    QMenu *menu = row_list::makeMenu(this, QStringLiteral("usersRowMenu"), user.username);
    const auto add = [&](const QString &name, const QString &label, std::function<void()> run) {
        row_list::addEntry(menu, QStringLiteral("usersAction_") + name, label, std::move(run));
    };
    const QString newRole = isAdmin(user) ? QStringLiteral("user") : QStringLiteral("admin");
    add(QStringLiteral("role"), trk(isAdmin(user) ? "make_user" : "make_admin"), [this, user, newRole] {
        auto change = m_api.setUserRole(user.id, newRole);
        async::spawn(guard(std::move(change), trk("role_updated")));
    });
    add(QStringLiteral("lock"), trk(user.locked ? "unlock" : "lock"), [this, user] {
        auto change = m_api.setUserLock(user.id, !user.locked);
        async::spawn(guard(std::move(change), trk(user.locked ? "user_unlocked" : "user_locked")));
    });
    add(QStringLiteral("reset"), trk("reset_password"), [this, user] { openResetDialog(user); });
    add(QStringLiteral("delete"), trk("delete"), [this, user] { confirmDelete(user); });
    return menu;
}

void UsersPage::showMenuAt(int row, const QPoint &globalPos)
{
    if (QMenu *menu = rowMenu(row))
        menu->popup(globalPos);
}

QDialog *UsersPage::openAddDialog()
{
    QVBoxLayout *v = nullptr;
    QDialog *dialog = page_dialog::make(this, QStringLiteral("usersAddDialog"), trk("add_user"), &v);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QLineEdit *name = page_dialog::field(dialog, v, QStringLiteral("usersAddName"), trk("username"));
    QLineEdit *email = page_dialog::field(dialog, v, QStringLiteral("usersAddEmail"), trk("email"));
    QLineEdit *password = page_dialog::field(dialog, v, QStringLiteral("usersAddPassword"), trk("password_min8_field"),
                                             true);
    auto *roleRow = new QHBoxLayout;
    auto *roleLabel = new QLabel(trk("role") + QLatin1Char(':'), dialog);
    auto *role = new QComboBox(dialog);
    role->setObjectName(QStringLiteral("usersAddRole"));
    role->setAccessibleName(trk("role"));
    role->addItem(trk("user"), QStringLiteral("user"));
    role->addItem(trk("admin"), QStringLiteral("admin"));
    roleLabel->setBuddy(role);
    roleRow->addWidget(roleLabel);
    roleRow->addWidget(role);
    roleRow->addStretch(1);
    v->addLayout(roleRow);
    page_dialog::buttons(dialog, v, QStringLiteral("usersAdd"), trk("create"));
    // The server checks the fields; a refusal comes back as its message.
    connect(dialog, &QDialog::accepted, this, [this, name, email, password, role] {
        auto change = m_api.createUser(text::trimmed(name->text()), text::trimmed(email->text()), password->text(),
                                       role->currentData().toString());
        async::spawn(guard(std::move(change), trk("user_created")));
    });
    Q_EMIT dialogOpened(dialog);
    dialog->open();
    return dialog;
}

QDialog *UsersPage::openResetDialog(const AdminUser &user)
{
    if (user.id.isEmpty())
        return nullptr;
    QVBoxLayout *v = nullptr;
    QDialog *dialog = page_dialog::make(this, QStringLiteral("usersResetDialog"),
                                        trk("reset_password_for") + QLatin1Char(' ') + user.username, &v);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QLineEdit *password = page_dialog::field(dialog, v, QStringLiteral("usersResetPassword"), trk("new_password_min8"),
                                             true);
    page_dialog::buttons(dialog, v, QStringLiteral("usersReset"), trk("reset"));
    const QString id = user.id;
    connect(dialog, &QDialog::accepted, this, [this, id, password] {
        auto change = m_api.resetUserPassword(id, password->text());
        async::spawn(guard(std::move(change), trk("password_reset")));
    });
    Q_EMIT dialogOpened(dialog);
    dialog->open();
    password->setFocus();
    return dialog;
}

void UsersPage::confirmDelete(const AdminUser &user)
{
    if (!user.id.isEmpty())
        async::spawn(deleteAfterConfirm(user));
}

QCoro::Task<> UsersPage::deleteAfterConfirm(AdminUser user)
{
    QPointer<UsersPage> self(this);
    if (!m_prompts)
        co_return;
    // Only the first placeholder, and as plain text: a name holding "{user}" stays as it is.
    QString title = trk("delete_user_q");
    if (const qsizetype at = title.indexOf(QLatin1String("{user}")); at >= 0)
        title.replace(at, 6, user.username);
    auto asking = m_prompts->confirm(title, trk("delete_user_body"));
    const bool yes = co_await std::move(asking);
    if (!self || !yes)
        co_return;
    auto change = m_api.deleteUser(user.id);
    auto guarded = guard(std::move(change), trk("user_deleted"));
    co_await std::move(guarded);
}

#include "moc_users_page.cpp"
