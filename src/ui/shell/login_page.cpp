/*
 * Builds the sign-in page: a title bar over a scroll area whose canvas centres a fixed-width card
 * with a header, an expiry notice, server, username, password and domain fields, an error box and
 * a sign-in button that carries a busy ring. The page holds no sign-in logic; it forwards edits,
 * domain choices and submissions to its SignIn form object and redraws from it. refresh reads the
 * form's expiry, domain, error and busy state each time the form reports a status change,
 * showDomains rebuilds the drop-down when the domain list arrives, retranslate handles language
 * changes and applyLook handles palette changes.
 */
#include "ui/shell/login_page.h"

#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/card.h"
#include "ui/kit/field_label.h"
#include "ui/kit/scroll_focus.h"
#include "ui/kit/theme.h"
#include "ui/shell/brand.h"
#include "ui/shell/window_chrome.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Sets a widget's own style sheet only when it changes: setting one alters the palette, which
// comes back as a palette change.
void restyle(QWidget *w, const QString &sheet)
{
    if (w->styleSheet() != sheet)
        w->setStyleSheet(sheet);
}

// A domain's entry in the drop-down: its name, else its id. The REST client writes an absent
// value as the text "null", which is no name to show.
QString itemText(const LoginPage::Domain &d)
{
    // Example: a domain named "null" with id "corp" shows "corp"; with both absent the entry is
    // empty.
    const auto given = [](const QString &text) { return !text.isEmpty() && text != QLatin1String("null"); };
    if (given(d.name))
        return d.name;
    if (given(d.id))
        return d.id;
    return QString();
}

} // namespace

