/*
 * Builds the settings page as six cards in a PageScaffold: account, appearance, sovereignty, MCP
 * servers, connection and server status. The build functions create each card's widgets once.
 * refresh then copies the state of the auth store, account settings, server status and the theme
 * and locale controllers into those widgets, and it runs on each of their changed signals. The
 * buttons only start asynchronous operations (async::spawn) or set a controller's value, and
 * results come back through those signals. Selector and Segment make a segmented control whose
 * mark follows the stored value, not the click. retranslate sets every word and icon, then calls
 * refresh; the constructor runs it last, once every card exists.
 */
#include "ui/pages/settings_page.h"

#include "chat/account_settings.h"
#include "chat/server_status.h"
#include "chat/settings_rules.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/state/locale.h"
#include "core/state/theme_mode.h"
#include "ui/kit/field_label.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/settings_card.h"
#include "ui/kit/start_align.h"
#include "ui/kit/theme.h"
#include "ui/pages/settings_sections.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>

namespace {

// Fixed colours for the accent, failure, health and warning marks; each is passed through onPage
// before it is painted.
const QColor kAccent(0xFF2563EB);
const QColor kRed(0xFFD32F2F);
const QColor kGreen(0xFF2E7D32);
const QColor kAmber(0xFFB26A00);

// These colours are chosen for the light page; on the dark one they take a lighter shade of their
// hue that reads there (4.5:1 for words, 3:1 for icons and marks).
QColor onPage(const QColor &color, double ratio = theme::kTextContrast)
{
    return theme::readableOn(color, theme::current().pageBackground, ratio);
}

// One segment of a selector strip: an optional icon above its word; marked when it holds the
// store's value.
class Segment : public QAbstractButton {
public:
    // Checkable but not auto-exclusive: which segment is checked is decided only by
    // Selector::mark.
    Segment(std::optional<Glyph> glyph, QWidget *parent) : QAbstractButton(parent), m_glyph(glyph)
    {
        setCheckable(true);
        setAutoExclusive(false);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Width hint 80; height is the font height plus 20, plus 22 more when there is an icon. A
    // 17-pixel font gives 37 without an icon and 59 with one.
    QSize sizeHint() const override
    {
        const int word = fontMetrics().height();
        return {80, !m_glyph ? word + 20 : word + 20 + 22};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ThemeData &t = theme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The box is inset 3 pixels; the focus ring is drawn 1 pixel outside it, inside the
        // widget.
        const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
        const bool marked = isChecked();
        // One ring at a time: the focus ring takes the place of the mark's outline.
        if (marked) {
            // A marked and focused segment keeps its page-coloured fill but draws no outline.
            p.setPen(hasFocus() ? QPen(Qt::NoPen) : QPen(onPage(kAccent, theme::kLargeContrast), 1.4));
            p.setBrush(t.pageBackground);
            p.drawRoundedRect(box, 7, 7);
        }
        if (hasFocus()) {
            p.setPen(QPen(t.scheme.primary, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 8, 8);
        }
        const QColor iconColor = marked ? onPage(kAccent, theme::kLargeContrast) : t.bx.muted;
        QRectF wordBox = box;
        if (m_glyph) {
            // An 18 × 18 icon is centred horizontally 7 pixels below the box's top; the word then
            // starts 2 pixels below the icon.
            const QRectF icon(box.center().x() - 9, box.top() + 7, 18, 18);
            glyphs::paint(p, *m_glyph, icon, iconColor);
            wordBox.setTop(icon.bottom() + 2);
        }
        QFont f = font();
        if (marked)
            f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(marked ? t.text : t.bx.muted);
        p.drawText(wordBox, int(Qt::AlignCenter), text());
    }

private:
    std::optional<Glyph> m_glyph;
};

// Plain text, so names, addresses and server words are shown as typed rather than read as markup.
QLabel *plainLabel(QWidget *parent, const QString &name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A message line under a row: muted, 12.5 points, a small gap above.
QLabel *messageLine(QWidget *parent, const QString &name)
{
    QLabel *label = plainLabel(parent, name);
    QFont f = label->font();
    // The point size set is 12.5 * 0.75 = 9.375.
    f.setPointSizeF(12.5 * 0.75);
    label->setFont(f);
    label->setContentsMargins(0, 2, 0, 0);
    theme::setTone(label, TextTone::Muted);
    // Hidden until refresh has a message to show.
    label->hide();
    return label;
}

// The field and the button are moved into the new row; the field takes all spare width.
QWidget *fieldRow(QWidget *parent, QLineEdit *field, QPushButton *button)
{
    auto *row = new QWidget(parent);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    field->setParent(row);
    button->setParent(row);
    h->addWidget(field, 1);
    h->addWidget(button);
    return row;
}

// Takes the font by value and returns the changed copy.
QFont weighted(QFont f, QFont::Weight weight)
{
    f.setWeight(weight);
    return f;
}

} // namespace

// A rounded strip of equal segments; the one holding the store's value is marked, and choosing
// a segment hands its value on.
class SettingsPage::Selector : public QWidget {
public:
    Selector(const QString &name, QWidget *parent) : QWidget(parent)
    {
        setObjectName(name);
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(3, 3, 3, 3);
        h->setSpacing(2);
    }

    // Segments are laid out in the order they are added; each one's object name is the selector's
    // name, '_' and its value.
    void addSegment(const QString &value, std::optional<Glyph> glyph, std::function<void()> choose)
    {
        auto *segment = new Segment(glyph, this);
        segment->setObjectName(objectName() + QLatin1Char('_') + value);
        // A click has already toggled the segment. mark(m_marked) puts every check back to the
        // stored value before choose runs. Example: "light" marked, "dark" clicked: dark is
        // unchecked again, choose sets the dark mode, and the store's changed signal leads refresh
        // to call mark("dark"). With no controller to store it, "light" stays marked.
        connect(segment, &QAbstractButton::clicked, this, [this, choose = std::move(choose)] {
            // The mark follows the store, not the click.
            mark(m_marked);
            choose();
        });
        layout()->addWidget(segment);
        m_segments.append({value, segment});
    }
    void setWord(const QString &value, const QString &word)
    {
        // Every segment with that value gets the word as both text and accessible name.
        for (const auto &[v, s] : std::as_const(m_segments))
            if (v == value) {
                s->setText(word);
                s->setAccessibleName(word);
            }
    }
    void mark(const QString &value)
    {
        // A value that no segment holds leaves every segment unchecked; before the first mark,
        // m_marked is empty and so is every check.
        m_marked = value;
        for (const auto &[v, s] : std::as_const(m_segments))
            s->setChecked(v == value);
    }
    QString marked() const { return m_marked; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Only the rounded background is painted here; the segments paint over it.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::current().bx.hover);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    QList<std::pair<QString, Segment *>> m_segments;
    QString m_marked;
};

SettingsPage::SettingsPage(Services services, QWidget *parent)
    : QWidget(parent), m_services(services), m_auth(services.auth), m_account(services.account),
      m_status(services.status)
{
    setObjectName(QStringLiteral("settingsPage"));
    // The account settings and server status objects are reparented to the page, so they are
    // deleted with it; the auth store is not.
    m_account->setParent(this);
    m_status->setParent(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // The cards are built before the scaffold, which takes them in this order, and before
    // retranslate, which touches every one.
    buildAccountCard();
    buildAppearanceCard();
    buildSectionCards();
    buildConnectionCard();
    buildStatusCard();

    m_scaffold = new PageScaffold(QString(),
                                  {m_accountCard, m_appearanceCard, m_sovereigntyCard, m_mcpCard, m_connectionCard,
                                   m_statusCard},
                                  this);
    connect(m_scaffold, &PageScaffold::closeRequested, this, &SettingsPage::closeRequested);
    outer->addWidget(m_scaffold);

    // The auth store, theme and locale controllers may be null and are checked everywhere; the
    // account settings and server status objects are used without a check.
    if (m_auth)
        connect(m_auth, &AuthStore::changed, this, &SettingsPage::refresh);
    connect(m_account, &AccountSettings::changed, this, &SettingsPage::refresh);
    // A refused change keeps what was typed, so it can be corrected.
    connect(m_account, &AccountSettings::passwordUpdated, this, [this] {
        // A successful password change empties both password fields.
        m_currentPassword->clear();
        m_newPassword->clear();
    });
    connect(m_status, &ServerStatus::healthChanged, this, &SettingsPage::refresh);
    if (m_services.theme)
        connect(m_services.theme, &ThemeController::changed, this, &SettingsPage::refresh);
    if (m_services.locale)
        connect(m_services.locale, &LocaleController::changed, this, &SettingsPage::refresh);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] { retranslate(); });

    // Set before retranslate, because its refresh shows the version line; an empty line shows as
    // "…".
    m_appVersion = settings_rules::versionLine(services.appVersion, services.appBuild);
    retranslate();
    // Asked for every role; only an administrator sees the answer.
    reloadHealth();
}

// The account: who is signed in, the e-mail address and the password.
void SettingsPage::buildAccountCard()
{
    m_signedInLabel = new FieldLabel(QString(), nullptr, this);
    m_accountLine = plainLabel(this, QStringLiteral("accountLine"));
    m_accountLine->setFont(weighted(m_accountLine->font(), QFont::Bold));
    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("emailField"));
    // The e-mail field is filled from the auth store only here; refresh never rewrites it, so
    // typed text survives every refresh.
    m_email->setText(m_auth ? m_auth->email() : QString());
    // Addresses stay left to right on an Arabic page.
    m_email->setLayoutDirection(Qt::LeftToRight);
    m_emailSave = new QPushButton(this);
    m_emailSave->setObjectName(QStringLiteral("emailSave"));
    theme::setVariant(m_emailSave, ButtonVariant::Filled);
    m_emailLabel = new FieldLabel(QString(), m_email, this);
    m_emailMsg = messageLine(this, QStringLiteral("emailMessage"));
    m_currentPassword = new QLineEdit(this);
    m_currentPassword->setObjectName(QStringLiteral("currentPasswordField"));
    m_currentPassword->setEchoMode(QLineEdit::Password);
    m_newPassword = new QLineEdit(this);
    m_newPassword->setObjectName(QStringLiteral("newPasswordField"));
    m_newPassword->setEchoMode(QLineEdit::Password);
    m_passwordSave = new QPushButton(this);
    m_passwordSave->setObjectName(QStringLiteral("passwordSave"));
    theme::setVariant(m_passwordSave, ButtonVariant::Filled);
    m_passwordLabel = new FieldLabel(QString(), m_currentPassword, this);
    m_passwordMsg = messageLine(this, QStringLiteral("passwordMessage"));
    // Only the new password shares a row with its button; the current password field stands alone
    // above it.
    auto *emailRow = fieldRow(this, m_email, m_emailSave);
    auto *passwordRow = fieldRow(this, m_newPassword, m_passwordSave);
    auto *gap = new QWidget(this);
    gap->setFixedHeight(6);
    auto *gap2 = new QWidget(this);
    gap2->setFixedHeight(6);
    // The gap widgets are 6-pixel spacers between the card's groups.
    m_accountCard = new SettingsCard(QString(), nullptr,
                                     {m_signedInLabel, m_accountLine, gap, m_emailLabel, emailRow, m_emailMsg, gap2,
                                      m_passwordLabel, m_currentPassword, passwordRow, m_passwordMsg},
                                     this);
    m_accountCard->setObjectName(QStringLiteral("accountCard"));
    connect(m_emailSave, &QPushButton::clicked, this, &SettingsPage::saveEmail);
    connect(m_passwordSave, &QPushButton::clicked, this, &SettingsPage::savePassword);
}

// The theme and the language.
void SettingsPage::buildAppearanceCard()
{
    m_themeSelector = new Selector(QStringLiteral("themeSelector"), this);
    // Makes one callback per mode; with no theme controller a click changes nothing.
    const auto themeChoice = [this](ThemeMode mode) {
        return [this, mode] {
            if (m_services.theme)
                m_services.theme->setMode(mode);
        };
    };
    m_themeSelector->addSegment(QStringLiteral("system"), Glyph::ThemeAuto, themeChoice(ThemeMode::system));
    m_themeSelector->addSegment(QStringLiteral("light"), Glyph::Sun, themeChoice(ThemeMode::light));
    m_themeSelector->addSegment(QStringLiteral("dark"), Glyph::Moon, themeChoice(ThemeMode::dark));
    m_languageSelector = new Selector(QStringLiteral("languageSelector"), this);
    // The words for these codes are set in retranslate.
    for (const QString &code : {QStringLiteral("en"), QStringLiteral("ar")})
        m_languageSelector->addSegment(code, std::nullopt, [this, code] {
            if (m_services.locale)
                m_services.locale->setCode(code);
        });
    m_themeLabel = new FieldLabel(QString(), m_themeSelector, this);
    m_languageLabel = new FieldLabel(QString(), m_languageSelector, this);
    auto *gap3 = new QWidget(this);
    gap3->setFixedHeight(6);
    m_appearanceCard = new SettingsCard(QString(), nullptr,
                                        {m_themeLabel, m_themeSelector, gap3, m_languageLabel, m_languageSelector},
                                        this);
    m_appearanceCard->setObjectName(QStringLiteral("appearanceCard"));
}

// Sovereignty and the MCP servers, each a section of its own in a card.
void SettingsPage::buildSectionCards()
{
    // Each section gets its services here and is retranslated by this page's retranslate.
    m_sovereignty = new SovereigntySection(m_services.sovereignty, this);
    m_sovereigntyCard = new SettingsCard(QString(), nullptr, {m_sovereignty}, this);
    m_sovereigntyCard->setObjectName(QStringLiteral("sovereigntyCard"));
    m_mcp = new McpSection(m_services.mcp, m_services.prompts, this);
    m_mcpCard = new SettingsCard(QString(), nullptr, {m_mcp}, this);
    m_mcpCard->setObjectName(QStringLiteral("mcpCard"));
}

// The app's version, the server it talks to and signing out.
void SettingsPage::buildConnectionCard()
{
    m_version = plainLabel(this, QStringLiteral("appVersion"));
    m_version->setFont(weighted(m_version->font(), QFont::DemiBold));
    m_desktopLabel = new FieldLabel(QString(), nullptr, this);
    m_backend = plainLabel(this, QStringLiteral("backendAddress"));
    m_backend->setFont(theme::current().codeFont(13));
    m_backend->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_backend->setLayoutDirection(Qt::LeftToRight);
    m_serverLabel = new FieldLabel(QString(), nullptr, this);
    m_signOutHint = plainLabel(this, QStringLiteral("signOutHint"));
    theme::setTone(m_signOutHint, TextTone::Muted);
    m_signOut = new QPushButton(this);
    m_signOut->setObjectName(QStringLiteral("signOut"));
    theme::setVariant(m_signOut, ButtonVariant::Outlined);
    auto *signOutRow = new QWidget(this);
    auto *signOutLayout = new QHBoxLayout(signOutRow);
    signOutLayout->setContentsMargins(0, 4, 0, 0);
    m_signOut->setParent(signOutRow);
    signOutLayout->addWidget(m_signOut);
    signOutLayout->addStretch(1);
    auto *gap4 = new QWidget(this);
    gap4->setFixedHeight(6);
    m_connectionCard =
        new SettingsCard(QString(), nullptr,
                         {m_desktopLabel, m_version, gap4, m_serverLabel, m_backend, m_signOutHint, signOutRow}, this);
    m_connectionCard->setObjectName(QStringLiteral("connectionCard"));
    // The logout is started and not awaited; anything after it comes through the auth store's
    // signals.
    connect(m_signOut, &QPushButton::clicked, this, [this] {
        if (m_auth)
            async::spawn(m_auth->logout());
    });
}

// The server's health, which only an administrator is shown.
void SettingsPage::buildStatusCard()
{
    // Made without a parent and handed to the status card's constructor.
    m_healthRefresh = new QToolButton;
    m_healthRefresh->setObjectName(QStringLiteral("healthRefresh"));
    m_healthRefresh->setIconSize(QSize(16, 16));
    m_healthRefresh->setAutoRaise(true);
    m_healthRefresh->setFixedSize(30, 30);
    m_healthRefresh->setCursor(Qt::PointingHandCursor);
    m_healthRefresh->setFocusPolicy(Qt::StrongFocus);
    connect(m_healthRefresh, &QToolButton::clicked, this, &SettingsPage::reloadHealth);
    auto *healthRow = new QWidget(this);
    auto *healthLayout = new QHBoxLayout(healthRow);
    healthLayout->setContentsMargins(0, 0, 0, 0);
    healthLayout->setSpacing(8);
    m_healthIcon = new StatusIcon(healthRow);
    m_healthIcon->setObjectName(QStringLiteral("healthIcon"));
    m_healthLine = plainLabel(healthRow, QStringLiteral("healthLine"));
    healthLayout->addWidget(m_healthIcon);
    healthLayout->addWidget(m_healthLine, 1);
    m_statusCard = new SettingsCard(QString(), m_healthRefresh, {healthRow}, this);
    m_statusCard->setObjectName(QStringLiteral("serverStatusCard"));
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::saveEmail()
{
    // The text is sent as typed; progress and messages come back through the account's changed
    // signal.
    async::spawn(m_account->saveEmail(m_email->text()));
}

void SettingsPage::savePassword()
{
    // The new password goes first, then the current one.
    async::spawn(m_account->savePassword(m_newPassword->text(), m_currentPassword->text()));
}

void SettingsPage::reloadHealth()
{
    async::spawn(m_status->checkHealth());
}

void SettingsPage::refresh()
{
    // With no auth store the role is empty, so the status card stays hidden.
    const QString role = m_auth ? m_auth->role() : QString();
    m_accountLine->setText(settings_rules::accountLine(m_auth ? m_auth->username() : QString(), role));
    m_accountLine->setAccessibleName(m_accountLine->text());

    const QString ellipsis = QStringLiteral("…");
    const bool savingEmail = m_account->savingEmail();
    const std::optional<QString> emailMessage = m_account->emailMessage();
    // While a save runs, its button is disabled and shows "…", so a second save of the same kind
    // cannot start.
    m_emailSave->setEnabled(!savingEmail);
    m_emailSave->setText(savingEmail ? ellipsis : L10nX::tr("save"));
    // The message line is shown only while the account settings hold a message.
    m_emailMsg->setVisible(emailMessage.has_value());
    m_emailMsg->setText(emailMessage.value_or(QString()));
    const bool savingPassword = m_account->savingPassword();
    const std::optional<QString> passwordMessage = m_account->passwordMessage();
    m_passwordSave->setEnabled(!savingPassword);
    m_passwordSave->setText(savingPassword ? ellipsis : L10nX::tr("update"));
    m_passwordMsg->setVisible(passwordMessage.has_value());
    m_passwordMsg->setText(passwordMessage.value_or(QString()));

    if (m_services.theme)
        m_themeSelector->mark(QString(enum_names::name(m_services.theme->mode())));
    if (m_services.locale)
        m_languageSelector->mark(m_services.locale->code());

    m_version->setText(m_appVersion.isEmpty() ? ellipsis : m_appVersion);
    m_backend->setText(m_auth ? m_auth->backend() : QString());

    // Only the role "admin" shows the status card.
    m_statusCard->setVisible(role == QLatin1String("admin"));
    m_healthRefresh->setEnabled(!m_status->checkingHealth());
    const settings_rules::Health health = settings_rules::health(m_status->checkingHealth(), m_status->health());
    using Kind = settings_rules::Health::Kind;
    // The icon is shown only for healthy and unhealthy; in every other state it is set to the
    // warning kind but stays hidden.
    m_healthIcon->setVisible(health.kind == Kind::healthy || health.kind == Kind::unhealthy);
    if (health.kind == Kind::healthy)
        m_healthIcon->setKind(StatusIcon::Kind::check, onPage(kGreen, theme::kLargeContrast));
    else
        m_healthIcon->setKind(StatusIcon::Kind::warning, onPage(kAmber, theme::kLargeContrast));
    // Each case sets text, style sheet and font together, so a colour or weight from an earlier
    // state never carries over: checking plain, unreachable in red, healthy in the default colour
    // and demi-bold, unhealthy in amber and demi-bold.
    switch (health.kind) {
    case Kind::checking:
        m_healthLine->setText(L10nX::tr("checking"));
        m_healthLine->setStyleSheet(QString());
        m_healthLine->setFont(font());
        break;
    case Kind::unreachable:
        m_healthLine->setText(L10nX::tr("unreachable"));
        m_healthLine->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(onPage(kRed))));
        m_healthLine->setFont(font());
        break;
    case Kind::healthy:
    case Kind::unhealthy:
        m_healthLine->setText(health.line);
        m_healthLine->setStyleSheet(health.kind == Kind::healthy
                                        ? QString()
                                        : QStringLiteral("color: %1;").arg(theme::cssColor(onPage(kAmber))));
        m_healthLine->setFont(weighted(font(), QFont::DemiBold));
        break;
    }
    m_healthLine->setAccessibleName(m_healthLine->text());
}

