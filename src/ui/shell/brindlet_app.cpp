#include "ui/shell/brindlet_app.h"

#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/state/locale.h"
#include "core/state/theme_mode.h"
#include "ui/kit/theme_switcher.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/login_page.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QVBoxLayout>

BrindletApp::BrindletApp(AppStores stores, QWidget *parent, bool watchDesktop)
    : QWidget(parent), m_stores(stores), m_switcher(new ThemeSwitcher(this, watchDesktop))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The first theme and language go in at once; later changes of the stores animate the
    // theme and re-translate what is shown, without rebuilding any page.
    if (m_stores.theme) {
        applyTheme();
        connect(m_stores.theme, &ThemeController::changed, this, &BrindletApp::applyTheme);
    } else {
        m_switcher->applyNow();
    }
    if (m_stores.locale) {
        applyLocale();
        connect(m_stores.locale, &LocaleController::changed, this, &BrindletApp::applyLocale);
    }
    connect(m_stores.auth, &AuthStore::changed, this, &BrindletApp::onAuthChanged);
    showHome(m_stores.auth->isAuthed() ? Home::SignedIn : Home::SignIn);
}

BrindletApp::~BrindletApp() = default;

void BrindletApp::onAuthChanged()
{
    const Home wanted = m_stores.auth->isAuthed() ? Home::SignedIn : Home::SignIn;
    if (wanted != m_homeKind || !m_home)
        showHome(wanted);
}

void BrindletApp::showHome(Home kind)
{
    if (m_home) {
        // The old home may be the sender of what led here (a sign-out button, a sign-in in
        // progress): hide it now, delete it once control is back in the event loop. A field of it
        // lets go of the focus first, or it would keep the keys while hidden.
        if (QWidget *focus = QApplication::focusWidget(); focus && m_home->isAncestorOf(focus))
            focus->clearFocus();
        m_home->hide();
        m_home->deleteLater();
    }
    m_homeKind = kind;
    QWidget *home = nullptr;
    if (kind == Home::SignedIn)
        home = new AppShell(m_stores, this);
    else
        home = new LoginPage(m_stores.auth, this);
    m_home = home;
    layout()->addWidget(home);
    home->show();
    Q_EMIT homeChanged();
}

void BrindletApp::applyTheme()
{
    m_switcher->setMode(m_stores.theme->mode());
}

void BrindletApp::applyLocale()
{
    const QString code = m_stores.locale->code();
    if (code == m_language)
        return;
    m_language = code;
    QLocale::setDefault(m_stores.locale->locale());
    // Qt's own texts of its standard controls (context menus of text fields, dialog buttons).
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator);
        delete m_qtTranslator;
        m_qtTranslator = nullptr;
    }
    if (code != QLatin1String("en")) {
        auto *translator = new QTranslator(this);
        if (translator->load(m_stores.locale->locale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator);
            m_qtTranslator = translator;
        } else {
            delete translator;
        }
    }
    QGuiApplication::setLayoutDirection(strings::isRightToLeft(code) ? Qt::RightToLeft : Qt::LeftToRight);
    L10nX::setLanguage(code);
}

#include "moc_brindlet_app.cpp"
