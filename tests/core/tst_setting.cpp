// Typed preferences: reading, the default for what is absent or unreadable, writing, enum names.
#include "core/prefs.h"
#include "core/setting.h"
#include "core/state/theme_mode.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// `textOf` turns an empty optional into this text, so the rows can compare optional results as
// plain strings.
const QString kAbsent = QStringLiteral("<none>");

// These texts match the exact spellings the bool rows store and expect back.
QString textOf(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString textOf(const QString &value)
{
    return value;
}

// Enums are shown by `enum_names::name`, the same names the rows use for `ThemeMode`.
QString textOf(ThemeMode value)
{
    return QString(enum_names::name(value));
}

template<typename T>
QString textOf(const std::optional<T> &value)
{
    return value ? textOf(*value) : kAbsent;
}

// The value a row names as text.
template<typename T>
T valueOf(const QString &text)
{
    // For bool only the exact text "true" gives true. For enums `.value()` requires the row to
    // name a real enum value, so the `fallback` and `written` columns use valid names only.
    if constexpr (std::same_as<T, bool>)
        return text == QLatin1String("true");
    else if constexpr (std::same_as<T, QString>)
        return text;
    else
        return enum_names::parse<T>(text).value();
}

} // namespace

class TestSetting : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void readAndWrite_data();
    void readAndWrite();
    void themeModeNames_data();
    void themeModeNames();

private:
    template<typename T>
    void check(const QString &fallback, const QString &found, const QString &written);

    // This returns the store installed by `init`, so it is valid only between `init` and
    // `cleanup`.
    Prefs &p() { return prefs::store(); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// QTest calls this before each data row, so every row starts from an empty preferences file.
void TestSetting::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
}

// The store is uninstalled before its directory is deleted, so nothing is left pointing into the
// removed directory.
void TestSetting::cleanup()
{
    prefs::install(nullptr);
    m_dir.reset();
}

// `find` accepts only the exact texts. For bool that means "true" or "false", so "yes", "TRUE" and
// "1" read as nothing. For enums it means the lowercase name, so "Dark", " dark", "2" and "" read
// as nothing. Text is kept byte for byte, blanks and the empty string included, and an empty
// stored text is a value rather than absent.
void TestSetting::readAndWrite_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("stored");   // the raw text in the preferences; "<none>" for absent
    QTest::addColumn<QString>("fallback"); // the setting's default
    QTest::addColumn<QString>("found");    // what find() gives; "<none>" for nothing
    QTest::addColumn<QString>("written");  // a value written afterwards, stored as this text

    QTest::newRow("bool absent") << "bool"
                                 << "<none>"
                                 << "true"
                                 << "<none>"
                                 << "false";
    QTest::newRow("bool stored") << "bool"
                                 << "false"
                                 << "true"
                                 << "false"
                                 << "true";
    QTest::newRow("bool as a word") << "bool"
                                    << "yes"
                                    << "false"
                                    << "<none>"
                                    << "true";
    QTest::newRow("bool capitalised") << "bool"
                                      << "TRUE"
                                      << "false"
                                      << "<none>"
                                      << "false";
    QTest::newRow("bool as a digit") << "bool"
                                     << "1"
                                     << "false"
                                     << "<none>"
                                     << "true";

    QTest::newRow("text absent") << "text"
                                 << "<none>"
                                 << "en"
                                 << "<none>"
                                 << "ar";
    QTest::newRow("text stored") << "text"
                                 << "key-7"
                                 << ""
                                 << "key-7"
                                 << "";
    QTest::newRow("empty text is a value") << "text"
                                           << ""
                                           << "en"
                                           << ""
                                           << "en";
    QTest::newRow("text kept as it is") << "text"
                                        << " a::b/c "
                                        << ""
                                        << " a::b/c "
                                        << "x/y::z";

    QTest::newRow("enum absent") << "enum"
                                 << "<none>"
                                 << "system"
                                 << "<none>"
                                 << "dark";
    QTest::newRow("enum stored") << "enum"
                                 << "light"
                                 << "system"
                                 << "light"
                                 << "system";
    QTest::newRow("enum capitalised") << "enum"
                                      << "Dark"
                                      << "system"
                                      << "<none>"
                                      << "light";
    QTest::newRow("enum with a blank") << "enum"
                                       << " dark"
                                       << "light"
                                       << "<none>"
                                       << "dark";
    QTest::newRow("enum by index") << "enum"
                                   << "2"
                                   << "system"
                                   << "<none>"
                                   << "dark";
    QTest::newRow("enum empty") << "enum"
                                << ""
                                << "dark"
                                << "<none>"
                                << "system";
}

template<typename T>
void TestSetting::check(const QString &fallback, const QString &found, const QString &written)
{
    // The key holds "::" and "/", so `key()` and the raw lookup below show that it is used
    // verbatim.
    const QString key = QStringLiteral("bx_setting::a/b");
    const Setting<T> setting{key, valueOf<T>(fallback)};
    QCOMPARE(setting.key(), key);
    QCOMPARE(textOf(setting.find()), found);
    // `read` falls back to the default whenever `find` has nothing. For example, in the "bool
    // capitalised" row the stored "TRUE" is unreadable, so `read` gives the default false.
    QCOMPARE(textOf(setting.read()), found == kAbsent ? fallback : found);

    setting.write(valueOf<T>(written));
    // The raw stored text must equal the row's text, so a write stores the same form that `find`
    // accepts.
    QCOMPARE(p().getString(key), std::optional<QString>(written));
    QCOMPARE(textOf(setting.find()), written);
    QCOMPARE(textOf(setting.read()), written);
}

void TestSetting::readAndWrite()
{
    QFETCH(QString, type);
    QFETCH(QString, stored);
    QFETCH(QString, fallback);
    QFETCH(QString, found);
    QFETCH(QString, written);
    // Absent rows store nothing, so `find` sees no key at all.
    if (stored != kAbsent)
        p().setString(QStringLiteral("bx_setting::a/b"), stored);
    // The type column picks the `check` instantiation, one per row.
    if (type == QLatin1String("bool"))
        check<bool>(fallback, found, written);
    else if (type == QLatin1String("text"))
        check<QString>(fallback, found, written);
    else
        check<ThemeMode>(fallback, found, written);
}

void TestSetting::themeModeNames_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("name");
    QTest::newRow("system") << int(ThemeMode::system) << "system";
    QTest::newRow("light") << int(ThemeMode::light) << "light";
    QTest::newRow("dark") << int(ThemeMode::dark) << "dark";
    // Values outside the enum have the empty name.
    QTest::newRow("outside the enum") << 7 << "";
}

void TestSetting::themeModeNames()
{
    QFETCH(int, mode);
    QFETCH(QString, name);
    QCOMPARE(QString(enum_names::name(ThemeMode(mode))), name);
    const std::optional<ThemeMode> parsed = enum_names::parse<ThemeMode>(name);
    // Every name must parse back to its mode, and the empty name must not parse, which the -1 on
    // both sides checks.
    QCOMPARE(parsed ? int(*parsed) : -1, name.isEmpty() ? -1 : mode);
    QString debugText;
    QDebug(&debugText) << ThemeMode(mode);
    // `QDebug` prints the enum's name, or the bare number for a value outside it, such as 7 giving
    // "7". `trimmed` drops the spacing `QDebug` adds.
    QCOMPARE(debugText.trimmed(), name.isEmpty() ? QString::number(mode) : name);
}

QTEST_GUILESS_MAIN(TestSetting)
#include "tst_setting.moc"
