/*
 * Builds the user administration page: a top row with the account count and the add button, a busy
 * ring, an error label and a card that holds the account list. The page owns a `Users` object
 * whose `changed` signal drives refresh, which copies the accounts into the private list model and
 * picks which of the progress, error and list parts show. Row menus and dialogs copy the chosen
 * account and hand each action to `Users` as a spawned coroutine, so the page never waits for the
 * server. eventFilter gives key presses on the list the same menu as the row's button.
 */
#include "ui/pages/users_page.h"

#include "chat/settings_rules.h"
#include "chat/users.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/card.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/theme.h"
#include "ui/pages/page_dialog.h"
#include "ui/pages/row_delegate.h"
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
#include <QPoint>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The admin colour of the avatar and the role badge.
const QColor kBlue(0xFF2563EB);
// The locked badge's colour, and the base of the error text's colour.
const QColor kRed(0xFFD32F2F);
// The letter's colour on a blue admin avatar.
const QColor kLightLetter(0xFFF0F0F0);

// An exact, case-sensitive match: any other role, an empty one included, reads as a plain user.
bool isAdmin(const AdminUser &user)
{
    return user.role == QLatin1String("admin");
}

} // namespace

// The accounts in the server's order.
class UsersPage::Model : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // A full reset rather than row inserts: every refresh replaces all accounts, and the view's
    // current index and selection are dropped with it.
    void setRows(QList<AdminUser> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    // No range check here; rowMenu tests the row before it calls this.
    const AdminUser &user(int row) const { return m_rows.at(row); }
    // A flat list: an index with a valid parent has no children.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // A row past the end gives an empty variant rather than reading outside the list.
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
            // An account with an empty id cannot be addressed; the delegate and rowMenu both go by
            // this role.
            return !u.id.isEmpty();
        case users::LetterRole:
            return settings_rules::avatarLetter(u.username);
        // A locked user with no e-mail is spoken as the name, the translated role and the
        // translated "locked", joined by ", ".
        case Qt::AccessibleTextRole: {
            QString spoken = u.username + QStringLiteral(", ") + L10nX::tr(isAdmin(u) ? "admin" : "user");
            if (u.locked)
                spoken += QStringLiteral(", ") + L10nX::tr("locked");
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

namespace {

// Shared by the delegate and refresh, which sizes the list to hold every row without scrolling.
constexpr int kRowHeight = 62;

// An account row: the avatar, blue for an admin; the name with its role and locked tags; the
// e-mail address.
RowContent accountRow(const QModelIndex &index)
{
    // The theme is read at paint time, so changeEvent only needs to repaint the viewport after a
    // palette change.
    const ThemeData &t = theme::current();
    const bool admin = index.data(users::AdminRole).toBool();
    RowContent row;
    // For a non-admin, darker(70) in fact brightens the hover colour (its value divided by 0.7) on
    // a dark theme, while darker(108) dims it slightly on a light one.
    row.leading = RowAvatar{index.data(users::LetterRole).toString(),
                            admin ? kBlue : t.bx.hover.darker(t.isDark() ? 70 : 108),
                            admin ? kLightLetter : t.bx.muted};
    row.name = index.data().toString();
    row.badges.append({L10nX::tr(admin ? "admin" : "user"), admin ? kBlue : t.bx.muted});
    if (index.data(users::LockedRole).toBool())
        row.badges.append({L10nX::tr("locked"), kRed});
    row.subline = index.data(users::EmailRole).toString();
    // Feeds the delegate's inert handling; makeDelegate hides the buttons of an inert row.
    row.actionable = index.data(users::HasIdRole).toBool();
    return row;
}

} // namespace

// The rows' look: the menu button at the end, none for an account without an id, which cannot be
// addressed.
RowDelegate *UsersPage::makeDelegate()
{
    RowLook look;
    look.height = kRowHeight;
    look.hoverInset = 1;
    look.divider = RowLook::Divider::BetweenRows;
    look.leadingStart = 14;
    look.leadingSize = 36;
    // The text starts past the avatar: 14 start plus 36 avatar plus 12 gap gives 62; the end
    // margin leaves room for the menu button.
    look.text = QMargins(14 + 36 + 12, 10, RowLook::buttonSize + 17, 10);
    look.nameWeight = QFont::Bold;
    look.inert = RowLook::Inert::Hidden;
    // The button's callback passes the row and the point to showMenuAt, the same path the keyboard
    // takes.
    look.buttons = {{Glyph::MoreVertical, RowLook::buttonSize + 8, 7, QString(),
                     [this](int row, const QPoint &at) { showMenuAt(row, at); }}};
    return new RowDelegate(std::move(look), accountRow, this);
}

UsersPage::UsersPage(Users *users, QWidget *parent) : QWidget(parent), m_users(users)
{
    setObjectName(QStringLiteral("usersPage"));
    // The Users object dies with the page; makePage creates a new one for each visit.
    m_users->setParent(this);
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
    // The returned dialog is not needed here; it opens on its own.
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
    // The red is adjusted once, here, to stay readable on the page background.
    m_status->setStyleSheet(
        QStringLiteral("color: %1;").arg(theme::cssColor(theme::readableOn(kRed, theme::current().pageBackground))));

    m_box = new Card(10, 0, this);
    m_box->setObjectName(QStringLiteral("usersBox"));
    auto *boxLayout = new QVBoxLayout(m_box);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    m_model = new Model(this);
    m_list = row_list::makeList(QStringLiteral("usersList"), m_model, makeDelegate(), this, m_box);
    boxLayout->addWidget(m_list);

    // The scaffold stacks the parts in this order: top row, ring, error, list card.
    m_scaffold = new PageScaffold(QString(), {top, m_progress, m_status, m_box}, this);
    connect(m_scaffold, &PageScaffold::closeRequested, this, &UsersPage::closeRequested);
    outer->addWidget(m_scaffold);

    // Every change of the accounts, the loading flag or the error comes back through refresh.
    connect(m_users, &Users::changed, this, &UsersPage::refresh);
    connect(m_users, &Users::snackRequested, this, &UsersPage::snackRequested);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] { retranslate(); });
    // retranslate needs every widget above and ends with refresh, so the page shows a consistent
    // state before the first load starts.
    retranslate();
    reload();
}