// The form is made first and parented to the page, since every slot below goes through it.
LoginPage::LoginPage(AuthStore *auth, QWidget *parent) : QWidget(parent), m_form(new SignIn(auth, this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new WindowTitleBar(nullptr, nullptr, this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Neither the viewport nor the canvas fills its background, so the window's page background
    // shows through.
    scroll->viewport()->setAutoFillBackground(false);
    scroll_focus::follow(scroll);
    auto *canvas = new QWidget;
    canvas->setAutoFillBackground(false);
    auto *canvasColumn = new QVBoxLayout(canvas);
    canvasColumn->setContentsMargins(24, 24, 24, 24);
    // Stretches above, below and on both sides centre the card; a window too small for the card
    // and its margins scrolls instead.
    canvasColumn->addStretch(1);
    auto *canvasRow = new QHBoxLayout;
    canvasRow->addStretch(1);
    m_card = new Card(cardRadius, 0, canvas);
    m_card->setObjectName(QStringLiteral("loginCard"));
    m_card->setFixedWidth(cardWidth);
    canvasRow->addWidget(m_card);
    canvasRow->addStretch(1);
    canvasColumn->addLayout(canvasRow);
    canvasColumn->addStretch(1);
    scroll->setWidget(canvas);
    outer->addWidget(scroll, 1);

    // One row per item, 14 pixels apart; a hidden row (the notice, the domain, the error) takes
    // its gap with it.
    auto *form = new QVBoxLayout(m_card);
    form->setContentsMargins(28, 30, 28, 28);
    form->setSpacing(14);

    auto *header = new QWidget(m_card);
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 8);
    headerColumn->setSpacing(10);
    auto *mark = new BrandWordmark(40, header); // 46 pixels high
    headerColumn->addWidget(mark, 0, Qt::AlignHCenter);
    m_tagline = new QLabel(header);
    m_tagline->setObjectName(QStringLiteral("tagline"));
    m_tagline->setAlignment(Qt::AlignCenter);
    m_tagline->setWordWrap(true);
    theme::setTone(m_tagline, TextTone::Muted);
    headerColumn->addWidget(m_tagline);
    form->addWidget(header);

    m_notice = new QLabel(m_card);
    m_notice->setObjectName(QStringLiteral("sessionExpiredNotice"));
    m_notice->setWordWrap(true);
    form->addWidget(m_notice);

    // A field under its label; the label keeps the gap between them.
    auto addField = [&](FieldLabel *&label, const QString &labelName, QWidget *field) {
        auto *group = new QWidget(m_card);
        auto *column = new QVBoxLayout(group);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The label starts empty; retranslate gives it its text.
        label = new FieldLabel(QString(), field, group);
        label->setObjectName(labelName);
        column->addWidget(label);
        // The field is made without a parent and moved into its group here.
        field->setParent(group);
        column->addWidget(field);
        form->addWidget(group);
        return group;
    };

    m_server = new QLineEdit;
    m_server->setObjectName(QStringLiteral("serverField"));
    // The default server shows only while the field is empty.
    m_server->setPlaceholderText(AuthStore::defaultBackend());
    addField(m_serverLabel, QStringLiteral("serverLabel"), m_server);
    m_username = new QLineEdit;
    m_username->setObjectName(QStringLiteral("usernameField"));
    addField(m_usernameLabel, QStringLiteral("usernameLabel"), m_username);
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    addField(m_passwordLabel, QStringLiteral("passwordLabel"), m_password);
    m_domainBox = new QComboBox;
    m_domainBox->setObjectName(QStringLiteral("domainBox"));
    // Only the domain group is kept, because refresh hides it as a whole while the form lists no
    // domains.
    m_domainGroup = addField(m_domainLabel, QStringLiteral("domainLabel"), m_domainBox);

    m_error = new QLabel(m_card);
    m_error->setObjectName(QStringLiteral("errorBox"));
    m_error->setWordWrap(true);
    // The error can be selected with the mouse, so its text can be copied.
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addWidget(m_error);

    m_signIn = new QPushButton(m_card);
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    m_signIn->setCursor(Qt::PointingHandCursor);
    theme::setVariant(m_signIn, ButtonVariant::Filled);
    // A layout inside the button centres the ring over it.
    auto *ringRow = new QHBoxLayout(m_signIn);
    ringRow->setContentsMargins(0, 0, 0, 0);
    m_ring = new BusyRing(m_signIn);
    ringRow->addWidget(m_ring, 0, Qt::AlignCenter);
    form->addWidget(m_signIn);

    connect(m_username, &QLineEdit::returnPressed, this, &LoginPage::submit);
    connect(m_password, &QLineEdit::returnPressed, this, &LoginPage::submit);
    connect(m_signIn, &QPushButton::clicked, this, &LoginPage::submit);
    // Return in the server field reloads the domain list, while Return in the username or password
    // submits.
    connect(m_server, &QLineEdit::returnPressed, this, &LoginPage::loadDomains);
    // Leaving the field also finishes the edit.
    connect(m_server, &QLineEdit::editingFinished, m_form, &SignIn::finishServerEdit);
    connect(m_server, &QLineEdit::textChanged, m_form, &SignIn::setServer);
    // activated fires only for the user's choices, so the programmatic rebuild in showDomains does
    // not reach the form.
    connect(m_domainBox, &QComboBox::activated, this, &LoginPage::chooseDomain);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &LoginPage::retranslate);
    connect(m_form, &SignIn::statusChanged, this, &LoginPage::refresh);
    connect(m_form, &SignIn::domainsChanged, this, &LoginPage::showDomains);

    // The form read the store once: the address of the last sign-in.
    m_server->setText(m_form->server());

    retranslate();
    applyLook();
    refresh();
    // Taken while the button still shows its text, so it keeps this height once the text is
    // cleared for the busy ring.
    m_signIn->setMinimumHeight(m_signIn->sizeHint().height());
    // Domains of the stored server are fetched as soon as the page exists.
    loadDomains();
}

LoginPage::~LoginPage() = default;

void LoginPage::submit()
{
    m_form->submit(m_username->text(), m_password->text());
}

void LoginPage::loadDomains()
{
    m_form->loadDomains();
}

