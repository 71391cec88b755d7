/*
 * Tests the services a ChatController sets up for the chat page: the model and resource catalogue,
 * the feature flags and the USB and endpoint sensors they gate, the workspace picker, and composer
 * image and document attachments. init gives every test a freshly started signed-in account backed
 * by a fake server. makeController then builds the controller from that account's stores, with
 * hooks that stand in for machine access and timings that shorten its timers. Each test sets
 * canned server answers, drives a service through its coroutines with waitTask, and checks the
 * requests sent, the chat store and the notices caught by a QSignalSpy on snackRequested.
 * ScriptedPrompts answers every dialog ahead of time and records what it was asked.
 */
#include "chat/chat_controller.h"
#include "chat/chat_prompts.h"
#include "chat/composer_attachments.h"
#include "chat/feature_flags.h"
#include "chat/server_catalogue.h"
#include "chat/workspace_picker.h"
#include "core/api_session.h"
#include "core/i18n/strings.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "core/state/token_vault.h"
#include "fake_server.h"
#include "run_task.h"
#include "signed_in_chat.h"
#include "stream_frames.h"
#include "visible_text.h"
#include "waits.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// HTTP methods and paths that the fake server matches for canned answers and recorded requests.
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kModels = QByteArrayLiteral("/models");
const QByteArray kFeatures = QByteArrayLiteral("/api/governance/my-features");
const QByteArray kResources = QByteArrayLiteral("/api/resources/mine");
const QByteArray kUpload = QByteArrayLiteral("/api/uploads");
const QByteArray kUsbEvent = QByteArrayLiteral("/api/governance/usb-event");
const QByteArray kEndpoint = QByteArrayLiteral("/api/governance/endpoint-report");

// One entry of the /models answer. A reason key is added only when the reason is non-empty, so an
// available model carries none.
Json cloudModel(const char *name, bool available = true, const char *reason = "")
{
    Json model = {{"name", name}, {"source", "cloud"}, {"available", available}};
    if (*reason)
        model["reason"] = reason;
    return model;
}

// The user's answers, given ahead.
class ScriptedPrompts : public ChatPrompts {
public:
    // Paths that pickFiles returns on every call; tests replace the list between picks.
    QStringList files;
    // Returned as is by pickFolder. Left empty, it answers as a cancelled dialog would.
    std::optional<QString> folder;
    // The arguments of the last pickFiles and pickFolder calls, kept so tests can check what the
    // controller asked with. Empty filters also show that pickFiles was never called.
    QStringList lastFilters;
    QString lastFilterLabel;
    QString lastAcceptLabel;
    // Every confirmation is answered yes.
    QCoro::Task<bool> confirm(QString, QString) override { co_return true; }
    // Every password prompt comes back with no answer.
    QCoro::Task<std::optional<QString>> askPassword(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString acceptLabel) override
    {
        lastAcceptLabel = acceptLabel;
        co_return folder;
    }
    QCoro::Task<QStringList> pickFiles(QString, QString filterLabel, QStringList patterns) override
    {
        lastFilterLabel = filterLabel;
        lastFilters = patterns;
        co_return files;
    }
};

} // namespace

// Slots ending in _data feed table rows to the slot of the same name. The private helpers reach
// the controller's services through m_ctl, so they are valid only after makeController has run.
class TestPageServices : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void modelLoad_data();
    void modelLoad();
    void unavailableOfferOncePerChatAndModel();
    void resourcesLoad_data();
    void resourcesLoad();
    void featuresLoad_data();
    void featuresLoad();
    void analysisOffDropsImagesWithNotice();
    void usbReportsOnlyWhileSensorsOn();
    void endpointScansNeverOverlap();
    void workspace();

    void imageDataUrl_data();
    void imageDataUrl();
    void pickImages();
    void paste_data();
    void paste();
    void documents();
    void uploadTimesOut();
    void removeDocument_data();
    void removeDocument();