UsersPage::~UsersPage() = default;

QAbstractItemModel *UsersPage::model() const
{
    return m_model;
}

bool UsersPage::isLoading() const
{
    return m_users->isLoading();
}

QList<AdminUser> UsersPage::users() const
{
    return m_users->users();
}

void UsersPage::reload()
{
    // Fire and forget: the answer arrives as Users::changed.
    async::spawn(m_users->load());
}

// Loading with no error shows the count and the ring; a finished load with an error shows only the
// error; a finished load without one shows the count and the list. A reload after an error shows
// the count again while it runs.
void UsersPage::refresh()
{
    const QList<AdminUser> users = m_users->users();
    const bool loading = m_users->isLoading();
    const std::optional<QString> error = m_users->error();
    m_model->setRows(users);
    // A failed load says so in place of the list; a count beside it would read as "0 users".
    m_count->setVisible(!error || loading);
    m_count->setText(settings_rules::usersCount(users.size()));
    m_progress->setVisible(loading);
    m_status->setVisible(!loading && error);
    m_status->setText(error.value_or(QString()));
    m_box->setVisible(!loading && !error);
    // Three accounts make a 186-pixel list and a 188-pixel card, the 2 covering the card's 1-pixel
    // margins; no accounts leave a 2-pixel card.
    m_list->setFixedHeight(int(users.size()) * kRowHeight);
    m_box->setFixedHeight(int(users.size()) * kRowHeight + 2);
}

void UsersPage::retranslate()
{
    const bool rtl = strings::isRightToLeft(L10nX::language());
    // The whole page, list rows included, follows the language's direction.
    setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // The server's words stand at the start edge whatever their own direction.
    m_status->setAlignment(Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    m_scaffold->setTitle(L10nX::tr("users"));
    m_scaffold->closeButton()->setAccessibleName(L10nX::tr("page_close"));
    m_add->setText(QStringLiteral("+  ") + L10nX::tr("add_user"));
    m_add->setAccessibleName(L10nX::tr("add_user"));
    m_list->setAccessibleName(L10nX::tr("users"));
    // The ring made in the constructor is found again rather than kept in a member.
    static_cast<BusyRing *>(m_progress->findChild<BusyRing *>())->retranslate();
    // refresh sets the count text again in the new language.
    refresh();
}

void UsersPage::changeEvent(QEvent *event)
{
    // A palette change repaints the rows, whose colours come from the theme, and recolours the
    // ring.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        m_list->viewport()->update();
        if (auto *ring = m_progress->findChild<BusyRing *>())
            ring->setColor(theme::current().scheme.primary);
    }
    QWidget::changeEvent(event);
}

