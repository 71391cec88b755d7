/*
 * Tests three preference-backed stores, SovereigntyStore, ThemeController and LocaleController,
 * each against a fresh INI file that init installs in a temporary directory and cleanup removes.
 * Loading cases write raw text under a key, call the store's init, and check the parsed value and
 * that init notifies exactly once. Setter cases check that an equal value neither notifies nor
 * writes, and that a new value notifies with memory already updated but the preferences not yet
 * written. The run manifest lives only in memory, while the pinned key id keeps a
 * trust-on-first-use key fingerprint beside it.
 */
#include "core/capverify.h"
#include "core/json_util.h"
#include "core/prefs.h"
#include "core/state/locale.h"
#include "core/state/sovereignty.h"
#include "core/state/theme_mode.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString show(const std::optional<QString> &v)
{
    return v ? *v : QStringLiteral("<none>");
}

// A getter's reading as one comparable text: "unreadable", or the value.
QString show(const SovereigntyStore::Flag &f)
{
    if (!f)
        return QStringLiteral("unreadable");
    return *f ? QStringLiteral("true") : QStringLiteral("false");
}

// A list shows as its items joined by "|" in brackets, so ["a","b"] gives "[a|b]" and an empty
// list gives "[]".
QString show(const SovereigntyStore::Names &n)
{
    if (!n)
        return QStringLiteral("unreadable");
    return QLatin1Char('[') + n->join(QStringLiteral("|")) + QLatin1Char(']');
}

} // namespace

class TestSettingsStores : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Gives each case its own temporary directory and preference file, so no written value leaks
    // from one case into the next.
    void init();
    // Removes the preferences before the temporary directory, so the installed store never points
    // into a deleted directory.
    void cleanup();

    void sovereigntyLoad_data();
    void sovereigntyLoad();
    void sovereigntySetters_data();
    void sovereigntySetters();
    void pinnedKeyIdIsTrimmed();
    void pinnedKeyHoldsTheKey();
    void newerValueSetByListenerIsWritten();
    void storeDeletedByListenerStillWrites();

    void manifestGetters_data();
    void manifestGetters();
    void manifestLifecycle();

    void themeParsing_data();
    void themeParsing();
    void themeSetMode();

    void localeParsing_data();
    void localeParsing();
    void localeSetCode();

private:
    // The preferences installed by init, read and written directly to check what the stores
    // stored.
    Prefs &p() { return prefs::store(); }
    // Owns the directory holding prefs.ini for one case; created in init, destroyed in cleanup.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSettingsStores::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
}

void TestSettingsStores::cleanup()
{
    prefs::install(nullptr);
    m_dir.reset();
}

// ---- SovereigntyStore: the three settings ----

void TestSettingsStores::sovereigntyLoad_data()
{
    QTest::addColumn<QString>("enforce");   // stored text, "<none>" for absent
    QTest::addColumn<QString>("unsigned_"); // stored text, "<none>" for absent
    QTest::addColumn<QString>("pinned");    // stored text, "<none>" for absent
    QTest::addColumn<bool>("wantEnforce");
    QTest::addColumn<bool>("wantUnsigned");
    QTest::addColumn<QString>("wantPinned");
    // With nothing stored, enforcement defaults to on, unsigned development builds to off, and the
    // pin to empty.
    QTest::newRow("nothing stored: defaults") << "<none>"
                                              << "<none>"
                                              << "<none>" << true << false << "";
    QTest::newRow("stored values") << "false"
                                   << "true"
                                   << "key-7" << false << true << "key-7";
    QTest::newRow("stored as they already are") << "true"
                                                << "false"
                                                << "" << true << false << "";
    // Only the exact words "true" and "false" are booleans, so "yes" and "1" fall back to the
    // defaults, while the pin takes any text as it is.
    QTest::newRow("not a boolean: default") << "yes"
                                            << "1"
                                            << "k" << true << false << "k";
    QTest::newRow("capitalised: not a boolean") << "False"
                                                << "TRUE"
                                                << "<none>" << true << false << "";
}

