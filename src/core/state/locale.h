#pragma once

#include <QLocale>
#include <QObject>
#include <QString>

#include <optional>

// The chosen language, persisted as bx_locale. Whoever translates or lays out the screens follows
// changed() and reads code() / locale().
class LocaleController : public QObject {
    Q_OBJECT
public:
    explicit LocaleController(QObject *parent = nullptr);

    // Exactly "ar" is Arabic; anything else ("ar-EG", "AR", absent) is English.
    static QString parseCode(const std::optional<QString> &stored);

    void init();
    QString code() const { return m_code; }
    // A locale of the language code alone. QLocale always has some territory; for a bare
    // language it takes that language's most likely one, and no stored country chooses it.
    QLocale locale() const;
    // Stores any text given (the settings page offers "en" and "ar"). Does nothing for the current
    // code; otherwise updates, notifies, then writes.
    void setCode(QString code);

Q_SIGNALS:
    void changed();

private:
    QString m_code = QStringLiteral("en");
};