private:
    // Timings and hooks are passed by value, so each test adjusts its own copy before the
    // controller is built.
    void makeController(ChatController::Hooks hooks = {}, ChatController::Timings timings = {});
    // Creates a file of the given size in the account's directory. QFile::resize fills the file
    // with zero bytes, and an empty path comes back if the file cannot be opened.
    QString writeFile(const QString &name, qint64 size);
    QString activeChat() const { return m_account->chats->activeId().value_or(QString()); }
    ServerCatalogue *catalogue() const { return m_ctl->catalogue(); }
    FeatureFlags *flags() const { return m_ctl->features(); }
    ComposerAttachments *attachments() const { return m_ctl->attachments(); }
    WorkspacePicker *picker() const { return m_ctl->workspace(); }

    // Owns the signed-in state and the fake server; it is rebuilt for each test in init.
    std::unique_ptr<SignedIn> m_account;
    // Passed to the controller by pointer. As a member it outlives every controller the test
    // builds.
    ScriptedPrompts m_prompts;
    // Built from the account's stores, so cleanup releases it before the account.
    std::unique_ptr<ChatController> m_ctl;
};

// A failed start fails the test before its body runs.
void TestPageServices::init()
{
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    // Clears scripted answers and recorded arguments left by the previous test.
    m_prompts = ScriptedPrompts();
}

void TestPageServices::cleanup()
{
    m_ctl.reset();
    m_account.reset();
}

// Any earlier controller is destroyed first, so one test may rebuild with other hooks. A frame
// interval of 0 is forced. With default timings the controller starts its loads on its own, which
// resourcesLoad and featuresLoad wait for. Tests that set startServices to false call the loads
// themselves.
void TestPageServices::makeController(ChatController::Hooks hooks, ChatController::Timings timings)
{
    m_ctl.reset();
    timings.frameMs = 0;
    // The sensors of this machine stay out of it unless a test brings its own.
    if (!hooks.endpointScan)
        hooks.endpointScan = []() -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
    if (!hooks.usbAttached)
        hooks.usbAttached = []() -> QCoro::Task<QList<UsbDevice>> { co_return {}; };
    // The stores come from the signed-in account and the dialogs from m_prompts.
    const ChatController::Services stores = chatServices(*m_account, &m_prompts);
    m_ctl = std::make_unique<ChatController>(stores, timings, std::move(hooks));
    m_ctl->open();
}

QString TestPageServices::writeFile(const QString &name, qint64 size)
{
    const QString path = m_account->dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.resize(size);
    return path;
}

// The three chats start on m-old, m-gone and m-old, and modelsAfter lists their models in that
// order, with "" meaning the default. For example, when only m-gone and m-keep are offered, chats
// a and c lose m-old, b keeps m-gone, and m-old is named in one notice although two chats used it.
// An empty list or a failed load clears nothing.
void TestPageServices::modelLoad_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("modelsAfter"); // chat a, chat b, chat c
    QTest::addColumn<QStringList>("snacks");
    const QString notice = QStringLiteral(
        "m-old is no longer available to you, so the chats that used it now use the default model.");
    const QString two = QStringLiteral(
        "m-old, m-gone is no longer available to you, so the chats that used it now use the default model.");
    QTest::newRow("all still offered") << 200 << QStringList{"m-old", "m-gone", "m-keep"}
                                       << QStringList{"m-old", "m-gone", "m-old"} << QStringList{};
    QTest::newRow("one gone from two chats: one notice")
        << 200 << QStringList{"m-gone", "m-keep"} << QStringList{"", "m-gone", ""} << QStringList{notice};
    QTest::newRow("two gone: each named once, first seen first")
        << 200 << QStringList{"m-keep"} << QStringList{"", "", ""} << QStringList{two};
    QTest::newRow("an empty list clears nothing")
        << 200 << QStringList{} << QStringList{"m-old", "m-gone", "m-old"} << QStringList{};
    QTest::newRow("a failed load clears nothing")
        << 500 << QStringList{} << QStringList{"m-old", "m-gone", "m-old"} << QStringList{};
}