void TestSettingsStores::sovereigntyLoad()
{
    QFETCH(QString, enforce);
    QFETCH(QString, unsigned_);
    QFETCH(QString, pinned);
    QFETCH(bool, wantEnforce);
    QFETCH(bool, wantUnsigned);
    QFETCH(QString, wantPinned);
    // Writes only cells not marked absent, so an absent row leaves the key missing from the file
    // rather than holding the marker.
    const auto put = [this](const char *key, const QString &v) {
        if (v != QLatin1String("<none>"))
            p().setString(QString::fromLatin1(key), v);
    };
    put("bx_enforce_cap", enforce);
    put("bx_allow_unsigned_dev", unsigned_);
    put("bx_pinned_key_id", pinned);

    SovereigntyStore store;
    // The spy is attached before init so that the notification init sends is counted; it comes
    // once even when nothing is stored.
    QSignalSpy spy(&store, &SovereigntyStore::changed);
    store.init();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(store.enforceCap(), wantEnforce);
    QCOMPARE(store.allowUnsignedDev(), wantUnsigned);
    QCOMPARE(store.pinnedKeyId(), wantPinned);
}

void TestSettingsStores::sovereigntySetters_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("enforce cap") << "bx_enforce_cap";
    QTest::newRow("allow unsigned dev") << "bx_allow_unsigned_dev";
    QTest::newRow("pinned key id") << "bx_pinned_key_id";
}

// The same value neither notifies nor writes; a new one notifies before it is written.
void TestSettingsStores::sovereigntySetters()
{
    QFETCH(QString, which);
    SovereigntyStore store;
    store.init();

    // With flip false the setter is given the value the store already holds; with flip true a
    // different one: the negated flag, or "key-2" for the pin, which differs from the empty
    // default pin.
    const auto set = [&](bool flip) {
        if (which == QLatin1String("bx_enforce_cap"))
            store.setEnforceCap(flip ? !store.enforceCap() : store.enforceCap());
        else if (which == QLatin1String("bx_allow_unsigned_dev"))
            store.setAllowUnsignedDev(flip ? !store.allowUnsignedDev() : store.allowUnsignedDev());
        else
            store.setPinnedKeyId(flip ? QStringLiteral("key-2") : store.pinnedKeyId());
    };
    // The in-memory value in the same text form show() gives a stored value, so memory and
    // preferences compare as strings.
    const auto current = [&]() -> QString {
        if (which == QLatin1String("bx_enforce_cap"))
            return store.enforceCap() ? QStringLiteral("true") : QStringLiteral("false");
        if (which == QLatin1String("bx_allow_unsigned_dev"))
            return store.allowUnsignedDev() ? QStringLiteral("true") : QStringLiteral("false");
        return store.pinnedKeyId();
    };

    QStringList seenAtNotify; // what the preferences held when listeners ran
    QStringList memoryAtNotify;
    // Records, at the moment each listener runs, both what the preferences hold and what the store
    // holds in memory.
    connect(&store, &SovereigntyStore::changed, this, [&] {
        seenAtNotify << show(p().getString(which));
        memoryAtNotify << current();
    });

    set(false);
    QVERIFY(seenAtNotify.isEmpty());
    QVERIFY(!p().contains(which)); // nothing written for an equal value

    // The value before the change; the setter must change it, or the checks that follow prove
    // nothing.
    const QString before = current();
    set(true);
    const QString after = current();
    QVERIFY(after != before);
    QCOMPARE(seenAtNotify, QStringList{QStringLiteral("<none>")}); // notified before the write
    QCOMPARE(memoryAtNotify, QStringList{after});                  // with memory already updated
    QCOMPARE(show(p().getString(which)), after);                   // then written

    set(false);
    // Setting the now-current value once more adds no notification.
    QCOMPARE(seenAtNotify.size(), 1);

    // A fresh store reads what was written.
    SovereigntyStore again;
    // A second store over the same preferences must read back each of the three values the first
    // one wrote.
    again.init();
    QCOMPARE(again.enforceCap(), store.enforceCap());
    QCOMPARE(again.allowUnsignedDev(), store.allowUnsignedDev());
    QCOMPARE(again.pinnedKeyId(), store.pinnedKeyId());
}