void LoginPage::showDomains()
{
    const QList<Domain> domains = m_form->domains();
    // The blocker keeps clear, addItem and setCurrentIndex from emitting the box's signals during
    // the rebuild.
    const QSignalBlocker block(m_domainBox);
    m_domainBox->clear();
    // The first entry, with an empty id, signs in with a local account.
    m_domainBox->addItem(L10nX::tr(QStringLiteral("local_account")), QString());
    for (const Domain &d : domains)
        m_domainBox->addItem(itemText(d), d.id);
    // Example: findData gives -1 when the form's domain is not in the list, and qMax turns that
    // into 0, the local account; a domain at index 2 selects index 2.
    m_domainBox->setCurrentIndex(qMax(0, m_domainBox->findData(m_form->domain())));
    refresh();
}

void LoginPage::chooseDomain(int index)
{
    // A negative index counts as the local account's empty id.
    m_form->chooseDomain(index < 0 ? QString() : m_domainBox->itemData(index).toString());
}

void LoginPage::changeEvent(QEvent *event)
{
    // Both kinds of palette change reapply the look, since its sign-in button colour comes from
    // the current theme.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyLook();
    QWidget::changeEvent(event);
}

void LoginPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show moves the focus; later shows keep wherever the user left it.
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        m_username->setFocus(Qt::OtherFocusReason);
    }
}

void LoginPage::retranslate()
{
    m_tagline->setText(L10nX::tr(QStringLiteral("login_tagline")));
    m_notice->setText(L10nX::tr(QStringLiteral("session_expired")));
    m_card->setAccessibleName(L10nX::tr(QStringLiteral("login")));
    m_ring->retranslate();
    m_serverLabel->setLabelText(L10nX::tr(QStringLiteral("brindlet_server")));
    m_usernameLabel->setLabelText(L10nX::tr(QStringLiteral("username")));
    m_passwordLabel->setLabelText(L10nX::tr(QStringLiteral("password")));
    m_domainLabel->setLabelText(L10nX::tr(QStringLiteral("sign_in_with")));
    // Entry 0 is the local account row from showDomains, renamed in place so the list needs no
    // rebuild.
    if (m_domainBox->count() > 0)
        m_domainBox->setItemText(0, L10nX::tr(QStringLiteral("local_account")));
    // The button keeps its name while the ring stands in for its text.
    m_signIn->setAccessibleName(L10nX::tr(QStringLiteral("login")));
    refresh();
}

void LoginPage::refresh()
{
    m_notice->setVisible(m_form->showsSessionExpired());
    const bool anyDomain = !m_form->domains().isEmpty();
    m_domainGroup->setVisible(anyDomain);
    const QString error = errorText();
    m_error->setText(error);
    // A hidden error row also drops its gap in the card's layout.
    m_error->setVisible(!error.isEmpty());
    const bool busy = m_form->isBusy();
    m_signIn->setEnabled(!busy);
    // While busy the text is cleared and the ring shows in its place on the disabled button.
    m_signIn->setText(busy ? QString() : L10nX::tr(QStringLiteral("login")));
    m_ring->setVisible(busy);
}

void LoginPage::applyLook()
{
    // The notice and the error box keep their fixed amber and red in both themes.
    restyle(m_notice, QStringLiteral("background: rgba(245, 158, 11, 20); color: #B45309; border-radius: 8px;"
                                     " padding: 10px 12px;"));
    restyle(m_error, QStringLiteral("background: rgba(229, 57, 53, 20); color: #D32F2F; border-radius: 8px;"
                                    " padding: 10px 12px;"));
    // While busy the button is disabled but keeps its colour, so the white ring shows on it.
    const QColor primary = theme::current().scheme.primary;
    restyle(m_signIn, QStringLiteral("QPushButton:disabled { background: %1; }").arg(theme::cssColor(primary)));
    // The card is repainted so its own drawing follows the new palette.
    m_card->update();
}

#include "moc_login_page.cpp"