bool UsersPage::eventFilter(QObject *watched, QEvent *event)
{
    // Only a current row with an id opens a menu; other keys, and keys on rows without an id, pass
    // on unhandled.
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = m_list->currentIndex();
        if (current.isValid() && current.data(users::HasIdRole).toBool()
            && (row_list::opensMenu(key) || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // The menu appears at the centre of the current row, in screen coordinates, as if its
            // button had been pressed there.
            showMenuAt(current.row(), m_list->viewport()->mapToGlobal(m_list->visualRect(current).center()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QMenu *UsersPage::rowMenu(int row)
{
    // An out-of-range row gets no menu rather than failing in Model::user.
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    // A copy, taken now: a reload while the menu or a dialog is open must not move the action
    // to whichever account then stands at this position.
    const AdminUser user = m_model->user(row);
    if (user.id.isEmpty())
        return nullptr;
    QMenu *menu = row_list::makeMenu(this, QStringLiteral("usersRowMenu"), user.username);
    // Each entry's object name gets a prefix, giving names such as "usersAction_role".
    const auto add = [&](const QString &name, const QString &label, std::function<void()> run) {
        row_list::addEntry(menu, QStringLiteral("usersAction_") + name, label, std::move(run));
    };
    // The role toggles: an admin becomes a user, any other role becomes admin.
    const QString newRole = isAdmin(user) ? QStringLiteral("user") : QStringLiteral("admin");
    add(QStringLiteral("role"), L10nX::tr(isAdmin(user) ? "make_user" : "make_admin"),
        [this, user, newRole] { async::spawn(m_users->setRole(user.id, newRole)); });
    // Lock flips the locked flag as it stood when the menu was built.
    add(QStringLiteral("lock"), L10nX::tr(user.locked ? "unlock" : "lock"),
        [this, user] { async::spawn(m_users->setLock(user.id, !user.locked)); });
    add(QStringLiteral("reset"), L10nX::tr("reset_password"), [this, user] { openResetDialog(user); });
    // confirmDelete asks nothing itself; it passes the account straight to Users::remove.
    add(QStringLiteral("delete"), L10nX::tr("delete"), [this, user] { confirmDelete(user); });
    return menu;
}

void UsersPage::showMenuAt(int row, const QPoint &globalPos)
{
    // popup returns at once; the chosen entry runs later with the copy taken in rowMenu.
    if (QMenu *menu = rowMenu(row))
        menu->popup(globalPos);
}

QDialog *UsersPage::openAddDialog()
{
    QVBoxLayout *v = nullptr;
    QDialog *dialog = page_dialog::make(this, QStringLiteral("usersAddDialog"), L10nX::tr("add_user"), &v);
    // The dialog frees itself when it closes, so the page keeps no pointer to it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QLineEdit *name = page_dialog::field(dialog, v, QStringLiteral("usersAddName"), L10nX::tr("username"));
    QLineEdit *email = page_dialog::field(dialog, v, QStringLiteral("usersAddEmail"), L10nX::tr("email"));
    QLineEdit *password = page_dialog::field(dialog, v, QStringLiteral("usersAddPassword"),
                                             L10nX::tr("password_min8_field"), true);
    auto *roleRow = new QHBoxLayout;
    auto *roleLabel = new QLabel(L10nX::tr("role") + QLatin1Char(':'), dialog);
    auto *role = new QComboBox(dialog);
    role->setObjectName(QStringLiteral("usersAddRole"));
    role->setAccessibleName(L10nX::tr("role"));
    // Each item carries the untranslated role as its data, and create receives that rather than
    // the shown label.
    role->addItem(L10nX::tr("user"), QStringLiteral("user"));
    role->addItem(L10nX::tr("admin"), QStringLiteral("admin"));
    roleLabel->setBuddy(role);
    roleRow->addWidget(roleLabel);
    roleRow->addWidget(role);
    roleRow->addStretch(1);
    v->addLayout(roleRow);
    page_dialog::buttons(dialog, v, QStringLiteral("usersAdd"), L10nX::tr("create"));
    // The fields are read only on acceptance; a cancelled dialog sends nothing.
    connect(dialog, &QDialog::accepted, this, [this, name, email, password, role] {
        async::spawn(m_users->create(name->text(), email->text(), password->text(), role->currentData().toString()));
    });
    // open() returns at once, so the caller, tests included, can fill and accept the returned
    // dialog.
    dialog->open();
    return dialog;
}

QDialog *UsersPage::openResetDialog(const AdminUser &user)
{
    if (user.id.isEmpty())
        return nullptr;
    QVBoxLayout *v = nullptr;
    QDialog *dialog = page_dialog::make(this, QStringLiteral("usersResetDialog"),
                                        L10nX::tr("reset_password_for") + QLatin1Char(' ') + user.username, &v);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QLineEdit *password = page_dialog::field(dialog, v, QStringLiteral("usersResetPassword"),
                                             L10nX::tr("new_password_min8"), true);
    page_dialog::buttons(dialog, v, QStringLiteral("usersReset"), L10nX::tr("reset"));
    // Only the id is captured, so the handler does not depend on the account passed in by
    // reference.
    const QString id = user.id;
    connect(dialog, &QDialog::accepted, this,
            [this, id, password] { async::spawn(m_users->resetPassword(id, password->text())); });
    dialog->open();
    password->setFocus();
    return dialog;
}

void UsersPage::confirmDelete(const AdminUser &user)
{
    // An account without an id is ignored.
    if (!user.id.isEmpty())
        async::spawn(m_users->remove(user));
}

#include "moc_users_page.cpp"
