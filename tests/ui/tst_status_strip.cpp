// The status strip against the fake server: one load of the features and the mentor status when
// first shown, every chip state, the run shield following the sovereignty store, and the pictures
// in both themes and languages.

#include "kit_fixture.h"
#include "visible_text.h"

#include "chat/server_status.h"
#include "core/api.h"
#include "run_task.h"
#include "signed_in.h"
#include "ui/chat/status_strip.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Method and paths of the requests the strip sends when it loads, plus the health check that
// laterRequest uses.
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kFeatures = QByteArrayLiteral("/api/governance/my-features");
const QByteArray kMentor = QByteArrayLiteral("/api/mentor/status");
const QByteArray kHealth = QByteArrayLiteral("/health");

} // namespace

class TestStatusStrip : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void states_data();
    void states();
    void loadsOnceWhenFirstShown();
    void shieldFollowsTheStore();
    void picture_data();
    void picture();

private:
    // A strip shown once the server answers so; waits for its loads.
    StatusStrip *shownWith(const FakeAnswer &features, const FakeAnswer &mentor);
    // Asks the server something on the session and waits for the answer: whatever the strip sent
    // before reached the server first.
    void laterRequest();

    // Owns the fake server and the sovereignty store; the two pointers below only borrow them.
    std::unique_ptr<SignedIn> m_account;
    FakeServer *m_server = nullptr;
    SovereigntyStore *m_sovereignty = nullptr;
    // Owns the strip's parent row, and so the strip; m_strip only points into it.
    std::unique_ptr<QWidget> m_bar;
    StatusStrip *m_strip = nullptr;
};

void TestStatusStrip::init()
{
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    m_server = m_account->server.get();
    m_sovereignty = m_account->sovereignty.get();
}

void TestStatusStrip::cleanup()
{
    // The row, and with it the strip, goes before the account whose session and sovereignty store
    // the strip uses.
    m_bar.reset();
    m_strip = nullptr;
    m_account.reset();
}

StatusStrip *TestStatusStrip::shownWith(const FakeAnswer &features, const FakeAnswer &mentor)
{
    // Defaults answer every later request on these paths, so a second load would get the same
    // answers.
    m_server->setDefault(kGet, kFeatures, features);
    m_server->setDefault(kGet, kMentor, mentor);
    // The strip sits in a bar as the title bar holds it: at the start, the rest stretching.
    m_bar = std::make_unique<QWidget>();
    auto *row = new QHBoxLayout(m_bar.get());
    m_strip = new StatusStrip(new ServerStatus(m_account->session.get()), m_sovereignty, m_bar.get());
    row->addWidget(m_strip);
    row->addStretch(1);
    m_bar->resize(720, 40);
    m_bar->show();
    // A null result tells the caller the flags never loaded; every caller wraps it in QVERIFY.
    if (!waits::until([&] { return m_strip->serverStatus()->flagsLoaded(); }))
        return nullptr;
    return m_strip;
}

void TestStatusStrip::laterRequest()
{
    m_server->setDefault(kGet, kHealth, FakeAnswer::json(200, {{"status", "ok"}}));
    // Counting before and after shows that this request, and not an earlier one, was answered.
    const qsizetype before = m_server->requests(kGet, kHealth).size();
    waitTask(ApiClient(m_account->session.get()).health());
    QCOMPARE(m_server->requests(kGet, kHealth).size(), before + 1);
}

void TestStatusStrip::states_data()
{
    QTest::addColumn<int>("featuresStatus");
    QTest::addColumn<Json>("features");
    QTest::addColumn<int>("mentorStatus");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("texts");

    const Json strict = {{"sovereignty_mode", "strict"}, {"web_enabled", true}, {"audit", true}};
    const Json mentor = {{"ready", true}, {"model", "qwen-mentor"}};
    const QString dot = QStringLiteral(" \u00B7 ");
    // Chip texts join a label and a value with a middle dot, e.g. "Web · On".
    const QStringList strictTexts{"Strict" + dot + "Sealed", "Web" + dot + "On", "Audit" + dot + "On"};

    QTest::newRow("all chips") << 200 << strict << 200 << QStringList{"mode", "web", "audit", "mentor"}
                               << (QStringList(strictTexts) << "Mentor" + dot + "qwen-mentor");
    // A refused feature load hides every chip, the mentor chip too, even though the mentor status
    // answered 200.
    QTest::newRow("features refused") << 403 << strict << 200 << QStringList() << QStringList();
    // No features means no chips, even with a ready mentor.
    QTest::newRow("features empty, mentor ready") << 200 << Json::object() << 200 << QStringList() << QStringList();
    // A failed mentor status drops only the mentor chip.
    QTest::newRow("mentor fails") << 200 << strict << 500 << QStringList{"mode", "web", "audit"} << strictTexts;
    // A mode other than strict shows its name alone; a missing web flag still shows "Web · Off", a
    // missing audit flag shows no audit chip, and a 404 mentor status shows no mentor chip.
    QTest::newRow("standard, web off, no audit")
        << 200 << Json{{"sovereignty_mode", "Standard"}} << 404 << QStringList{"mode", "web"}
        << QStringList{"Standard", "Web" + dot + "Off"};
}