void TestSettingsStores::pinnedKeyIdIsTrimmed()
{
    SovereigntyStore store;
    store.init();
    QSignalSpy spy(&store, &SovereigntyStore::changed);

    // Leading and trailing blanks, tabs and line feeds are removed before the id is compared, kept
    // and written.
    store.setPinnedKeyId(QStringLiteral("  \tkid-1\n "));
    QCOMPARE(store.pinnedKeyId(), QStringLiteral("kid-1"));
    QCOMPARE(p().getString(QStringLiteral("bx_pinned_key_id")), std::optional<QString>(QStringLiteral("kid-1")));
    QCOMPARE(spy.count(), 1);

    // The same text once trimmed, with a byte order mark too: nothing happens.
    p().setString(QStringLiteral("bx_pinned_key_id"), QStringLiteral("sentinel"));
    // A sentinel is written behind the store's back while the store still holds "kid-1"; both
    // calls below compare equal after trimming, and the sentinel surviving shows that neither
    // wrote.
    store.setPinnedKeyId(QStringLiteral("kid-1"));
    // U+FEFF at the front is removed along with the blanks, so this text too counts as "kid-1".
    store.setPinnedKeyId(QString(QChar(0xFEFF)) + QStringLiteral(" kid-1 "));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(p().getString(QStringLiteral("bx_pinned_key_id")), std::optional<QString>(QStringLiteral("sentinel")));

    // Blank clears the pin.
    store.setPinnedKeyId(QStringLiteral("   "));
    // Text that is all blanks trims to empty, which differs from "kid-1", so it notifies and
    // writes an empty string; the key stays present with an empty value.
    QCOMPARE(store.pinnedKeyId(), QString());
    QCOMPARE(spy.count(), 2);
    QCOMPARE(p().getString(QStringLiteral("bx_pinned_key_id")), std::optional<QString>(QString()));
}

// A listener that sets another value while it is notified: memory and preferences agree at the end.
void TestSettingsStores::newerValueSetByListenerIsWritten()
{
    SovereigntyStore store;
    store.init();
    // std::exchange returns true only on the first notification, so the listener sets a value once
    // and the nested notification does not set it again.
    bool once = true;
    connect(&store, &SovereigntyStore::changed, this, [&] {
        if (std::exchange(once, false))
            store.setPinnedKeyId(QStringLiteral("second"));
    });
    // The outer setter notifies before writing "first"; the listener's nested setter writes
    // "second" meanwhile, and the outer write must not then leave the older value in the file.
    store.setPinnedKeyId(QStringLiteral("first"));
    QCOMPARE(store.pinnedKeyId(), QStringLiteral("second"));
    QCOMPARE(p().getString(QStringLiteral("bx_pinned_key_id")), std::optional<QString>(QStringLiteral("second")));

    // The same ordering rule checked for the theme store, with dark set outside and light set by
    // the listener.
    ThemeController theme;
    once = true;
    connect(&theme, &ThemeController::changed, this, [&] {
        if (std::exchange(once, false))
            theme.setMode(ThemeMode::light);
    });
    theme.setMode(ThemeMode::dark);
    QCOMPARE(theme.mode(), ThemeMode::light);
    QCOMPARE(p().getString(QStringLiteral("bx_theme_mode")), std::optional<QString>(QStringLiteral("light")));
}