void TestPageServices::modelLoad()
{
    QFETCH(int, status);
    QFETCH(QStringList, offered);
    QFETCH(QStringList, modelsAfter);
    QFETCH(QStringList, snacks);
    QStringList ids;
    for (const char *model : {"m-old", "m-gone", "m-old"}) {
        const QString id = m_account->chats->newChat().id;
        m_account->chats->setModel(id, QString::fromLatin1(model));
        ids << id;
    }
    Json list = Json::array();
    for (const QString &name : offered)
        list.push_back(cloudModel(name.toUtf8().constData()));
    // Every GET /models gets this answer, however many loads run.
    m_account->server->setDefault(kGet, kModels, FakeAnswer::json(status, Json{{"models", list}}));
    ChatController::Timings timings;
    // No background loads start, so the only model load is the one the test calls.
    timings.startServices = false;
    makeController({}, timings);
    QSignalSpy snackSpy(m_ctl.get(), &ChatController::snackRequested);
    waitTask(catalogue()->loadModels());
    // A failed load leaves the catalogue with no models.
    QCOMPARE(catalogue()->models().size(), status == 200 ? offered.size() : 0);
    QStringList after;
    for (const QString &id : ids)
        after << m_account->chats->byId(id)->model.value_or(QString());
    QCOMPARE(after, modelsAfter);
    QStringList seen;
    for (const QList<QVariant> &args : snackSpy) {
        seen << args.at(0).value<Notice>().text;
        // Lost models are told for longer than a short notice.
        QCOMPARE(args.at(0).value<Notice>().durationMs, 8'000);
    }
    QCOMPARE(visible(seen), snacks);
}

void TestPageServices::unavailableOfferOncePerChatAndModel()
{
    const QString chatId = m_account->chats->newChat().id;
    m_account->chats->setModel(chatId, QStringLiteral("m-down"));
    // m-down is listed but unavailable, with a reason that the offer repeats.
    const Json list = Json::array({cloudModel("m-down", false, "quota used up"), cloudModel("m-up")});
    m_account->server->setDefault(kGet, kModels, FakeAnswer::json(200, Json{{"models", list}}));
    ChatController::Timings timings;
    timings.startServices = false;
    makeController({}, timings);
    QSignalSpy offers(m_ctl.get(), &ChatController::snackRequested);
    waitTask(catalogue()->loadModels());
    // Loading the models offered the switch once for the chat on m-down.
    QCOMPARE(offers.size(), 1);
    const Notice offer = offers.at(0).at(0).value<Notice>();
    QCOMPARE(visible(offer.text), QStringLiteral("The model this chat uses is unavailable: quota used up"));
    QCOMPARE(offer.actionLabel, QStringLiteral("Use default"));
    QCOMPARE(offer.durationMs, 10'000);
    QVERIFY(offer.persistent);
    QVERIFY(offer.action);
    // Once per chat and model: another load, or a send's check, offers nothing again.
    waitTask(catalogue()->loadModels());
    catalogue()->offerClearIfUnavailable(chatId);
    QCOMPARE(offers.size(), 1);
    // A usable model offers nothing; the action puts the chat on the default.
    offer.action();
    QVERIFY(!m_account->chats->byId(chatId)->model);
    // The chat now uses the default, so checking again offers nothing.
    catalogue()->offerClearIfUnavailable(chatId);
    QCOMPARE(offers.size(), 1);
}

// Entries that are not objects, such as 3 and "x", are dropped while the rest are kept. A failed
// answer or a body that is not JSON leaves no resources.
void TestPageServices::resourcesLoad_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("count");
    QTest::newRow("two resources") << 200 << QByteArray(R"({"resources":[{"name":"db"},{"name":"wiki"}]})") << 2;
    QTest::newRow("partial: non-maps left out") << 200 << QByteArray(R"({"resources":[{"name":"db"},3,"x"]})") << 1;
    QTest::newRow("failed") << 500 << QByteArray(R"({"detail":"boom"})") << 0;
    QTest::newRow("not json") << 200 << QByteArray("<html>") << 0;
}

void TestPageServices::resourcesLoad()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, count);
    m_account->server->setDefault(kGet, kResources, FakeAnswer::raw(status, body, "application/json"));
    makeController();
    // The controller asks for resources once on its own when it opens.
    BX_TRY_COMPARE(m_account->server->requests(kGet, kResources).size(), 1);
    BX_TRY_COMPARE(catalogue()->resources().size(), count);
    // Nothing changes them afterwards: a model load answered after them has come and gone.
    waitTask(catalogue()->loadModels());
    QCOMPARE(catalogue()->resources().size(), count);
}