void TestStatusStrip::states()
{
    QFETCH(int, featuresStatus);
    QFETCH(Json, features);
    QFETCH(int, mentorStatus);
    QFETCH(QStringList, names);
    QFETCH(QStringList, texts);

    // Every row gets the same mentor body; only its status code changes.
    const Json mentor = {{"ready", true}, {"model", "qwen-mentor"}};
    QVERIFY(shownWith(FakeAnswer::json(featuresStatus, features), FakeAnswer::json(mentorStatus, mentor)));
    QStringList shownNames;
    QStringList shownTexts;
    for (StatusChip *chip : m_strip->chipWidgets()) {
        QVERIFY(chip->isVisible());
        shownNames << chip->chip().name;
        shownTexts << chip->accessibleName();
    }
    QCOMPARE(shownNames, names);
    QCOMPARE(shownTexts, texts);
    // Nothing to show takes no room in the bar.
    if (names.isEmpty())
        QCOMPARE(m_strip->sizeHint().width(), 0);
    else
        QVERIFY(m_strip->sizeHint().width() > 0);
}

void TestStatusStrip::loadsOnceWhenFirstShown()
{
    m_server->setDefault(kGet, kFeatures, FakeAnswer::json(200, {{"sovereignty_mode", "strict"}}));
    m_server->setDefault(kGet, kMentor, FakeAnswer::json(200, {{"ready", false}}));
    StatusStrip strip(new ServerStatus(m_account->session.get()), m_sovereignty);
    laterRequest();
    // laterRequest has already been answered, so a request the strip sent would have reached the
    // server first; a count of zero therefore means nothing was sent before show.
    QCOMPARE(m_server->requests(kGet, kFeatures).size(), 0); // nothing before it shows
    strip.show();
    BX_TRY_VERIFY(strip.serverStatus()->flagsLoaded());
    // Hiding and showing again must not load a second time; the later request then proves that no
    // second load is still on its way.
    strip.hide();
    strip.show();
    laterRequest();
    QCOMPARE(m_server->requests(kGet, kFeatures).size(), 1);
    QCOMPARE(m_server->requests(kGet, kMentor).size(), 1);
}

void TestStatusStrip::shieldFollowsTheStore()
{
    QVERIFY(shownWith(FakeAnswer::json(200, {{"sovereignty_mode", "strict"}}),
                      FakeAnswer::json(200, {{"ready", true}, {"model", "m"}})));
    // Mode, web and mentor: strict mode with no web flag still gets a web chip showing Off.
    QCOMPARE(m_strip->chips().size(), 3);
    // A run that reached the network through web_fetch and used a model that is not local, which
    // makes the shield a warning.
    m_sovereignty->setManifest(
        Json{{"egressed", true}, {"egress_tools", Json::array({"web_fetch"})}, {"model_local", false}});
    QCOMPARE(m_strip->chips().size(), 4);
    // The shield comes before the mentor chip.
    const StatusChip *shield = m_strip->chipWidgets().at(2);
    QCOMPARE(shield->chip().name, QStringLiteral("shield"));
    QCOMPARE(shield->chip().tone, status_chips::Tone::warn);
    QCOMPARE(visible(shield->toolTip()), QStringLiteral("This run reached the network: web_fetch. \u00B7 cloud model"));
    QCOMPARE(shield->accessibleDescription(), shield->toolTip());
    // An empty manifest keeps the shield, now reading On-prem; only clearRun removes it.
    m_sovereignty->setManifest(Json::object());
    QCOMPARE(m_strip->chipWidgets().at(2)->chip().text, QStringLiteral("On-prem"));
    m_sovereignty->clearRun();
    QCOMPARE(m_strip->chips().size(), 3);
    QCOMPARE(m_strip->chipWidgets().at(2)->chip().name, QStringLiteral("mentor"));
}

void TestStatusStrip::picture_data()
{
    addLookRows();
}

void TestStatusStrip::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    const LookScope look(dark, language);

    // Set before the strip is shown, so the shield is already in the picture.
    m_sovereignty->setManifest(Json{{"egress_attestable", false}, {"unobservable_tools", Json::array({"run_shell"})}});
    QVERIFY(shownWith(FakeAnswer::json(200, {{"sovereignty_mode", "strict"}, {"web_enabled", false}, {"audit", true}}),
                      FakeAnswer::json(200, {{"ready", true}, {"model", "qwen2.5-coder"}})));
    // The row is a top-level widget, so it takes the direction set by the look explicitly.
    m_bar->setLayoutDirection(QGuiApplication::layoutDirection());
    // Gives the loaded chips time to lay out before the grab.
    QTest::qWait(50);
    const QImage shot = m_bar->grab().toImage();
    const QString name = LookScope::fileName(QStringLiteral("status_strip"), dark, language);
    QVERIFY(shot.save(screenshotPath(name)));
}

QTEST_MAIN(TestStatusStrip)
#include "tst_status_strip.moc"
