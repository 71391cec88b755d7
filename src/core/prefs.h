#pragma once

#include <QString>

#include <memory>
#include <optional>

class QSettings;

// The client's persistent preferences: strings and booleans by key. Keys may hold "::" and "/".
class Prefs {
public:
    virtual ~Prefs() = default;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual std::optional<bool> getBool(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual bool contains(const QString &key) const = 0;
};

// Prefs backed by an INI file. Each key is stored percent-encoded so that "/" (QSettings' group
// separator) and other marks survive the round trip unchanged.
class IniPrefs : public Prefs {
public:
    explicit IniPrefs(const QString &filePath);
    ~IniPrefs() override;
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;
    QString filePath() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

namespace prefs {
// The process-wide store: the user's config folder unless a test installed its own.
Prefs &store();
void install(std::unique_ptr<Prefs> prefs);
// Default location: <config>/Brindlet/brindlet.ini
QString defaultFilePath();
} // namespace prefs