// A listener may delete the store it hears from; the value set is written all the same.
void TestSettingsStores::storeDeletedByListenerStillWrites()
{
    // Created without a parent; the listener deletes it from inside the notification that setMode
    // sends before writing, so the write has to happen with the object already gone.
    auto *theme = new ThemeController;
    connect(theme, &ThemeController::changed, this, [theme] { delete theme; });
    theme->setMode(ThemeMode::dark);
    QCOMPARE(p().getString(QStringLiteral("bx_theme_mode")), std::optional<QString>(QStringLiteral("dark")));
}

// ---- SovereigntyStore: the manifest ----

void TestSettingsStores::manifestGetters_data()
{
    // The other columns are each getter's reading as show() renders it.
    QTest::addColumn<QString>("manifest"); // JSON text; empty for none set
    QTest::addColumn<QString>("egressed");
    QTest::addColumn<QString>("egressTools");
    QTest::addColumn<QString>("unobservable");
    QTest::addColumn<QString>("attestable");
    QTest::addColumn<QString>("modelLocal");

    // Without a manifest the getters report nothing egressed, empty tool lists, and both egress
    // attestable and model local as true.
    QTest::newRow("no manifest") << ""
                                 << "false"
                                 << "[]"
                                 << "[]"
                                 << "true"
                                 << "true";
    QTest::newRow("empty manifest") << "{}"
                                    << "false"
                                    << "[]"
                                    << "[]"
                                    << "true"
                                    << "true";
    QTest::newRow("egress with a tool") << R"({"egressed":true,"egress_tools":["web_fetch"]})"
                                        << "true"
                                        << "[web_fetch]"
                                        << "[]"
                                        << "true"
                                        << "true";
    QTest::newRow("everything stated")
        << R"({"model_local":false,"egress_attestable":false,"unobservable_tools":["a","b"],"egressed":false,"egress_tools":[]})"
        << "false"
        << "[]"
        << "[a|b]"
        << "false"
        << "false";
    // A member holding JSON null reads as its default, exactly as if it were missing.
    QTest::newRow("null members count as absent")
        << R"({"egressed":null,"egress_tools":null,"unobservable_tools":null,"egress_attestable":null,"model_local":null})"
        << "false"
        << "[]"
        << "[]"
        << "true"
        << "true";
    // List elements of any JSON type become their text form; a nested list renders as "[x, 2]" and
    // a map as "{k: v}", as the row states.
    QTest::newRow("elements of any type by their text form")
        << R"({"egress_tools":["t",1,2.5,true,null,["x",2],{"k":"v"}]})"
        << "false"
        << "[t|1|2.5|true|null|[x, 2]|{k: v}]"
        << "[]"
        << "true"
        << "true";
    // Each member is read on its own: a wrong type makes only that getter unreadable, so
    // model_local still reads true.
    QTest::newRow("wrong types are unreadable, others still read")
        << R"({"egressed":"yes","egress_tools":"web_fetch","unobservable_tools":{"a":1},"egress_attestable":1,"model_local":true})"
        << "unreadable"
        << "unreadable"
        << "unreadable"
        << "unreadable"
        << "true";
    // When the manifest itself is no object, every getter is unreadable.
    QTest::newRow("a manifest that is not an object") << R"(["egressed"])"
                                                      << "unreadable"
                                                      << "unreadable"
                                                      << "unreadable"
                                                      << "unreadable"
                                                      << "unreadable";
}

void TestSettingsStores::manifestGetters()
{
    QFETCH(QString, manifest);
    QFETCH(QString, egressed);
    QFETCH(QString, egressTools);
    QFETCH(QString, unobservable);
    QFETCH(QString, attestable);
    QFETCH(QString, modelLocal);
    // init is not called: the manifest getters depend only on setManifest, not on the preferences.
    SovereigntyStore store;
    // An empty cell means setManifest is never called.
    if (!manifest.isEmpty())
        store.setManifest(json::parse(manifest));
    QCOMPARE(show(store.egressed()), egressed);
    QCOMPARE(show(store.egressTools()), egressTools);
    QCOMPARE(show(store.unobservableTools()), unobservable);
    QCOMPARE(show(store.attestable()), attestable);
    QCOMPARE(show(store.modelLocal()), modelLocal);
}