// applied says whether featuresChanged fires. An enabled_features value that is not a list, or a
// list with a non-text entry, throws the whole answer away, and no change is signalled. A 500 is
// still applied, with every flag off, and an endpoint_sensor that is not a bool reads as off.
void TestPageServices::featuresLoad_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("applied");
    QTest::addColumn<bool>("analysis");
    QTest::addColumn<bool>("sensors");
    QTest::newRow("image analysis and sensors on")
        << 200 << QByteArray(R"({"enabled_features":["multimodal.image_analysis"],"endpoint_sensor":true})") << true
        << true << true;
    QTest::newRow("features absent") << 200 << QByteArray(R"({"endpoint_sensor":false})") << true << false << false;
    QTest::newRow("sensor flag not a bool")
        << 200 << QByteArray(R"({"endpoint_sensor":"yes"})") << true << false << false;
    QTest::newRow("features not a list: ignored")
        << 200 << QByteArray(R"({"enabled_features":"multimodal.image_analysis","endpoint_sensor":true})") << false
        << false << false;
    QTest::newRow("a non-text feature: ignored")
        << 200 << QByteArray(R"({"enabled_features":["multimodal.image_analysis",1]})") << false << false << false;
    QTest::newRow("failed: all off") << 500 << QByteArray(R"({"detail":"x"})") << true << false << false;
}

void TestPageServices::featuresLoad()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, applied);
    QFETCH(bool, analysis);
    QFETCH(bool, sensors);
    m_account->server->setDefault(kGet, kFeatures, FakeAnswer::raw(status, body, "application/json"));
    makeController();
    // The spy is made before the first load is waited on, so a signal from that load is still
    // counted.
    QSignalSpy changed(flags(), &FeatureFlags::featuresChanged);
    BX_TRY_COMPARE(m_account->server->requests(kGet, kFeatures).size(), 1);
    if (applied)
        BX_TRY_COMPARE(changed.size(), 1);
    // The first load has settled, whether it applied the flags or not.
    BX_TRY_VERIFY(flags()->featuresLoad() && flags()->featuresLoad()->isDone());
    // Once the load is done, no second change signal has come.
    QCOMPARE(changed.size(), applied ? 1 : 0);
    QCOMPARE(flags()->imageAnalysis(), analysis);
    QCOMPARE(flags()->sensorsEnabled(), sensors);
}

void TestPageServices::analysisOffDropsImagesWithNotice()
{
    // The first features request enables image analysis, and every later one fails with 500.
    m_account->server->enqueue(
        kGet, kFeatures, FakeAnswer::json(200, Json{{"enabled_features", Json::array({"multimodal.image_analysis"})}}));
    m_account->server->setDefault(kGet, kFeatures, FakeAnswer::json(500, Json{{"detail", "down"}}));
    ChatController::Timings timings;
    // The long interval keeps a periodic load from running before the explicit load below.
    timings.featuresEveryMs = 100'000;
    makeController({}, timings);
    BX_TRY_VERIFY(flags()->imageAnalysis());
    attachments()->setImages({QStringLiteral("data:image/png;base64,AAAA")});
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    // The next load fails, which reads as every flag off.
    waitTask(flags()->load());
    QVERIFY(!flags()->imageAnalysis());
    // Losing image analysis drops the images already attached and shows one notice with the
    // translated text.
    QVERIFY(attachments()->images().isEmpty());
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(snacks.at(0).at(0).value<Notice>().text, L10nX::tr(QStringLiteral("images_dropped")));
}

