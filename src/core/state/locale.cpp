#include "core/state/locale.h"

#include "core/prefs.h"

#include <QPointer>

namespace {
const QString kLocale = QStringLiteral("bx_locale");
} // namespace

LocaleController::LocaleController(QObject *parent) : QObject(parent) {}

QString LocaleController::parseCode(const std::optional<QString> &stored)
{
    if (stored == QLatin1String("ar"))
        return QStringLiteral("ar");
    return QStringLiteral("en");
}

QCoro::Task<> LocaleController::init()
{
    m_code = parseCode(prefs::store().getString(kLocale));
    Q_EMIT changed();
    co_return;
}

QLocale LocaleController::locale() const
{
    return QLocale(QLocale::codeToLanguage(m_code));
}

QCoro::Task<> LocaleController::setCode(QString code)
{
    if (code == m_code)
        co_return;
    m_code = code;
    QPointer<LocaleController> self(this);
    Q_EMIT changed();
    // A listener may have set a newer code meanwhile; the preferences get the one in memory.
    prefs::store().setString(kLocale, self ? m_code : code);
}

#include "moc_locale.cpp"