void TestSettingsStores::manifestLifecycle()
{
    SovereigntyStore store;
    store.init();
    QSignalSpy spy(&store, &SovereigntyStore::changed);

    store.clearRun(); // nothing held: no notification
    QCOMPARE(spy.count(), 0);

    store.setManifest(json::parse(QStringLiteral(R"({"egressed":true})")));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(store.egressed(), std::optional<bool>(true));

    store.setManifest(Json()); // null keeps the previous manifest
    QCOMPARE(spy.count(), 1);
    QCOMPARE(store.egressed(), std::optional<bool>(true));

    store.setManifest(json::parse(QStringLiteral(R"({"model_local":false})"))); // replaces, not merges
    QCOMPARE(spy.count(), 2);
    // egressed falls back to its default false because the new manifest lacks it, showing the old
    // one was replaced whole.
    QCOMPARE(store.egressed(), std::optional<bool>(false));
    QCOMPARE(store.modelLocal(), std::optional<bool>(false));

    // Dropping a held manifest notifies once and returns every getter to its default; a second
    // clearRun finds nothing held and stays silent.
    store.clearRun();
    QCOMPARE(spy.count(), 3);
    QVERIFY(!store.manifest());
    QCOMPARE(store.modelLocal(), std::optional<bool>(true));
    store.clearRun();
    QCOMPARE(spy.count(), 3);

    // Never persisted: a settings write meanwhile leaves no trace of it, and a new run has none.
    store.setManifest(json::parse(QStringLiteral(R"({"egress_tools":["marker_tool_x"]})")));
    // False differs from the default true, so this write really reaches the file, and
    // flushBlocking makes the file current before its raw bytes are searched for the manifest's
    // tool name.
    store.setEnforceCap(false);
    prefs::flushBlocking();
    QFile file(m_dir->filePath(QStringLiteral("prefs.ini")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("marker_tool_x"));
    SovereigntyStore again;
    again.init();
    // A store started afresh begins with no manifest.
    QVERIFY(!again.manifest());
}

// ---- ThemeController ----

void TestSettingsStores::themeParsing_data()
{
    QTest::addColumn<QString>("stored"); // "<none>" for absent
    QTest::addColumn<int>("mode");
    // Values are the enum's integer form so the table can hold them in an int column.
    QTest::newRow("absent") << "<none>" << int(ThemeMode::system);
    QTest::newRow("light") << "light" << int(ThemeMode::light);
    QTest::newRow("dark") << "dark" << int(ThemeMode::dark);
    QTest::newRow("system") << "system" << int(ThemeMode::system);
    // Parsing is exact and case sensitive: anything but "light", "dark" or "system" falls back to
    // system, padded text, empty text and an enum index included.
    QTest::newRow("capital Dark") << "Dark" << int(ThemeMode::system);
    QTest::newRow("upper LIGHT") << "LIGHT" << int(ThemeMode::system);
    QTest::newRow("blank around") << " dark" << int(ThemeMode::system);
    QTest::newRow("empty") << "" << int(ThemeMode::system);
    QTest::newRow("enum index") << "2" << int(ThemeMode::system);
}

void TestSettingsStores::themeParsing()
{
    QFETCH(QString, stored);
    QFETCH(int, mode);
    if (stored != QLatin1String("<none>"))
        p().setString(QStringLiteral("bx_theme_mode"), stored);
    ThemeController theme;
    QSignalSpy spy(&theme, &ThemeController::changed);
    // Each init notifies exactly once, whatever is stored.
    theme.init();
    QCOMPARE(int(theme.mode()), mode);
    QCOMPARE(spy.count(), 1);
}

void TestSettingsStores::themeSetMode()
{
    ThemeController theme;
    theme.init();
    QStringList seenAtNotify;
    connect(&theme, &ThemeController::changed, this,
            [&] { seenAtNotify << show(p().getString(QStringLiteral("bx_theme_mode"))); });

    // System is what init read with nothing stored, so this neither notifies nor writes.
    theme.setMode(ThemeMode::system);
    QVERIFY(seenAtNotify.isEmpty());
    QVERIFY(!p().contains(QStringLiteral("bx_theme_mode")));

    theme.setMode(ThemeMode::dark);
    QCOMPARE(seenAtNotify, QStringList{QStringLiteral("<none>")});
    QCOMPARE(p().getString(QStringLiteral("bx_theme_mode")), std::optional<QString>(QStringLiteral("dark")));
    theme.setMode(ThemeMode::dark);
    QCOMPARE(seenAtNotify.size(), 1);

    // The listener still sees "dark" because notification comes before the write, and system is
    // then written explicitly as "system" rather than the key being removed.
    theme.setMode(ThemeMode::system);
    QCOMPARE(seenAtNotify.size(), 2);
    QCOMPARE(seenAtNotify.last(), QStringLiteral("dark"));
    QCOMPARE(p().getString(QStringLiteral("bx_theme_mode")), std::optional<QString>(QStringLiteral("system")));
}

// ---- LocaleController ----

void TestSettingsStores::localeParsing_data()
{
    QTest::addColumn<QString>("stored"); // "<none>" for absent
    QTest::addColumn<QString>("code");
    // Only the exact codes "ar" and "en" load; a region suffix with either separator, other case,
    // surrounding blanks, another language or empty text all load as "en".
    QTest::newRow("absent") << "<none>"
                            << "en";
    QTest::newRow("ar") << "ar"
                        << "ar";
    QTest::newRow("en") << "en"
                        << "en";
    QTest::newRow("ar with a country") << "ar-EG"
                                       << "en";
    QTest::newRow("ar with a country, underscore") << "ar_SA"
                                                   << "en";
    QTest::newRow("capital AR") << "AR"
                                << "en";
    QTest::newRow("blank around") << " ar "
                                  << "en";
    QTest::newRow("another language") << "fr"
                                      << "en";
    QTest::newRow("empty") << ""
                           << "en";
}

void TestSettingsStores::localeParsing()
{
    QFETCH(QString, stored);
    QFETCH(QString, code);
    if (stored != QLatin1String("<none>"))
        p().setString(QStringLiteral("bx_locale"), stored);
    LocaleController locale;
    QSignalSpy spy(&locale, &LocaleController::changed);
    locale.init();
    QCOMPARE(locale.code(), code);
    QCOMPARE(spy.count(), 1);
}

void TestSettingsStores::localeSetCode()
{
    LocaleController locale;
    locale.init();
    // The default English locale runs left to right.
    QCOMPARE(locale.locale().language(), QLocale::English);
    QCOMPARE(locale.locale().textDirection(), Qt::LeftToRight);

    QStringList seenAtNotify;
    QStringList codeAtNotify;
    connect(&locale, &LocaleController::changed, this, [&] {
        seenAtNotify << show(p().getString(QStringLiteral("bx_locale")));
        codeAtNotify << locale.code();
    });

    // "en" is already the loaded code, so nothing notifies and nothing is written.
    locale.setCode(QStringLiteral("en"));
    QVERIFY(seenAtNotify.isEmpty());
    QVERIFY(!p().contains(QStringLiteral("bx_locale")));

    locale.setCode(QStringLiteral("ar"));
    QCOMPARE(seenAtNotify, QStringList{QStringLiteral("<none>")});
    QCOMPARE(codeAtNotify, QStringList{QStringLiteral("ar")});
    QCOMPARE(p().getString(QStringLiteral("bx_locale")), std::optional<QString>(QStringLiteral("ar")));
    // Setting "ar" also switches the derived locale to Arabic, which runs right to left.
    QCOMPARE(locale.locale().language(), QLocale::Arabic);
    QCOMPARE(locale.locale().textDirection(), Qt::RightToLeft);

    // Any text is stored as given; only loading is strict.
    locale.setCode(QStringLiteral("ar-EG"));
    QCOMPARE(locale.code(), QStringLiteral("ar-EG"));
    QCOMPARE(p().getString(QStringLiteral("bx_locale")), std::optional<QString>(QStringLiteral("ar-EG")));
    LocaleController again;
    again.init();
    // Reloading applies the strict parsing, so "ar-EG" stored by setCode comes back as "en".
    QCOMPARE(again.code(), QStringLiteral("en"));
}

// A pinned id remembers the key first seen under it (trust on first use) beside the id, refuses
// another key under that id, and forgets the key when the id changes.
void TestSettingsStores::pinnedKeyHoldsTheKey()
{
    // BX_TEST_DATA_DIR comes from the build; the vectors file supplies two distinct public keys in
    // PEM form.
    QFile file(QStringLiteral(BX_TEST_DATA_DIR "/cap_vectors.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Json vectors = json::parse(file.readAll());
    const QString first = json::toQString(vectors["keys"][0]["spki_pem"]);
    const QString other = json::toQString(vectors["keys"][1]["spki_pem"]);
    // An empty fingerprint would make the later comparisons pass vacuously, hence the check.
    const QString firstFingerprint = capverify::keyFingerprint(first).value_or(QString());
    QVERIFY(!firstFingerprint.isEmpty());
    const QString key = QStringLiteral("bx_pinned_key_fp");

    SovereigntyStore store;
    store.init();
    // Nothing pinned: every key, nothing stored.
    QVERIFY(store.acceptKey(QStringLiteral("k1"), first));
    QVERIFY(!p().contains(key));

    // A pin written before fingerprints were kept takes the first key it is shown.
    p().setString(QStringLiteral("bx_pinned_key_id"), QStringLiteral("k1"));
    // init re-reads the preferences, so the store now holds pin "k1" with no fingerprint beside
    // it.
    store.init();
    QCOMPARE(store.pinnedKeyFingerprint(), QString());
    // A key offered under an id other than the pin is refused and leaves no fingerprint behind.
    QVERIFY(!store.acceptKey(QStringLiteral("k2"), first)); // another id teaches nothing
    QVERIFY(!p().contains(key));
    QSignalSpy spy(&store, &SovereigntyStore::changed);
    // The first key offered under the pinned id is accepted, its fingerprint written and a
    // notification sent once.
    QVERIFY(store.acceptKey(QStringLiteral("k1"), first));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(p().getString(key), std::optional<QString>(firstFingerprint));
    QCOMPARE(store.pinnedKeyFingerprint(), firstFingerprint);

    // From then on only that key, also after a restart.
    SovereigntyStore again;
    again.init();
    QCOMPARE(again.pinnedKeyFingerprint(), firstFingerprint);
    // A different key under the same id is refused once a fingerprint is held, even in a freshly
    // loaded store.
    QVERIFY(!again.acceptKey(QStringLiteral("k1"), other));
    QVERIFY(again.acceptKey(QStringLiteral("k1"), first));
    QCOMPARE(p().getString(key), std::optional<QString>(firstFingerprint));

    // A new pin starts afresh and takes its own first key.
    again.setPinnedKeyId(QStringLiteral("k2"));
    // Changing the pinned id writes an empty fingerprint, so the next key under the new id is
    // learned afresh.
    QCOMPARE(p().getString(key), std::optional<QString>(QString()));
    QVERIFY(again.acceptKey(QStringLiteral("k2"), other));
    // keyFingerprint returns an optional, so the stored value is compared with it as an optional.
    QCOMPARE(p().getString(key), capverify::keyFingerprint(other));
    QVERIFY(!again.acceptKey(QStringLiteral("k2"), first));
}

// Runs the cases under a core application with no GUI.
QTEST_GUILESS_MAIN(TestSettingsStores)
#include "tst_settings_stores.moc"