void TestPageServices::usbReportsOnlyWhileSensorsOn()
{
    int looks = 0;
    ChatController::Hooks hooks;
    // Counts every look at the drives and always reports the same two devices, A then B.
    hooks.usbAttached = [&looks]() -> QCoro::Task<QList<UsbDevice>> {
        ++looks;
        co_return QList<UsbDevice>{{QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("/m/a")},
                                   {QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("/m/b")}};
    };
    // The report body sent for each device holds its label only.
    hooks.usbReport = [](UsbDevice device) -> QCoro::Task<Json> {
        co_return Json{{"label", json::toStd(device.label)}};
    };
    m_account->server->setDefault(kGet, kFeatures, FakeAnswer::json(200, Json{{"endpoint_sensor", false}}));
    m_account->server->setDefault(kPost, kUsbEvent, FakeAnswer::json(200, Json::object()));
    // The drives are looked at every 20 ms and the flags asked again every 100 ms: by the flags'
    // next request or load, several looks have had their turn.
    ChatController::Timings timings;
    timings.usbEveryMs = 20;
    timings.featuresEveryMs = 100;
    makeController(hooks, timings);
    // Waits for the first features request, then for a second, so some 20 ms intervals pass while
    // sensors are off.
    BX_TRY_COMPARE(m_account->server->requests(kGet, kFeatures).size(), 1);
    BX_TRY_VERIFY(m_account->server->requests(kGet, kFeatures).size() >= 2);
    // While the sensors are off, the drives are never looked at and nothing is posted.
    QCOMPARE(looks, 0);
    QCOMPARE(m_account->server->requests(kPost, kUsbEvent).size(), 0);

    m_account->server->setDefault(kGet, kFeatures, FakeAnswer::json(200, Json{{"endpoint_sensor", true}}));
    waitTask(flags()->load());
    QVERIFY(flags()->sensorsEnabled());
    // Once the sensors are on, one event is posted per device, in the order the hook listed them.
    BX_TRY_VERIFY(m_account->server->requests(kPost, kUsbEvent).size() >= 2);
    const QList<FakeRequest> sent = m_account->server->requests(kPost, kUsbEvent);
    QCOMPARE(json::textOr(sent.at(0).json(), "label"), QStringLiteral("A"));
    QCOMPARE(json::textOr(sent.at(1).json(), "label"), QStringLiteral("B"));

    // An empty object turns the sensor flag off.
    m_account->server->setDefault(kGet, kFeatures, FakeAnswer::json(200, Json::object()));
    waitTask(flags()->load());
    // From the next load on the flags are off for certain; until the one after, no look.
    QSignalSpy loads(flags(), &FeatureFlags::featuresChanged);
    QVERIFY(waits::emitted(loads));
    // The look count after the first load with sensors off.
    const int quiet = looks;
    QVERIFY(waits::emitted(loads, 2));
    QCOMPARE(looks, quiet);
}

void TestPageServices::endpointScansNeverOverlap()
{
    int scans = 0;
    int running = 0;
    int most = 0;
    ChatController::Hooks hooks;
    // Tracks how many scans run at once. Each scan sleeps 800 ms, so the two loads below land
    // while the first scan is still running.
    hooks.endpointScan = [&]() -> QCoro::Task<std::optional<Json>> {
        ++scans;
        most = std::max(most, ++running);
        co_await async::sleepMs(800);
        --running;
        co_return Json{{"connections", Json::array()}};
    };
    m_account->server->setDefault(kGet, kFeatures, FakeAnswer::json(200, Json{{"endpoint_sensor", true}}));
    m_account->server->setDefault(kPost, kEndpoint, FakeAnswer::json(200, Json::object()));
    makeController(hooks);
    // The sensors are on from the first load, so one scan starts.
    BX_TRY_COMPARE(scans, 1);
    waitTask(flags()->load());
    waitTask(flags()->load());
    BX_TRY_COMPARE(m_account->server->requests(kPost, kEndpoint).size(), 1);
    // At no point did two scans run together.
    QCOMPARE(most, 1);
    // The loads that came during the scan did not start a second scan.
    QCOMPARE(scans, 1);
}

