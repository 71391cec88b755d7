/*
 * Builds the signed-in home page: a full-width title bar with the wordmark, over a centred column
 * holding a caption, the bold account line, a muted notice and an outlined sign-out button. The
 * constructor lays out empty widgets, and refresh fills in every text from the auth store and the
 * current language. Refresh runs once at construction, then again on each auth change and each
 * language switch. The sign-out button hands the store's logout task to async::spawn, and the page
 * learns the outcome through the store's changed signal.
 */
#include "ui/shell/signed_in_home.h"

#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "ui/kit/theme.h"
#include "ui/shell/brand.h"
#include "ui/shell/window_chrome.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

SignedInHome::SignedInHome(AuthStore *auth, QWidget *parent) : QWidget(parent), m_auth(auth)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new WindowTitleBar(new BrandWordmark(22), nullptr, this));

    auto *body = new QVBoxLayout;
    body->setSpacing(8);
    // The equal stretches above and below keep the column vertically centred in whatever height
    // the window gives the body.
    body->addStretch(1);
    m_caption = new QLabel(this);
    m_caption->setAlignment(Qt::AlignCenter);
    theme::setTone(m_caption, TextTone::Muted);
    body->addWidget(m_caption);
    m_account = new QLabel(this);
    m_account->setObjectName(QStringLiteral("accountLine"));
    m_account->setAlignment(Qt::AlignCenter);
    QFont bold = m_account->font();
    bold.setWeight(QFont::Bold);
    m_account->setFont(bold);
    body->addWidget(m_account);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("tokenThisRunNotice"));
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setWordWrap(true);
    theme::setTone(m_notice, TextTone::Muted);
    body->addWidget(m_notice);
    body->addSpacing(12);
    m_signOut = new QPushButton(this);
    m_signOut->setObjectName(QStringLiteral("signOutButton"));
    m_signOut->setCursor(Qt::PointingHandCursor);
    theme::setVariant(m_signOut, ButtonVariant::Outlined);
    body->addWidget(m_signOut, 0, Qt::AlignHCenter);
    body->addStretch(1);
    outer->addLayout(body, 1);

    connect(m_signOut, &QPushButton::clicked, this, [this] { async::spawn(m_auth->logout()); });
    connect(m_auth, &AuthStore::changed, this, &SignedInHome::refresh);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &SignedInHome::refresh);
    refresh();
}

QString SignedInHome::accountText() const
{
    return m_account->text();
}

QString SignedInHome::noticeText() const
{
    // The auth flag is read again rather than the label's visibility, so the text is still
    // reported while the page itself is hidden and isVisible would be false.
    return m_auth->tokenForThisRunOnly() ? m_notice->text() : QString();
}

void SignedInHome::refresh()
{
    m_caption->setText(L10nX::tr(QStringLiteral("signed_in_as")));
    const QString role = m_auth->isAdmin() ? L10nX::tr(QStringLiteral("admin")) : L10nX::tr(QStringLiteral("user"));
    // For example, a username alice with the admin role reads "alice  ·  admin", with two spaces
    // on each side of the dot.
    m_account->setText(m_auth->username() + QStringLiteral("  ·  ") + role);
    // The protected store did not keep the token: the user learns that the next start asks again.
    m_notice->setText(L10nX::tr(QStringLiteral("token_this_run_only")));
    m_notice->setVisible(m_auth->tokenForThisRunOnly());
    m_signOut->setText(L10nX::tr(QStringLiteral("log_out")));
}

#include "moc_signed_in_home.cpp"