void SettingsPage::retranslate()
{
    const bool rtl = strings::isRightToLeft(L10nX::language());
    // The direction is set first, because the label alignment and the icons below depend on it.
    setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // Every row's words stand at the start edge of the page's direction, also where they hold Latin
    // text (an address, a version, the server's words).
    start_align::alignLabels(this);
    m_scaffold->setTitle(L10nX::tr("settings"));
    m_scaffold->closeButton()->setAccessibleName(L10nX::tr("page_close"));

    m_accountCard->setTitle(L10nX::tr("account"));
    m_signedInLabel->setLabelText(L10nX::tr("signed_in_as"));
    m_emailLabel->setLabelText(L10nX::tr("email"));
    m_email->setAccessibleName(L10nX::tr("email"));
    m_emailSave->setAccessibleName(L10nX::tr("save"));
    m_passwordLabel->setLabelText(L10nX::tr("change_password"));
    m_currentPassword->setPlaceholderText(L10nX::tr("current_password"));
    m_currentPassword->setAccessibleName(L10nX::tr("current_password"));
    m_newPassword->setPlaceholderText(L10nX::tr("new_password_hint"));
    m_newPassword->setAccessibleName(L10nX::tr("new_password_hint"));
    m_passwordSave->setAccessibleName(L10nX::tr("update"));

    m_appearanceCard->setTitle(L10nX::tr("appearance"));
    m_themeLabel->setLabelText(L10nX::tr("theme"));
    m_themeSelector->setAccessibleName(L10nX::tr("theme"));
    m_themeSelector->setWord(QStringLiteral("system"), L10nX::tr("system"));
    m_themeSelector->setWord(QStringLiteral("light"), L10nX::tr("light"));
    m_themeSelector->setWord(QStringLiteral("dark"), L10nX::tr("dark"));
    m_languageLabel->setLabelText(L10nX::tr("language"));
    m_languageSelector->setAccessibleName(L10nX::tr("language"));
    m_languageSelector->setWord(QStringLiteral("en"), L10nX::tr("english"));
    m_languageSelector->setWord(QStringLiteral("ar"), L10nX::tr("arabic"));

    m_sovereigntyCard->setTitle(L10nX::tr("sovereignty"));
    m_sovereignty->retranslate();
    m_mcpCard->setTitle(L10nX::tr("mcp_servers"));
    m_mcp->retranslate();

    m_connectionCard->setTitle(L10nX::tr("connection"));
    m_desktopLabel->setLabelText(L10nX::tr("brindlet_desktop"));
    m_serverLabel->setLabelText(L10nX::tr("brindlet_server"));
    m_signOutHint->setText(L10nX::tr("sign_out_hint"));
    m_signOut->setText(L10nX::tr("logout"));
    m_signOut->setAccessibleName(L10nX::tr("logout"));

    m_statusCard->setTitle(L10nX::tr("server_status"));
    m_healthRefresh->setToolTip(L10nX::tr("refresh"));
    m_healthRefresh->setAccessibleName(L10nX::tr("refresh"));
    // Icons before refresh; refresh runs last so every state-dependent word is in the new
    // language.
    applyIcons();
    refresh();
}

void SettingsPage::applyIcons()
{
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // The log-out icon gets the page's direction; the refresh icon does not.
    m_signOut->setIcon(glyphs::icon(Glyph::LogOut, theme::accentText(theme::current()), 16, rtl));
    m_healthRefresh->setIcon(glyphs::icon(Glyph::Refresh, theme::bx().muted, 16));
}

void SettingsPage::changeEvent(QEvent *event)
{
    // The MCP rows hold icons drawn in the theme's colours.
    if (event->type() == QEvent::ApplicationPaletteChange) {
        m_mcp->retranslate();
        applyIcons();
    }
    QWidget::changeEvent(event);
}

#include "moc_settings_page.cpp"