// Picking a folder sets it on the active chat, a cancelled pick leaves it unchanged, and
// setHomeWorkspace clears it.
void TestPageServices::workspace()
{
    makeController();
    m_prompts.folder = m_account->dir->path();
    waitTask(picker()->pickWorkspace());
    QCOMPARE(m_prompts.lastAcceptLabel, QStringLiteral("Use as workspace"));
    const QString chatId = activeChat();
    // An active chat exists after the pick.
    QVERIFY(!chatId.isEmpty());
    QCOMPARE(m_account->chats->byId(chatId)->workspace.value_or(QString()), m_account->dir->path());
    m_prompts.folder.reset();
    waitTask(picker()->pickWorkspace());
    QCOMPARE(m_account->chats->byId(chatId)->workspace.value_or(QString()), m_account->dir->path());
    picker()->setHomeWorkspace();
    QVERIFY(!m_account->chats->byId(chatId)->workspace);
}

// The MIME type follows the extension without regard to case: JPG and jpeg both give jpeg. A bmp
// file and a name with no extension give png. Only the last path part counts, so "C:\\x.jpg\\shot"
// gives png despite the dot in the folder name.
void TestPageServices::imageDataUrl_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("bmp as png") << "/p/a.bmp"
                                << "data:image/png;base64,";
    QTest::newRow("JPG as jpeg") << "/p/a.JPG"
                                 << "data:image/jpeg;base64,";
    QTest::newRow("jpeg") << "/p/a.jpeg"
                          << "data:image/jpeg;base64,";
    QTest::newRow("webp") << "/p/a.webp"
                          << "data:image/webp;base64,";
    QTest::newRow("gif") << "C:\\x.y\\a.gif"
                         << "data:image/gif;base64,";
    QTest::newRow("no dot in the name") << "C:\\x.jpg\\shot"
                                        << "data:image/png;base64,";
}

void TestPageServices::imageDataUrl()
{
    QFETCH(QString, path);
    QFETCH(QString, prefix);
    // "abc" in base64 is "YWJj", so each result is the prefix followed by that text.
    QCOMPARE(ComposerAttachments::imageDataUrl(path, QByteArray("abc")), prefix + QStringLiteral("YWJj"));
}

void TestPageServices::pickImages()
{
    ChatController::Timings timings;
    timings.startServices = false;
    makeController({}, timings);
    // Without image analysis nothing is asked.
    m_prompts.files = {writeFile(QStringLiteral("a.png"), 10)};
    // With image analysis off, pickImages returns without opening a dialog.
    waitTask(attachments()->pickImages());
    QVERIFY(attachments()->images().isEmpty());
    QVERIFY(m_prompts.lastFilters.isEmpty());

    flags()->setImageAnalysis(true);
    QStringList files;
    // One file over maxImageBytes comes first, followed by seven small bmp files of 3 to 9 bytes.
    files << writeFile(QStringLiteral("big.png"), ComposerAttachments::maxImageBytes + 1);
    for (int i = 0; i < 7; ++i)
        files << writeFile(QStringLiteral("i%1.bmp").arg(i), 3 + i);
    m_prompts.files = files;
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    waitTask(attachments()->pickImages());
    QCOMPARE(m_prompts.lastFilterLabel, QStringLiteral("images"));
    QCOMPARE(m_prompts.lastFilters,
             QStringList({QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"),
                          QStringLiteral("*.webp"), QStringLiteral("*.gif"), QStringLiteral("*.bmp")}));
    // The 9 MB one skipped without a notice; the first six of the rest attached.
    QCOMPARE(attachments()->images().size(), 6);
    // The first attached image is i0.bmp, whose 3 zero bytes become a png data URL because bmp
    // maps to png.
    QCOMPARE(attachments()->images().first(), ComposerAttachments::imageDataUrl(files.at(1), QByteArray(3, '\0')));
    QCOMPARE(snacks.size(), 0);
    // A seventh is not attached.
    m_prompts.files = {writeFile(QStringLiteral("late.png"), 4)};
    waitTask(attachments()->pickImages());
    QCOMPARE(attachments()->images().size(), 6);
}

