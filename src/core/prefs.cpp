#include "core/prefs.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace {

QString encodeKey(const QString &key)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(key));
}

std::unique_ptr<Prefs> &slot()
{
    static std::unique_ptr<Prefs> instance;
    return instance;
}

} // namespace

IniPrefs::IniPrefs(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

IniPrefs::~IniPrefs() = default;

std::optional<QString> IniPrefs::getString(const QString &key) const
{
    const QVariant v = m_settings->value(encodeKey(key));
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

std::optional<bool> IniPrefs::getBool(const QString &key) const
{
    const QVariant v = m_settings->value(encodeKey(key));
    if (!v.isValid())
        return std::nullopt;
    const QString s = v.toString();
    if (s == QLatin1String("true"))
        return true;
    if (s == QLatin1String("false"))
        return false;
    return std::nullopt; // stored as something else: not a boolean
}

void IniPrefs::setString(const QString &key, const QString &value)
{
    m_settings->setValue(encodeKey(key), value);
    m_settings->sync();
}

void IniPrefs::setBool(const QString &key, bool value)
{
    m_settings->setValue(encodeKey(key), value ? QStringLiteral("true") : QStringLiteral("false"));
    m_settings->sync();
}

void IniPrefs::remove(const QString &key)
{
    m_settings->remove(encodeKey(key));
    m_settings->sync();
}

bool IniPrefs::contains(const QString &key) const
{
    return m_settings->contains(encodeKey(key));
}

QString IniPrefs::filePath() const
{
    return m_settings->fileName();
}

namespace prefs {

QString defaultFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("Brindlet/brindlet.ini"));
}

Prefs &store()
{
    auto &s = slot();
    if (!s)
        s = std::make_unique<IniPrefs>(defaultFilePath());
    return *s;
}

void install(std::unique_ptr<Prefs> p)
{
    slot() = std::move(p);
}

} // namespace prefs
