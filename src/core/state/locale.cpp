/*
 * Holds the chosen language code. init reads the bx_locale setting and always emits changed once.
 * setCode hands the member, the value and the signal to the setting's change helper.
 */
#include "core/state/locale.h"

#include "core/setting.h"

namespace {
const Setting<QString> kLocale{QStringLiteral("bx_locale"), QStringLiteral("en")};
} // namespace

LocaleController::LocaleController(QObject *parent) : QObject(parent)
{
}

QString LocaleController::parseCode(const std::optional<QString> &stored)
{
    if (stored == QLatin1String("ar"))
        return QStringLiteral("ar");
    // The setting's default is "en", so any stored text other than "ar" lands on English.
    return kLocale.defaultValue();
}

void LocaleController::init()
{
    m_code = parseCode(kLocale.find());
    Q_EMIT changed();
}

QLocale LocaleController::locale() const
{
    return QLocale(QLocale::codeToLanguage(m_code));
}

void LocaleController::setCode(QString code)
{
    kLocale.change(this, &LocaleController::m_code, std::move(code), &LocaleController::changed);
}

#include "moc_locale.cpp"