// A bytes value of -1 means the clipboard holds no image. reads counts calls to the clipboard
// hook. The clipboard is never read when six images are already attached or image analysis is off.
void TestPageServices::paste_data()
{
    QTest::addColumn<bool>("analysis");
    QTest::addColumn<int>("attached");
    QTest::addColumn<int>("bytes"); // -1: no image
    QTest::addColumn<bool>("needsTool");
    QTest::addColumn<int>("reads");
    QTest::addColumn<int>("imagesAfter");
    QTest::addColumn<QString>("snack");
    QTest::newRow("an image") << true << 0 << 5 << false << 1 << 1 << QString();
    QTest::newRow("no image") << true << 0 << -1 << false << 1 << 0 << QString();
    QTest::newRow("no clipboard tool") << true << 0 << -1 << true << 1 << 0
                                       << "To paste images, install xclip (or wl-clipboard on Wayland).";
    QTest::newRow("over 8 MB") << true << 0 << int(ComposerAttachments::maxImageBytes + 1) << false << 1 << 0
                               << QString::fromUtf8("That image is over 8MB — not attached.");
    QTest::newRow("six attached already: not read") << true << 6 << 5 << false << 0 << 6 << QString();
    QTest::newRow("no image analysis: not read") << false << 0 << 5 << false << 0 << 0 << QString();
}

void TestPageServices::paste()
{
    QFETCH(bool, analysis);
    QFETCH(int, attached);
    QFETCH(int, bytes);
    QFETCH(bool, needsTool);
    QFETCH(int, reads);
    QFETCH(int, imagesAfter);
    QFETCH(QString, snack);
    int read = 0;
    ChatController::Hooks hooks;
    // Answers with the row's bytes as an image, or with none, and counts each read.
    hooks.clipboardImage = [&read, bytes, needsTool]() -> QCoro::Task<ClipboardImageResult> {
        ++read;
        ClipboardImageResult result;
        if (bytes >= 0)
            result.bytes = QByteArray(bytes, 'p');
        result.needsTool = needsTool;
        co_return result;
    };
    ChatController::Timings timings;
    timings.startServices = false;
    makeController(hooks, timings);
    flags()->setImageAnalysis(analysis);
    // Fills the composer with the row's number of images before the paste.
    attachments()->setImages(QStringList(attached, QStringLiteral("data:image/png;base64,AA")));
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    waitTask(attachments()->pasteImage());
    QCOMPARE(read, reads);
    QCOMPARE(attachments()->images().size(), imagesAfter);
    // A pasted image is stored as a png data URL of its bytes.
    if (imagesAfter == 1)
        QCOMPARE(attachments()->images().first(),
                 QStringLiteral("data:image/png;base64,") + QByteArray(5, 'p').toBase64());
    QCOMPARE(snacks.size(), snack.isEmpty() ? 0 : 1);
    if (!snack.isEmpty())
        QCOMPARE(snacks.at(0).at(0).value<Notice>().text, snack);
}

void TestPageServices::documents()
{
    ChatController::Timings timings;
    timings.startServices = false;
    makeController({}, timings);
    const QString chatId = m_account->chats->newChat().id;
    // The files are picked in this order: huge.bin over maxDocumentBytes, d0 to d4, refused.txt
    // and bare.txt. The queued answers are used in the same order: five successes, then a 413 with
    // a padded detail, then a 500 with an empty body.
    QStringList files{writeFile(QStringLiteral("huge.bin"), ComposerAttachments::maxDocumentBytes + 1)};
    for (int i = 0; i < 5; ++i) {
        files << writeFile(QStringLiteral("d%1.txt").arg(i), 10);
        m_account->server->enqueue(kPost, kUpload,
                                   FakeAnswer::json(200, Json{{"name", json::toStd(QStringLiteral("d%1.txt").arg(i))},
                                                              {"session_id", "s1"}}));
    }
    files << writeFile(QStringLiteral("refused.txt"), 10) << writeFile(QStringLiteral("bare.txt"), 10);
    m_account->server->enqueue(kPost, kUpload, FakeAnswer::json(413, Json{{"detail", "  too big for the quota  "}}));
    m_account->server->enqueue(kPost, kUpload, FakeAnswer::raw(500, QByteArray(), "application/json"));
    m_prompts.files = files;
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    waitTask(attachments()->pickDocs());
    // The 16 MB one is refused before any upload; the fifth is uploaded but not attached.
    QCOMPARE(m_account->server->requests(kPost, kUpload).size(), 7);
    // The upload carries the id of the chat it belongs to.
    QVERIFY(m_account->server->requests(kPost, kUpload).at(0).body.contains(chatId.toUtf8()));
    QCOMPARE(attachments()->documents().size(), ComposerAttachments::maxDocuments);
    // Documents are attached in the order they were picked, and d3.txt is the fourth.
    QCOMPARE(json::textOr(attachments()->documents().at(3), "name"), QStringLiteral("d3.txt"));
    QVERIFY(!attachments()->uploading());
    QStringList seen;
    for (const QList<QVariant> &args : snacks)
        seen << args.at(0).value<Notice>().text;
    // The 413 detail is trimmed and shown with the file name. The empty 500 reads as a file that
    // could not be read.
    QCOMPARE(visible(seen), (QStringList{QStringLiteral("File too large (15 MB max)"),
                                         QStringLiteral("refused.txt: too big for the quota"),
                                         QStringLiteral("Could not read bare.txt")}));
}

void TestPageServices::uploadTimesOut()
{
    ChatController::Timings timings;
    timings.startServices = false;
    timings.uploadLimitMs = 200;
    makeController({}, timings);
    // The answer comes after 5000 ms, far past the 200 ms upload limit.
    m_account->server->setDefault(kPost, kUpload, FakeAnswer::json(200, Json{{"name", "slow.txt"}}).delayed(5000));
    m_prompts.files = {writeFile(QStringLiteral("slow.txt"), 10)};
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    waitTask(attachments()->pickDocs(), waits::kLimitMs);
    QVERIFY(!attachments()->uploading());
    QVERIFY(attachments()->documents().isEmpty());
    QCOMPARE(snacks.size(), 1);
    // A timed-out upload is not attached, and its notice matches that of a file that could not be
    // read.
    QCOMPARE(visible(snacks.at(0).at(0).value<Notice>().text), QStringLiteral("Could not read slow.txt"));
}

// A 404 counts as removed, since the file is gone either way. A refusal keeps the document and
// shows the server's detail, or fixed text when the body is empty.
void TestPageServices::removeDocument_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("snack");
    QTest::newRow("deleted") << 200 << QByteArray("{}") << true << QString();
    QTest::newRow("already gone") << 404 << QByteArray(R"({"detail":"gone"})") << true << QString();
    QTest::newRow("refused with a message") << 403 << QByteArray(R"({"detail":"not yours"})") << false << "not yours";
    QTest::newRow("refused without one") << 500 << QByteArray() << false
                                         << "That file could not be removed from the appliance.";
}

void TestPageServices::removeDocument()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, removed);
    QFETCH(QString, snack);
    ChatController::Timings timings;
    timings.startServices = false;
    makeController({}, timings);
    // The space and slash in these names exercise the encoding of the delete path.
    const Json doc = {{"name", "a b.txt"}, {"session_id", "s/1"}};
    const Json other = {{"name", "c.txt"}, {"session_id", "s2"}};
    attachments()->setDocuments({doc, other});
    // The name and session id are percent-encoded, "s/1" as "s%2F1" and "a b.txt" as "a%20b.txt",
    // so the slash cannot split the path.
    m_account->server->setDefault(QByteArrayLiteral("DELETE"), QByteArrayLiteral("/api/artifacts/s%2F1/a%20b.txt"),
                                  FakeAnswer::raw(status, body, "application/json"));
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    waitTask(attachments()->removeDocument(doc));
    QCOMPARE(attachments()->documents().size(), removed ? 1 : 2);
    // The other document stays in place whether or not the removal succeeds.
    QVERIFY(attachments()->documents().last() == other);
    QCOMPARE(snacks.size(), snack.isEmpty() ? 0 : 1);
    if (!snack.isEmpty())
        QCOMPARE(snacks.at(0).at(0).value<Notice>().text, snack);
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestPageServices)
#include "tst_page_services.moc"
