#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/report.h"
#include "fake_server.h"
#include "file_size_limit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include "run_task.h"
#include "waits.h"
#include <stdexcept>

using report::ReportedError;

Q_DECLARE_METATYPE(FakeAnswer)

// Compares JSON values by their exact text (types included).
#define QCOMPARE_JSON(actual, expected) QCOMPARE(json::dumpText(actual), json::dumpText(Json(expected)))

namespace {

const QByteArray kPath = "/api/diagnostics/client";
const QString kToken = QStringLiteral("tok-report-1");

Q_LOGGING_CATEGORY(lcTest, "bx.test.reporting")

QStringList g_previousHandlerSaw;
QtMessageHandler g_qtDefault = nullptr;

void previousHandler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtCriticalMsg)
        g_previousHandlerSaw << msg;
    if (g_qtDefault)
        g_qtDefault(type, ctx, msg);
}

class Thrower : public QObject {
    Q_OBJECT
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("event handler failed");
        return QObject::event(e);
    }
};

QCoro::Task<> failingTask()
{
    co_await async::sleepMs(1);
    throw TypeError(QStringLiteral("background task broke"));
}

} // namespace

class TestReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void redaction_data();
    void redaction();
    void secretsNeverSurvive_data();
    void secretsNeverSurvive();
    void ordinaryTextStays_data();
    void ordinaryTextStays();
    void pastedSecretsLeaveNothing_data();
    void pastedSecretsLeaveNothing();
    void pastedLookAlikesStay_data();
    void pastedLookAlikesStay();
    void codeAndKeyFileSecretsLeaveNothing_data();
    void codeAndKeyFileSecretsLeaveNothing();
    void codeAndKeyFileLookAlikesStay_data();
    void codeAndKeyFileLookAlikesStay();
    void redactionKeepsTheSurroundings_data();
    void redactionKeepsTheSurroundings();
    void pastedSecretsNeverLeaveTheMachine_data();
    void pastedSecretsNeverLeaveTheMachine();
    void postedRecord();
    void answers_data();
    void answers();
    void spoolWithoutSession();
    void duplicates();
    void dedupMapEmptiedWhenFull();
    void cutsLongTexts();
    void spoolLineLimit();
    void spoolSizeLimit();
    void refusedSpoolWriteKeepsTheSpool_data();
    void refusedSpoolWriteKeepsTheSpool();
    void flushSendsSomeKeepsRest();
    void flushWithoutSessionOrSpool();
    void reportSpooledDuringFlushSurvives();
    void flushStopsWhenTheSessionChanges();
    void concurrentFlushesPostOnce();
    void reportWhileSendingIsDropped();
    void spoolFolder();
    void qtCriticalMessages();
    void escapedExceptions();
    void spawnedTaskEscape();
    void endingProcessSpools_data();
    void endingProcessSpools();

private:
    std::optional<QString> report(const QString &type, const QString &text, const QString &op = QStringLiteral("op"),
                                  std::optional<QString> stack = std::nullopt)
    {
        return waitTask(report::reportError(ReportedError{type, text}, QStringLiteral("test"), op, stack));
    }
    QList<Json> spoolEntries() const;
    QStringList spoolText() const;
    void writeSpool(const QStringList &lines) const;
    static QString spoolLine(const QString &message, std::optional<int> repeat = std::nullopt);
    QString spoolPath() const { return *report::spoolFilePath(); }

    QTemporaryDir m_appData;
    FakeServer m_server;
    ApiSession m_session;
    qint64 m_now = 1'700'000'000'000;
};

void TestReport::initTestCase()
{
    QVERIFY(m_appData.isValid());
    qputenv("APPDATA", m_appData.path().toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(m_appData.filePath(QStringLiteral("Brindlet/pending-reports.jsonl"))));
    QVERIFY(QDir(m_appData.filePath(QStringLiteral("Brindlet"))).exists());
    QVERIFY(m_server.start());
    report::setSession(&m_session);
    report::setClock([this] { return m_now; });
    // Installed here, once the test runner's own message handler is in place: ours must chain to it.
    g_qtDefault = qInstallMessageHandler(previousHandler);
    report::installGlobalErrorReporting();
}

void TestReport::init()
{
    // A post still under way from the last test would drop this test's reports.
    QVERIFY(waits::until([] { return !report::isSending(); }));
    m_now += 3'600'000; // nothing reported before counts as recent
    m_server.reset();
    QFile::remove(spoolPath());
    m_session.setAddress(m_server.baseUrl());
    m_session.setToken(kToken);
    m_session.limits().reportMs = ApiSession::TimeLimits{}.reportMs;
}

void TestReport::cleanupTestCase()
{
    m_session.setToken(std::nullopt);
}

QList<Json> TestReport::spoolEntries() const
{
    QList<Json> out;
    for (const QString &line : spoolText())
        out << json::parse(line);
    return out;
}

QStringList TestReport::spoolText() const
{
    QFile file(spoolPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    if (text.isEmpty())
        return {};
    // Every line ends in a line feed.
    if (!text.endsWith(u'\n'))
        return {QStringLiteral("<no final line feed>")};
    QStringList lines = text.split(u'\n');
    lines.removeLast();
    return lines;
}

void TestReport::writeSpool(const QStringList &lines) const
{
    QFile file(spoolPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString &line : lines)
        file.write(line.toUtf8() + '\n');
}

QString TestReport::spoolLine(const QString &message, std::optional<int> repeat)
{
    Json payload = {{"app", "desktop"}, {"exc_type", "E"}, {"message", json::toStd(message)}};
    Json line = {{"__key", json::toStd(QStringLiteral("old|") + message.left(12))}, {"payload", payload}};
    if (repeat)
        line["repeat_count"] = *repeat;
    return json::dumpText(line);
}

void TestReport::redaction_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("URL credentials") << "GET https://alice:s3cret@git.example.com/repo failed"
                                     << "GET https://«redacted»@git.example.com/repo failed";
    QTest::newRow("URL credentials, other scheme") << "postgres+psycopg://db:pw@10.0.0.5:5432/x"
                                                   << "postgres+psycopg://«redacted»@10.0.0.5:5432/x";
    QTest::newRow("bearer header") << "Authorization: Bearer eyJhbGciOi.J9abc_def-ghi=="
                                   << "Authorization: Bearer «redacted»";
    QTest::newRow("bearer any case") << "bearer   abcdefgh1234"
                                     << "bearer   «redacted»";
    QTest::newRow("bearer too short kept") << "Bearer abc"
                                           << "Bearer abc";
    QTest::newRow("AI provider key") << "key sk-proj1234567890abcd used"
                                     << "key «redacted» used";
    QTest::newRow("code host tokens") << "ghp_abcdefghij1234 gho_ABCDEFGHIJ_x github_pat_11AAAAAAA0_xyz"
                                      << "«redacted» «redacted» «redacted»";
    QTest::newRow("chat service tokens") << "xoxb-123456789012 xoxp-abcdefghijk xoxz-abcdefghijk"
                                         << "«redacted» «redacted» xoxz-abcdefghijk";
    QTest::newRow("vendor prefix inside a word kept") << "mask-abcdefghijklmnop"
                                                      << "mask-abcdefghijklmnop";
    QTest::newRow("vendor key too short kept") << "sk-abc"
                                               << "sk-abc";
    QTest::newRow("query secrets") << "/cb?token=abc123&x=1&API-KEY=zzz&Password=hunter2 end"
                                   << "/cb?token=«redacted»&x=1&API-KEY=«redacted»&Password=«redacted» end";
    QTest::newRow("query access token") << "?access_token=a.b.c&pwd=1"
                                        << "?access_token=«redacted»&pwd=«redacted»";
    QTest::newRow("home path") << "open /home/alice/projects/x.txt: denied"
                               << "open /home/~/projects/x.txt: denied";
    QTest::newRow("mac home path") << "at /Users/bob.smith/Library/x"
                                   << "at /Users/~/Library/x";
    QTest::newRow("windows profile") << R"(C:\Users\Carol\AppData\x)"
                                     << R"(C:\Users\~\AppData\x)";
    QTest::newRow("windows profile, other case and slashes") << "d://USERS//dave/file"
                                                             << "d://USERS//~/file";
    QTest::newRow("URL password holding @") << "clone https://bob:p@ss@w0rd@git.example.com/r failed"
                                            << "clone https://«redacted»@git.example.com/r failed";
    QTest::newRow("URL without password kept") << "see https://bob@host:8080/x and mail a@b.c"
                                               << "see https://bob@host:8080/x and mail a@b.c";
    QTest::newRow("bare JWT") << "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.Xy-_z09 rejected"
                              << "token «redacted» rejected";
    QTest::newRow("unsigned JWT") << "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."
                                  << "«redacted»";
    QTest::newRow("Authorization Basic") << "Authorization: Basic dXNlcjpwYXNz"
                                         << "Authorization: Basic «redacted»";
    QTest::newRow("Authorization Token as JSON") << R"({"Authorization": "Token abc123"})"
                                                 << R"({"Authorization": "Token «redacted»"})";
    QTest::newRow("Authorization short Bearer") << "authorization:bearer abc"
                                                << "authorization:bearer «redacted»";
    QTest::newRow("private key block")
        << "key -----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\nnext"
        << "key «redacted»\nnext";
    QTest::newRow("private key cut off") << "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN"
                                         << "«redacted»";
    QTest::newRow("certificate kept") << "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"
                                      << "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----";
    QTest::newRow("JSON secrets")
        << R"({"password": "hunter 2", "user": "al", "client_secret":"a\"b", "API_KEY":"k"})"
        << R"({"password": "«redacted»", "user": "al", "client_secret":"«redacted»", "API_KEY":"«redacted»"})";
    QTest::newRow("JSON token counts kept") << R"({"max_tokens": 5, "token_type": "bearer"})"
                                            << R"({"max_tokens": 5, "token_type": "bearer"})";
    QTest::newRow("key=value secrets")
        << "connect password=hunter2 user=x db_token = 'abc', api-key=zz;"
        << "connect password=«redacted» user=x db_token = '«redacted»', api-key=«redacted»;";
    QTest::newRow("quoted key=value secrets with spaces")
        << R"(login password="correct horse battery" secret='a b' token="x" next)"
        << R"(login password="«redacted»" secret='«redacted»' token="«redacted»" next)";
    QTest::newRow("cloud access keys") << "AKIAIOSFODNN7EXAMPLE and ASIAY34FZKBOKMUTVV7A, not AKIA123"
                                       << "«redacted» and «redacted», not AKIA123";
    QTest::newRow("code host tokens of every kind") << "ghs_abcdefghij1234 ghu_ABCDEFGHIJ ghr_0123456789 ghx_0123456789"
                                                    << "«redacted» «redacted» «redacted» ghx_0123456789";
    // Long values are redacted whole: the patterns never backtrack through them.
    const QString longValue = QStringLiteral("ab \\\" ").repeated(40000);
    QTest::newRow("long JSON secret") << QStringLiteral(R"({"password": "%1"})").arg(longValue)
                                      << R"({"password": "«redacted»"})";
    QTest::newRow("long private key")
        << QStringLiteral("-----BEGIN PRIVATE KEY-----\n%1\n-----END PRIVATE KEY-----!").arg(longValue)
        << "«redacted»!";
    QTest::newRow("all at once")
        << "fetch https://u:p@h/x?token=t0k failed, Bearer abcdefghijklmnop, sk-1234567890abcdef"
        << "fetch https://«redacted»@h/x?token=«redacted» failed, Bearer «redacted», «redacted»";
}

void TestReport::redaction()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(report::redactText(input), expected);
}

void TestReport::secretsNeverSurvive_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("secrets"); // none of them may be left
    auto row = [](const char *name, const char *input, QStringList secrets) {
        QTest::newRow(name) << QString::fromUtf8(input) << secrets;
    };
    // Passwords in the forms logs, configs and programs print them
    row("YAML password", "db:\n  password: hunter2\n  user: app", {"hunter2"});
    row("YAML password, quoted", "password: \"correct horse battery\"", {"correct horse battery"});
    row("YAML password, single quotes", "  db_password: 'pa ss'\n", {"pa ss"});
    row("password with a colon, unquoted", "Password : s3cr3t value with spaces", {"s3cr3t value with spaces"});
    row("password in a log line", "login failed, password:Tr0ub4dor&3", {"Tr0ub4dor&3"});
    row("JSON password", R"({"password":"p4ss w0rd"})", {"p4ss w0rd"});
    row("JSON escaped inside a string", R"(body="{\"user\":\"al\",\"password\":\"p4ss\\\"x\"}")", {"p4ss", R"(\\\"x)"});
    row("JSON escaped secret key", R"(msg: "{\"client_secret\":\"cs-8812aa\"}")", {"cs-8812aa"});
    row("escaped letters in a key", R"({"\u0070assword": "esc4ped"})", {"esc4ped"});
    row("escaped letters, capitals", R"({"\u0050ASSWORD":"Esc4ped2"})", {"Esc4ped2"});
    row("Python dict repr", "{'user': 'bob', 'password': 'hunter2'}", {"hunter2"});
    row("Python dict repr, API key", "kwargs={'api_key': 'ak_9f8e7d6c5b'}", {"ak_9f8e7d6c5b"});
    row("secretKey in JSON", R"({"secretKey":"s3cr3tK3y"})", {"s3cr3tK3y"});
    row("secretKey in YAML", "secretKey: s3cr3tK3y2", {"s3cr3tK3y2"});
    row("accessKey camel case", R"({"accessKey": "AK-pl41n"})", {"AK-pl41n"});
    row("passphrase", "passphrase: correct horse", {"correct horse"});
    row("passphrase as key=value", "gpg --passphrase=opensesame", {"opensesame"});
    row("passphrase in JSON", R"({"key_passphrase": "open sesame"})", {"open sesame"});
    row("pass in YAML", "smtp_pass: m4ilpass", {"m4ilpass"});
    row("MYSQL_PWD", "env MYSQL_PWD=my5ql! mysql -u root", {"my5ql!"});
    row("DB_PASS", "export DB_PASS='x y z'", {"x y z"});
    row("ODBC Pwd", "Driver={SQL};Server=db;Uid=sa;Pwd=Str0ng!;", {"Str0ng!"});
    row("PGPASSWORD", "PGPASSWORD=pgs3cret psql", {"pgs3cret"});
    row("sudo echo", "[sudo] password for alice: hunter2", {"hunter2"});
    // Addresses
    row("URL password with a slash", "git clone https://bob:pa/ss@git.example.com/r", {"pa/ss"});
    row("URL password with a hash", "redis://default:pa#ss@cache:6379/0", {"pa#ss"});
    row("URL password without user", "redis://:n0user@cache:6379", {"n0user"});
    row("URL password with @", "amqp://guest:g@st@mq.local/", {"g@st"});
    row("query pass", "GET /login?user=bob&pass=hunter2 HTTP/1.1", {"hunter2"});
    row("query passwd", "/api?passwd=qwerty123&x=1", {"qwerty123"});
    row("query client_secret", "/oauth?client_id=a&client_secret=cs_99", {"cs_99"});
    row("query refresh_token", "/t?refresh_token=rt.123abc", {"rt.123abc"});
    // Headers
    row("Cookie header", "Cookie: session=abc123def; theme=dark", {"abc123def"});
    row("Set-Cookie header", "Set-Cookie: sid=31d4d96e407aad42; Path=/; HttpOnly", {"31d4d96e407aad42"});
    row("Cookie in JSON", R"({"Cookie": "sid=zz9plural"})", {"zz9plural"});
    row("X-Api-Key header", "X-Api-Key: 0123456789abcdef", {"0123456789abcdef"});
    row("X-Auth-Token header", "x-auth-token: t0k3n-value", {"t0k3n-value"});
    row("bearer token", "Authorization: Bearer abc.DEF-ghi_jkl~123", {"abc.DEF-ghi_jkl~123"});
    row("Basic credentials", "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l", {"YWxhZGRpbjpvcGVuc2VzYW1l"});
    // Tokens and keys by their shape
    row("JWT", "session eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbCJ9.c2lnbmF0dXJl end", {"eyJzdWIiOiJhbCJ9", "c2lnbmF0dXJl"});
    row("AWS key id", "aws AKIAIOSFODNN7EXAMPLE", {"AKIAIOSFODNN7EXAMPLE"});
    row("AWS secret access key", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"});
    row("AWS secret access key in YAML", "aws_secret_access_key: wJalrXUtnFEMI/K7MDENG", {"wJalrXUtnFEMI/K7MDENG"});
    row("Stripe secret key", "stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc", {"4eC39HqLyjWDarjtT1zdp7dc"});
    row("Stripe test and restricted keys", "sk_test_BQokikJOvBiI2HlWgH4olfQ2 rk_live_51H8abcdefghijklmn",
        {"BQokikJOvBiI2HlWgH4olfQ2", "51H8abcdefghijklmn"});
    row("Stripe webhook secret", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", {"MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"});
    row("Google API key", "maps?callback=x&key=AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe",
        {"AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"});
    row("Google OAuth token", "ya29.a0AfH6SMBx1234567890abcdef", {"a0AfH6SMBx1234567890abcdef"});
    row("GitLab token", "glpat-xxxxxxxxxxxxxxxxxxxx1", {"xxxxxxxxxxxxxxxxxxxx1"});
    row("npm token", "//registry/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
        {"abcdefghijklmnopqrstuvwxyz0123456789"});
    row("code host token", "ghp_16C7e42F292c6912E7710c838347Ae178B4a", {"16C7e42F292c6912E7710c838347Ae178B4a"});
    row("AI provider key", "OPENAI_API_KEY=sk-proj-abcdef1234567890", {"abcdef1234567890"});
    row("private key PEM", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----",
        {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"});
    row("OpenSSH private key",
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
        {"b3BlbnNzaC1rZXktdjEAAAAA"});
    row("PGP private key block",
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF0gAAAAEAC7\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----\nafter",
        {"lQOYBF0gAAAAEAC7", "=abcd"});
}

void TestReport::secretsNeverSurvive()
{
    QFETCH(QString, input);
    QFETCH(QStringList, secrets);
    const QString out = report::redactText(input);
    for (const QString &secret : secrets)
        QVERIFY2(!out.contains(secret), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("«redacted»")), qPrintable(out));
}

void TestReport::ordinaryTextStays_data()
{
    QTest::addColumn<QString>("input");
    for (const char *text : {
             "password reset link sent to the user",
             "Enter your password:",
             "Enter your password:\nnext line",
             "[sudo] password for alice:",
             "passwords: 3 stored, none expired",
             "the compass: north by north-west",
             "bypass=true and compass=north",
             "PWD=/srv/app OLDPWD=~",
             "max_tokens: 4096, input_tokens: 12",
             "token_type: bearer",
             R"({"token_count": 12, "password_hint": "your first pet", "tokens": 3})",
             "secret_santa_list: alice, bob",
             "Cookie policy updated; cookies: 3",
             "the token expired at 12:00",
             "set the API key in the settings page",
             "x-request-id: 7f9c2ba4e88f827d",
             "Bearer abc",
             "sk-abc and sk_live_ and AIzaSy",
             "https://example.com:8443/api/v1/items?page=2&sort=name",
             "https://registry.example.com:5000/v2/@scope/pkg",
             "mail alice@example.com about it",
             "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
             "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQINBF\n-----END PGP PUBLIC KEY BLOCK-----",
             "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host",
             "SELECT password_changed_at FROM users",
             "key: value pairs are separated by a colon",
             "ERROR: relation \"passwords\" does not exist",
         })
        QTest::newRow(text) << QString::fromUtf8(text);
}

void TestReport::ordinaryTextStays()
{
    QFETCH(QString, input);
    QCOMPARE(report::redactText(input), input);
}

namespace {

bool parsesAsJson(const QString &text)
{
    try {
        json::parse(text);
        return true;
    } catch (...) {
        return false;
    }
}

// What people paste into a bug: settings files, environment dumps, shell history, command lines,
// headers, stack traces and the addresses in them.
struct Paste {
    const char *name;
    const char *input;
    QStringList secrets; // none of them may be left
    QStringList kept;    // the syntax and the names around them, which must stay
};

const QList<Paste> &pastes()
{
    static const QList<Paste> list = {
        // Settings files and environment dumps
        {"env dump SECRET_KEY",
         "DJANGO_SETTINGS_MODULE=app.settings\nSECRET_KEY=django-insecure-8f#k2l!x9q\nDEBUG=False",
         {"8f#k2l!x9q"},
         {"DJANGO_SETTINGS_MODULE=app.settings\n", "SECRET_KEY=", "\nDEBUG=False"}},
        {"env dump declare -x",
         "declare -x CI_JOB_TOKEN=\"64_zPqR8vTx\"\ndeclare -x HOME=\"/root\"",
         {"64_zPqR8vTx"},
         {"declare -x CI_JOB_TOKEN=\"", "\"\ndeclare -x HOME=\"/root\""}},
        {"env dump export with spaces",
         "export STRIPE_SECRET=\"Str1pe S3cret\"; export PORT=8080",
         {"Str1pe", "S3cret"},
         {"export STRIPE_SECRET=\"", "\"; export PORT=8080"}},
        {"storage connection string",
         "DefaultEndpointsProtocol=https;AccountName=stor1;AccountKey=Zm9vYmFyYmF6cXV4+/Zm9vYmFyYmF6cXV4==;"
         "EndpointSuffix=core.windows.net",
         {"Zm9vYmFyYmF6cXV4"},
         {"AccountName=stor1;AccountKey=", ";EndpointSuffix=core.windows.net"}},
        {"cloud key file",
         R"({"type": "service_account", "project_id": "p1", "private_key_id": "3f1a9c0d7e2b", )"
         R"("private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvAIBADANBg\n-----END PRIVATE KEY-----\n", )"
         R"("client_email": "ci@p1.iam.example.com"})",
         {"3f1a9c0d7e2b", "MIIEvAIBADANBg"},
         {R"("private_key_id": ")", R"("private_key": ")", R"("client_email": "ci@p1.iam.example.com")"}},
        {"docker config auth",
         R"({"auths":{"ghcr.io":{"auth":"b2N0b2NhdDpzM2NyM3Q="}},"credsStore":"desktop"})",
         {"b2N0b2NhdDpzM2NyM3Q"},
         {R"({"auths":{"ghcr.io":{"auth":")", R"("credsStore":"desktop"})"}},
        {"netrc on one line",
         "machine api.example.com login deploy password Hx9-pL2q\nmachine other",
         {"Hx9-pL2q"},
         {"machine api.example.com login deploy password ", "\nmachine other"}},
        {"netrc over lines",
         "machine git.example.com\n  login octo\n  password n3tRcPw\n",
         {"n3tRcPw"},
         {"machine git.example.com\n  login octo\n  password "}},
        {"pgpass lines",
         "$ cat ~/.pgpass\ndb.internal:5432:orders:app:Pg\\:w0rd!\n*:*:*:replica:r3pl1ca\n",
         {"w0rd!", "r3pl1ca"},
         {"db.internal:5432:orders:app:", "*:*:*:replica:"}},
        {"pgpass written by echo",
         "echo 'localhost:5432:*:postgres:Echo9pw' >> ~/.pgpass",
         {"Echo9pw"},
         {"echo 'localhost:5432:*:postgres:", "' >> ~/.pgpass"}},
        {"YAML block scalar",
         "database:\n  user: app\n  password: |\n    multi-line-s3cret\n\n    second-line-xyz\n  host: db\n",
         {"multi-line-s3cret", "second-line-xyz"},
         {"database:\n  user: app\n  password: |\n    ", "\n  host: db\n"}},
        {"YAML folded block",
         "- name: api\n  api_key: >-\n      AbCdEf123456\n      GhIjKl7890\n- name: next",
         {"AbCdEf123456", "GhIjKl7890"},
         {"- name: api\n  api_key: >-\n", "\n- name: next"}},
        {"YAML cluster token",
         "users:\n- name: ci\n  user:\n    token: kube-8f3b2c1d9e\n",
         {"kube-8f3b2c1d9e"},
         {"- name: ci\n  user:\n    token: "}},
        {"YAML docker auth",
         "registry:\n  auth: dXNlcjpwYXNzd29yZA==\n  url: r.example.com",
         {"dXNlcjpwYXNzd29yZA"},
         {"  auth: ", "\n  url: r.example.com"}},
        {"INI sections",
         "[database]\nhost = db\npasswd = Ini-Pa55\n\n[api]\napi-key = 0a1b2c3d4e\n",
         {"Ini-Pa55", "0a1b2c3d4e"},
         {"[database]\nhost = db\npasswd = ", "[api]\napi-key = "}},
        {"npmrc",
         "//registry.example.com/:_auth=ZGVwbG95OnB3\nalways-auth=true",
         {"ZGVwbG95OnB3"},
         {"//registry.example.com/:_auth=", "\nalways-auth=true"}},
        {"Java properties",
         "spring.datasource.password=Spr1ngPw\nspring.datasource.username=app",
         {"Spr1ngPw"},
         {"spring.datasource.password=", "\nspring.datasource.username=app"}},
        {"XML settings",
         "<server>\n  <id>nexus</id>\n  <username>deploy</username>\n  <password>Mvn-S3cret</password>\n</server>",
         {"Mvn-S3cret"},
         {"<username>deploy</username>\n  <password>", "</password>\n</server>"}},
        {"cloud credentials file",
         "[default]\naws_access_key_id = AKIAQWERTYUIOPASDFGH\naws_secret_access_key = qW3rTy/uI0pAsDfGhJkL\n",
         {"AKIAQWERTYUIOPASDFGH", "qW3rTy/uI0pAsDfGhJkL"},
         {"[default]\naws_access_key_id = "}},
        {"JSON credentials and a webhook",
         R"({"credentials": "user:Cr3dPw", "webhook_url": "https://discord.com/api/webhooks/112233445566/AbCdEfGhIjKlMnOp"})",
         {"Cr3dPw", "AbCdEfGhIjKlMnOp"},
         {R"({"credentials": ")", R"(", "webhook_url": "https://discord.com/api/webhooks/)"}},
        {"JSON numeric token", R"({"token":1234567890123,"n":1})", {"1234567890123"}, {R"({"token":)", R"(,"n":1})"}},
        {"JSON in a log string",
         R"(request body="{\"api_key\":\"Esc-Ak-77\",\"q\":1}")",
         {"Esc-Ak-77"},
         {R"(request body="{\"api_key\":\")", R"(,\"q\":1}")"}},
        // Command lines and shell history
        {"curl user and password",
         "$ curl -u admin:Adm1nPw! https://ci.example.com/api/json",
         {"Adm1nPw!"},
         {"$ curl -u admin:", " https://ci.example.com/api/json"}},
        {"curl user quoted",
         "curl -s --user \"bob:two words\" -X POST https://x.example.com/hook",
         {"two words"},
         {"curl -s --user \"bob:", "\" -X POST https://x.example.com/hook"}},
        {"curl header in quotes",
         "curl -H \"x-api-key: 7c1e9f2a33\" https://api.example.com/v1",
         {"7c1e9f2a33"},
         {"curl -H \"x-api-key: ", "\" https://api.example.com/v1"}},
        {"mysql attached password",
         "mysql -h db -u root -pR00tPw sales < dump.sql",
         {"R00tPw"},
         {"mysql -h db -u root -p", " sales < dump.sql"}},
        {"mysqldump quoted password",
         "mysqldump -uroot -p'dump pw' shop > shop.sql",
         {"dump pw"},
         {"mysqldump -uroot -p'", "' shop > shop.sql"}},
        {"password flag with a space",
         "/opt/tool/bin/migrate --username admin --password Sp4ceSep up",
         {"Sp4ceSep"},
         {"--username admin --password ", " up"}},
        {"password flag with equals",
         "wget --user=bob --password=Wg3tPw https://x.example.com/f.tgz",
         {"Wg3tPw"},
         {"wget --user=bob --password=", " https://x.example.com/f.tgz"}},
        {"registry login",
         "docker login -u ci -p Dck3rPw registry.example.com && docker push app",
         {"Dck3rPw"},
         {"docker login -u ci -p ", " registry.example.com && docker push app"}},
        {"sshpass",
         "sshpass -p 'Ssh pass' ssh -p 2222 deploy@host",
         {"Ssh pass"},
         {"sshpass -p '", "' ssh -p 2222 deploy@host"}},
        {"redis-cli",
         "redis-cli -h cache -p 6379 -a R3disPw ping",
         {"R3disPw"},
         {"redis-cli -h cache -p 6379 -a ", " ping"}},
        {"mongosh",
         "mongosh --host db -u admin -p M0ngoPw --authenticationDatabase admin",
         {"M0ngoPw"},
         {"-u admin -p ", " --authenticationDatabase admin"}},
        {"ldapsearch", "ldapsearch -x -D cn=admin,dc=ex -w Ld4pPw -b dc=ex", {"Ld4pPw"}, {"-w ", " -b dc=ex"}},
        {"openssl pass argument",
         "openssl pkcs12 -export -passout pass:P12-Export -out c.p12",
         {"P12-Export"},
         {"-passout pass:", " -out c.p12"}},
        {"keytool store password",
         "keytool -list -keystore ks.jks -storepass Ks-St0re",
         {"Ks-St0re"},
         {"-keystore ks.jks -storepass "}},
        {"JVM system property",
         "java -Ddb.password=Jvm-Pw1 -jar app.jar",
         {"Jvm-Pw1"},
         {"java -Ddb.password=", " -jar app.jar"}},
        {"shell history",
         " 1012  export VAULT_TOKEN=hvs.CAESIJ7xq2m9Ab\n 1013  vault kv get secret/app",
         {"CAESIJ7xq2m9Ab"},
         {" 1012  export VAULT_TOKEN=", "\n 1013  vault kv get secret/app"}},
        // Tokens and headers
        {"secret store token in a log",
         "vault: using token hvs.CAESIGyZq0kWm1xYz8Lp3 for request",
         {"CAESIGyZq0kWm1xYz8Lp3"},
         {"vault: using token ", " for request"}},
        {"secret store batch token header",
         "X-Vault-Token: hvb.AAAAAQJk9sPqR7",
         {"AAAAAQJk9sPqR7"},
         {"X-Vault-Token: "}},
        {"chat webhook",
         "POST https://hooks.slack.com/services/T024BE7LD/B01ABCDEF/xKq9PzW3mYtR failed: 404",
         {"T024BE7LD", "xKq9PzW3mYtR"},
         {"POST https://hooks.slack.com/", " failed: 404"}},
        {"office webhook",
         "https://contoso.webhook.office.com/webhookb2/4f3c2a1b-9d8e@7a6b/IncomingWebhook/9e8d7c6b/55aa",
         {"9e8d7c6b", "4f3c2a1b"},
         {"https://contoso.webhook.office.com/webhookb2/"}},
        {"chat bot token in a URL",
         "GET https://api.telegram.org/bot123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0/sendMessage 401",
         {"AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0"},
         {"https://api.telegram.org/bot", "/sendMessage 401"}},
        {"Authorization Bot",
         "Authorization: Bot MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs",
         {"MTk4NjIyNDgzNDcxOTI1MjQ4", "ZnCjm1XVW7vRze4b7Cq4se7kKWs"},
         {"Authorization: Bot "}},
        {"Authorization SSWS in a repr",
         "headers={'Accept': 'application/json', 'Authorization': 'SSWS 00QCjAl4MlV-WPXM8ba'}",
         {"00QCjAl4MlV-WPXM8ba"},
         {"headers={'Accept': 'application/json', 'Authorization': 'SSWS ", "'}"}},
        {"Authorization Digest",
         R"(Authorization: Digest username="bob", realm="api", nonce="dcd98b71", response="6629fae49393a053")",
         {"6629fae49393a053", "dcd98b71"},
         {"Authorization: Digest "}},
        {"Proxy-Authorization",
         "Proxy-Authorization: Basic cHJveHk6cHc=\r\nHost: x",
         {"cHJveHk6cHc"},
         {"Proxy-Authorization: Basic ", "\r\nHost: x"}},
        {"model hub token",
         "HF_TOKEN=hf_AbCdEfGhIjKlMnOpQrStUvWxYz012345 python train.py",
         {"AbCdEfGhIjKlMnOpQrStUvWxYz012345"},
         {"HF_TOKEN=", " python train.py"}},
        {"AI provider key in JSON",
         R"({"env": {"OPENAI_API_KEY": "sk-proj-Ab12Cd34Ef56Gh78"}})",
         {"Ab12Cd34Ef56Gh78"},
         {R"({"env": {"OPENAI_API_KEY": ")", R"("}})"}},
        // Secrets given as a list or an object: the names inside are no secret names
        {"secret object in JSON",
         R"({"adminPassword": {"value": "P@ssw0rd!"}})",
         {"P@ssw0rd!"},
         {R"({"adminPassword": {"value": ")", R"("}})"}},
        {"secret list in JSON",
         R"({"credentials": ["admin:hunter2"]})",
         {"hunter2"},
         {R"({"credentials": [")", R"("]})"}},
        {"secret list in YAML flow style",
         "secret: [hunter2, s3cond]\nuser: bob",
         {"hunter2", "s3cond"},
         {"secret: [", ", ", "]\nuser: bob"}},
        {"secret object in YAML flow style", "secret: {value: hunter2}", {"hunter2"}, {"secret: {value: ", "}"}},
        {"secret list in YAML block style",
         "password:\n  - hunter2\n  - \"s3cond pw\"\nuser: bob",
         {"hunter2", "s3cond pw"},
         {"password:\n  - ", "\n  - \"", "\"\nuser: bob"}},
        {"secret mapping in YAML block style",
         "db:\n  credentials:\n    user: appUs3r\n    pin: 4321\n  host: db1",
         {"appUs3r", "4321"},
         {"db:\n  credentials:\n    user: ", "\n    pin: ", "\n  host: db1"}},
        {"secret nested two levels deep",
         R"({"apiKey": {"primary": {"keys": ["K3y-0ne", 987654]}, "enabled": true}, "region": "eu"})",
         {"K3y-0ne", "987654"},
         {R"("primary": {"keys": [")", R"("enabled": true}, "region": "eu"})"}},
        {"secret list with a bracket inside a value",
         R"({"secret": ["a]b}Qz9", "after-Br4cket"], "user": "bob"})",
         {"Qz9", "after-Br4cket"},
         {R"({"secret": [")", R"("], "user": "bob"})"}},
        {"secret list over several lines",
         "{\n  \"clientSecret\": [\n    \"Mult1L1ne\",\n    \"Mult1L2ne\"\n  ],\n  \"id\": 7\n}",
         {"Mult1L1ne", "Mult1L2ne"},
         {"\"clientSecret\": [\n    \"", "\"\n  ],\n  \"id\": 7\n}"}},
        {"secret list as a keyword argument",
         "connect(host='db', password=['Kw4rg1', 'Kw4rg2'])",
         {"Kw4rg1", "Kw4rg2"},
         {"connect(host='db', password=['", "'])"}},
        {"AI provider key in prose",
         "using key sk-ant-api03-Xy9_Zq8-Wv7 for model",
         {"api03-Xy9_Zq8-Wv7"},
         {"using key ", " for model"}},
        {"chat token in an error",
         "SlackApiError: invalid_auth (token=xoxb-2045-88123-AbCdEf)",
         {"2045-88123-AbCdEf"},
         {"SlackApiError: invalid_auth (token=", ")"}},
        // Stack traces and addresses
        {"Java stack trace",
         "java.sql.SQLException: url=jdbc:postgresql://db/app?user=app&password=JdbcPw9\n\tat com.example.Db.connect(Db.java:42)",
         {"JdbcPw9"},
         {"?user=app&password=", "\n\tat com.example.Db.connect(Db.java:42)"}},
        {"Python traceback",
         "Traceback (most recent call last):\n  File \"app.py\", line 8, in <module>\n"
         "redis.exceptions.AuthenticationError: connect(host='cache', password='PyR3dis') failed",
         {"PyR3dis"},
         {"File \"app.py\", line 8, in <module>", "connect(host='cache', password='", "') failed"}},
        {"git remote with a token",
         "fatal: https://x-access-token:ghs_16C7e42F292c6912E7710c@github.com/o/r.git not found",
         {"16C7e42F292c6912E7710c"},
         {"fatal: https://", "@github.com/o/r.git not found"}},
        {"code host token in a clone",
         "git clone https://oauth2:glpat-Zx81Qw92Er73@gitlab.example.com/g/p.git",
         {"Zx81Qw92Er73"},
         {"@gitlab.example.com/g/p.git"}},
    };
    return list;
}

} // namespace

void TestReport::pastedSecretsLeaveNothing_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QStringList>("kept");
    for (const Paste &p : pastes())
        QTest::newRow(p.name) << QString::fromUtf8(p.input) << p.secrets << p.kept;
}

void TestReport::pastedSecretsLeaveNothing()
{
    QFETCH(QString, input);
    QFETCH(QStringList, secrets);
    QFETCH(QStringList, kept);
    const QString out = report::redactText(input);
    for (const QString &secret : secrets)
        QVERIFY2(!out.contains(secret), qPrintable(out));
    for (const QString &text : kept)
        QVERIFY2(out.contains(text), qPrintable(QStringLiteral("lost %1 in: %2").arg(text, out)));
    QVERIFY2(out.contains(QStringLiteral("«redacted»")), qPrintable(out));
    if (parsesAsJson(input))
        QVERIFY2(parsesAsJson(out), qPrintable(out));
}

void TestReport::pastedLookAlikesStay_data()
{
    QTest::addColumn<QString>("input");
    for (
        const char *text : {
            R"(<div class="sk-spinner sk-spinner-wave-animation"><div class="sk-rect1"></div></div>)",
            ".sk-fading-circle .sk-circle-bounce-delay { animation-delay: -1.1s; }",
            "author: Jane Doe",
            R"({"author": "jane", "authority": "https://login.example.com", "authors": ["a"], "oauth": "v2"})",
            "tokenizer: bert-base-uncased (tokenizer_config.json loaded)",
            "password reset link sent to bob@example.com",
            "db --password-file /run/secrets/db_password --token-file=/run/secrets/t",
            "echo $PW | docker login --password-stdin -u ci registry.example.com",
            "psql --no-password -h db app",
            "docker run -u 1000:1000 -p 8080:80 nginx",
            "gcc -pthread -O2 -o app main.c",
            "ssh -p 2222 deploy@host && mkdir -p /tmp/x",
            "mysql -u root -p shop",
            "curl -u bob https://example.com/private",
            "run `redis-cli -a` once to see the prompt",
            "GET /api/chats/6f1c2b3e-8d4a-4f5e-9b7c-1a2b3c4d5e6f/messages 200",
            "commit 3f2a9c1e5b7d4f6a8c0e2b4d6f8a0c2e4b6d8f0a\nAuthor: Jane Doe",
            R"(<img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==">)",
            "max_tokens=4096 temperature=0.2 token_limit: 8000",
            "Authorization failed for user bob",
            R"(WWW-Authenticate: Bearer realm="api")",
            "#2 0x4011 in Token::parse(std::string const&) at token.cpp:88",
            "\tat com.example.auth.TokenService.refresh(TokenService.java:42)",
            "auth_method: oauth2, token_type: bearer",
            R"({"token": null, "password": "", "secret": false, "api_key": true})",
            "password: null\nsecret:\ntoken: ~",
            "ghp_token_helper, npm_config_cache and hf_hub_download",
            "https://example.com/docs/webhooks/getting-started",
            "https://github.com/org/repo/settings/hooks",
            "SELECT id, password_hash FROM users WHERE token_expires_at < now()",
            "the machine learning pipeline started",
            "12:30:45:120:worker started",
            "input.password-field:focus { outline: none; }",
            "secretName: db-credentials",
            R"({"password_hint": ["first pet"], "token_type": {"kind": "bearer"}, "tokens": [1, 2]})",
            "password:\nuser: bob\n  - not below the key",
            "12 passed (tests/auth_test.py::test_token_refresh)",
        })
        QTest::newRow(text) << QString::fromUtf8(text);
}

void TestReport::pastedLookAlikesStay()
{
    QFETCH(QString, input);
    QCOMPARE(report::redactText(input), input);
}

// Secrets as programs, key files and tools hold them: a setting named by one XML attribute and held
// by another, user/password@ after a scheme or a database tool, a token after a short flag, a
// call or an index naming the secret, environment names with PASS glued on, PuTTY and base64
// private keys, pgpass lines, mail service keys, literals after ":=" and after a type.
void TestReport::codeAndKeyFileSecretsLeaveNothing_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("secret"); // must not be left
    auto row = [](const char *name, const char *input, const char *secret) {
        QTest::newRow(name) << QString::fromUtf8(input) << QString::fromUtf8(secret);
    };
    row("XML attribute pair, colon in the name", "<add key=\"ConnectionStrings:DbPassword\" value=\"Cfg-Pa55-2024\"/>",
        "Cfg-Pa55-2024");
    row("XML attribute pair, closing tag", "<add name=\"SmtpPassword\" value=\"SmtpPa55!\"></add>", "SmtpPa55!");
    row("XML param, single quotes", "<param name=\"apiToken\" value='tok-91c7e2b4f0'/>", "tok-91c7e2b4f0");
    row("Hibernate property", "<property name=\"hibernate.connection.password\" value=\"HibPw-77\"/>", "HibPw-77");
    row("Java properties XML entry", "<entry key=\"db.password\">EntryPw-31</entry>", "EntryPw-31");
    row("settings value element",
        "<setting name=\"ApiKey\" serializeAs=\"String\">\n  <value>NetSetting-Key-88</value>\n</setting>",
        "NetSetting-Key-88");
    row("HTML password input", "<input type=\"password\" name=\"pw\" value=\"FormPw-2\">", "FormPw-2");
    row("HTML CSRF meta", "<meta name=\"csrf-token\" content=\"c5f1a9e2b7d04c3a8e6f\">", "c5f1a9e2b7d04c3a8e6f");
    row("XML value before key", "<add value=\"V4l-First-9\" key=\"client_secret\" />", "V4l-First-9");
    row("JDBC Oracle thin", "url=jdbc:oracle:thin:system/Manager#1@//ora.example.com:1521/XEPDB1", "Manager#1");
    row("JDBC Oracle OCI", "jdbc:oracle:oci:app_user/Oci-Pw-42@prod_tns", "Oci-Pw-42");
    row("sqlplus", "sqlplus scott/T1ger-Pw@orcl @report.sql", "T1ger-Pw");
    row("expdp userid", "expdp userid=system/Exp-Pw-9 directory=dump dumpfile=x.dmp", "Exp-Pw-9");
    row("rman target", "rman target sys/Rman-Pw-5@prod", "Rman-Pw-5");
    row("SQL CONNECT", "SQL> CONNECT hr/Hr-Pw-77@pdb1", "Hr-Pw-77");
    row("twine -p", "twine upload -u __token__ -p pypi-AgENdGVzdC5weXBpLm9yZwIkZmFrZS10b2tlbi0xMjM0NTY3ODkw dist/*",
        "ZmFrZS10b2tlbi0xMjM0NTY3ODkw");
    row("ovsx -p", "ovsx publish -p 9f3c1e7a-2b4d-4e6f-8a0c-1e3d5f7a9b2c", "9f3c1e7a-2b4d-4e6f-8a0c-1e3d5f7a9b2c");
    row("-p= token", "heroku-cli deploy -p=dop_v1_4f8a2c6e0b1d3f5a7c9e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d1f3",
        "4f8a2c6e0b1d3f5a7c9e1b3d5f7a9c2e");
    row("-P quoted token", "tool login -P \"glc_eyFakeT0kenValue1234567890abcdef\"",
        "glc_eyFakeT0kenValue1234567890abcdef");
    row("PHP define", "define(\"DB_PASSWORD\", \"Wp-Pass-2024!\");", "Wp-Pass-2024!");
    row("WordPress define, spaces", "define( 'AUTH_KEY', 'q8#Lm2@Zt5&Wx9!Pv3' );", "q8#Lm2@Zt5&Wx9!Pv3");
    row("ini_set", "ini_set('mysql.default_password', 'IniSet-Pw1');", "IniSet-Pw1");
    row("setdefault", "os.environ.setdefault(\"SECRET_KEY\", \"dj-Fake-Secret-42\")", "dj-Fake-Secret-42");
    row("PHP array index", "$cfg['db_password'] = 'PhpArr-Pw9';", "PhpArr-Pw9");
    row("Ruby ENV index", "ENV[\"API_TOKEN\"] = \"rb-env-tok-551\"", "rb-env-tok-551");
    row("SSHPASS", "SSHPASS=Ssh-Pass-Env1 sshpass -e ssh deploy@host", "Ssh-Pass-Env1");
    row("SMTPPASS quoted", "export SMTPPASS=\"Smtp Pa55 w\"", "Smtp Pa55 w");
    row("DBPASSWD", "DBPASSWD=Db-Passwd-3", "Db-Passwd-3");
    row("PuTTY private lines",
        "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: aes256-cbc\nComment: rsa-key-20230101\nPublic-Lines: 1\nAAAAB3NzaC1yc2EAAAADAQABAAABAQCfake\nPrivate-Lines: 3\nPrivLine1AAAAgQDfakeFakeFake0123456789abcdefABCDEF\nPrivLine2BBBBgQDfakeFakeFake0123456789abcdefABCDEF\nPrivLine3CCCC\nPrivate-MAC: 0a1b2c3d4e5f60718293a4b5c6d7e8f901234567",
        "PrivLine2BBBBgQD");
    row("kubeconfig client-key-data",
        "apiVersion: v1\nkind: Config\nusers:\n- name: dev\n  user:\n    client-key-data: UmFuZG9tRmFrZUtleURhdGFOb3RQRU0xMjM0NTY3ODk=",
        "UmFuZG9tRmFrZUtleURhdGFOb3RQRU0xMjM0NTY3ODk");
    row("Kubernetes tls.key", "data:\n  tls.key: LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVFSUZha2U=",
        "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVFSUZha2U");
    row("client-key-data in JSON",
        "\"client-key-data\": \"LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2Z0lCQURBTkJna3Foa2lHOXcw\"",
        "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2Z0lCQURBTkJna3Foa2lHOXcw");
    row("pgpass by echo", "echo db.internal:5432:shop:shop_user:Pgp-Line-9 >> ~/.pgpass", "Pgp-Line-9");
    row("pgpass in a Dockerfile", "RUN echo \"*:5432:*:replicator:Repl-Pw-4\" > /root/.pgpass", "Repl-Pw-4");
    row("pgpass with an IP host", "10.0.0.12:6432:billing:billing_app:Bill-Pw-2", "Bill-Pw-2");
    row("mail key in prose", "mailgun api key: key-9f8e7d6c5b4a39281706f5e4d3c2b1a0",
        "9f8e7d6c5b4a39281706f5e4d3c2b1a0");
    row("mail key in env", "MAILGUN_API_KEY=key-1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d", "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d");
    row("Go := literal", "password := \"go-lit-Pw1\"", "go-lit-Pw1");
    row("makefile :=", "DB_PASSWORD := Make-Pw-8", "Make-Pw-8");
    row("Python annotated literal", "token: str = \"py-annot-tok9\"", "py-annot-tok9");
    row("TypeScript annotated literal", "private readonly apiKey: string = 'ts-annot-key7';", "ts-annot-key7");
    row("Kotlin annotated literal", "val password: String = \"kt-Pw-3\"", "kt-Pw-3");
    row("element named for the secret", "<Password value=\"ElemPw-6\" />", "ElemPw-6");
    row("-p token with dots", "dbx-cli upload -p sl.BfakeTok3nValue0123456789.abcDEF ./f", "BfakeTok3nValue0123456789");
    row("Go raw string", "password := `raw-go-Pw2`", "raw-go-Pw2");
}

void TestReport::codeAndKeyFileSecretsLeaveNothing()
{
    QFETCH(QString, input);
    QFETCH(QString, secret);
    const QString out = report::redactText(input);
    QVERIFY2(!out.contains(secret), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("«redacted»")), qPrintable(out));
}

// Code that declares, computes or looks up a secret holds none, and the same shapes without a
// secret stay: type annotations, ":=" of a call, references, ports after -p, certificates, public
// key lines, colon-separated text that is no pgpass line.
void TestReport::codeAndKeyFileLookAlikesStay_data()
{
    QTest::addColumn<QString>("input");
    for (const char *text : {
             "  password: string;",
             "  token?: string | null;",
             "interface Credentials { username: string; password: string; apiKey?: string }",
             "function login(user: string, password: string): Promise<void> {",
             "def connect(host: str, password: Optional[str] = None) -> None:",
             "fn authenticate(user: &str, password: &str) -> bool {",
             "func (c *Client) Login(user, password string) error {",
             "token := generateToken()",
             "password := os.Getenv(\"DB_PASSWORD\")",
             "secret, err := vault.Read(ctx, \"kv/app\")",
             "token := cfg.Token",
             "const token = await getAccessToken();",
             "password = getpass.getpass(\"Password: \")",
             "const apiKey = process.env.API_KEY;",
             "self.password = kwargs.get(\"password\")",
             "type Token = string;",
             "export type Password = string | undefined;",
             "var password: String? = nil",
             "private var token: AccessToken?",
             "password: ${DB_PASSWORD}",
             "DB_PASSWORD=${DB_PASSWORD}",
             "token: \"{{ .Values.apiToken }}\"",
             "<input type=\"password\" name=\"password\" value=\"\" placeholder=\"Password\">",
             "<label for=\"password\">Password</label>",
             "<add key=\"PasswordMinLength\" value=\"12\"/>",
             "<add key=\"LogLevel\" value=\"Debug\"/>",
             "docker run -p 8080:80 -p 443:443 nginx",
             "ssh -p 22 admin@host; mkdir -p /var/lib/app/data2024/cache",
             "cargo test -p bx-core-utils -p tokio-util2",
             "psql -h db -p 5432 -U app",
             "jdbc:oracle:thin:@//db.example.com:1521/ORCL",
             "pkg:npm/lodash@4.17.21 and git+https://github.com/org/repo@v1.2.3",
             "sqlplus / as sysdba",
             "could not connect TCP/IP socket",
             "connect to fe80:0:0:0:200:f8ff:fe21:67cf failed",
             "12:30:45:120:worker started",
             "main.c:42:10: error: expected ';'",
             "define('WP_DEBUG', false); define('DB_PASSWORD', getenv('DB_PASSWORD'));",
             "bypass=true compass=north",
             "PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 2\nAAAAC3NzaC1lZDI1NTE5AAAAIOb1",
             "certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUM=",
             "key-value store opened; monkey-business-as-usual-with-32chars",
             "password_hint: string",
             "token_count := len(tokens)",
             "        password: ${{ secrets.DB_PASSWORD }}",
             "api_key = os.getenv(\"API_KEY\")",
             "$_SESSION['token'] = $token;",
             "auth = request.headers.get(\"Authorization\", \"\")",
         })
        QTest::newRow(text) << QString::fromUtf8(text);
}

void TestReport::codeAndKeyFileLookAlikesStay()
{
    QFETCH(QString, input);
    QCOMPARE(report::redactText(input), input);
}

// Exact results where the syntax around the secret matters.
void TestReport::redactionKeepsTheSurroundings_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("JSON number") << R"({"token":123})"
                                 << R"({"token":"«redacted»"})";
    QTest::newRow("Python repr number") << "{'pin': 1, 'token': 99887766}"
                                        << "{'pin': 1, 'token': \"«redacted»\"}";
    QTest::newRow("JSON list of a number, null and a yes") << R"({"token": [123, null, true, ""]})"
                                                           << R"({"token": ["«redacted»", null, true, ""]})";
    QTest::newRow("YAML flow object") << "secret: {value: hunter2, id: 12}"
                                      << "secret: {value: «redacted», id: \"«redacted»\"}";
    QTest::newRow("YAML block list") << "password:\n  - hunter2\n  - 'x y'\nnext: 1"
                                     << "password:\n  - «redacted»\n  - '«redacted»'\nnext: 1";
    QTest::newRow("Authorization Bot") << "Authorization: Bot abc.def.ghi"
                                       << "Authorization: Bot «redacted»";
    QTest::newRow("Authorization SSWS in JSON") << R"({"Authorization": "SSWS 00QCjAl4", "Accept": "*/*"})"
                                                << R"({"Authorization": "SSWS «redacted»", "Accept": "*/*"})";
    QTest::newRow("Authorization without a scheme") << "authorization: 0a1b2c3d"
                                                    << "authorization: «redacted»";
    QTest::newRow("YAML block") << "db:\n  password: |\n    line one\n    line two\n  host: x"
                                << "db:\n  password: |\n    «redacted»\n  host: x";
    QTest::newRow("pgpass") << "db:5432:app:bob:pw:with\\:colon"
                            << "db:5432:app:bob:«redacted»";
    QTest::newRow("netrc") << "machine h login u password p4ss"
                           << "machine h login u password «redacted»";
    QTest::newRow("curl") << "curl -u admin:pw https://x"
                          << "curl -u admin:«redacted» https://x";
    QTest::newRow("mysql") << "mysql -u root -pX db"
                           << "mysql -u root -p«redacted» db";
    QTest::newRow("password flag") << "tool --password 'a b' --verbose"
                                   << "tool --password '«redacted»' --verbose";
    QTest::newRow("SECRET_KEY") << "SECRET_KEY=abc"
                                << "SECRET_KEY=«redacted»";
    QTest::newRow("XML") << "<ApiKey>k-123</ApiKey>"
                         << "<ApiKey>«redacted»</ApiKey>";
    QTest::newRow("chat webhook") << "https://hooks.slack.com/services/T0/B0/abcdefgh123"
                                  << "https://hooks.slack.com/«redacted»";
    QTest::newRow("header inside a quoted argument") << R"(curl -H "X-Auth-Token: t0k" https://x)"
                                                     << R"(curl -H "X-Auth-Token: «redacted»" https://x)";
    QTest::newRow("empty value stays") << "PASSWORD=\nUSER=app"
                                       << "PASSWORD=\nUSER=app";
    QTest::newRow("XML attribute pair") << R"(<add key="Password" value='x y'/>)"
                                        << R"(<add key="Password" value='«redacted»'/>)";
    QTest::newRow("XML element text named by a key") << R"(<entry key="db.password">x</entry>)"
                                                     << R"(<entry key="db.password">«redacted»</entry>)";
    QTest::newRow("JDBC user and password") << "jdbc:oracle:thin:scott/tiger@//db:1521/X"
                                            << "jdbc:oracle:thin:«redacted»@//db:1521/X";
    QTest::newRow("token after -p") << "twine upload -p pypi-AgEIcHlwaS5vcmcCJGFiY2Rl dist/*"
                                    << "twine upload -p «redacted» dist/*";
    QTest::newRow("define") << "define('DB_PASSWORD', 'x');"
                            << "define('DB_PASSWORD', '«redacted»');";
    QTest::newRow("PuTTY key: public lines stay")
        << "Public-Lines: 1\nAAAAC3Nz\nPrivate-Lines: 2\nAAAAIFBy\nAAAAIGtl\nPrivate-MAC: 0a1b2c\n"
        << "Public-Lines: 1\nAAAAC3Nz\nPrivate-Lines: 2\n«redacted»\nPrivate-MAC: «redacted»\n";
    QTest::newRow("pgpass inside a line") << "echo db:5432:app:bob:pw >> ~/.pgpass"
                                          << "echo db:5432:app:bob:«redacted» >> ~/.pgpass";
    QTest::newRow("Go literal") << R"(password := "x")"
                                << R"(password := "«redacted»")";
    QTest::newRow("literal after a type") << R"(token: str = "x")"
                                          << R"(token: str = "«redacted»")";
}

void TestReport::redactionKeepsTheSurroundings()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(report::redactText(input), expected);
}

// What is posted, and what waits in the spool file, holds none of the pasted secrets: the
// message and the stack both go through redaction.
void TestReport::pastedSecretsNeverLeaveTheMachine_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("posted") << true;
    QTest::newRow("spooled") << false;
}

void TestReport::pastedSecretsNeverLeaveTheMachine()
{
    QFETCH(bool, signedIn);
    QString message = QStringLiteral("ApiException(500): deploy failed\n");
    QString stack;
    QStringList secrets;
    int i = 0;
    for (const Paste &p : pastes()) {
        (i++ % 2 ? stack : message) += QString::fromUtf8(p.input) + u'\n';
        secrets << p.secrets;
    }
    QVERIFY(message.size() < 4000 && stack.size() < 20000); // nothing is cut away unseen
    if (signedIn)
        m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "e-paste"}}));
    else
        m_session.setToken(std::nullopt);
    report(QStringLiteral("ApiException"), message, QStringLiteral("deploy"), stack);
    QString sent;
    if (signedIn) {
        QCOMPARE(m_server.requests("POST", kPath).size(), 1);
        sent = QString::fromUtf8(m_server.requests().first().body);
    } else {
        QCOMPARE(m_server.requestCount(), 0);
        QFile spool(spoolPath());
        QVERIFY(spool.open(QIODevice::ReadOnly));
        sent = QString::fromUtf8(spool.readAll());
    }
    const Json body = signedIn ? json::parse(sent) : json::parse(sent.trimmed())["payload"];
    QVERIFY(json::toQString(body["message"].get<std::string>())
                .startsWith(QStringLiteral("ApiException(500): deploy failed")));
    QVERIFY(json::toQString(body["stack"].get<std::string>()).contains(QStringLiteral("«redacted»")));
    for (const QString &secret : secrets) {
        QVERIFY2(!sent.contains(secret), qPrintable(secret));
        QVERIFY2(!json::dumpText(body).contains(secret), qPrintable(secret));
    }
}

void TestReport::postedRecord()
{
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "err-41"}}));
    const auto id = report(QStringLiteral("ApiException"), QStringLiteral("ApiException(500): see /home/alice/x"),
                           QStringLiteral("load chats"), QStringLiteral("frame 1\nframe 2"));
    QCOMPARE(id, std::optional<QString>(QStringLiteral("err-41")));
    const auto requests = m_server.requests("POST", kPath);
    QCOMPARE(requests.size(), 1);
    const FakeRequest &r = requests.first();
    QCOMPARE(r.header("Authorization"), "Bearer " + kToken.toUtf8());
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    const Json body = r.json();
    QStringList keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys, QStringList({"app", "app_version", "os", "component", "op", "exc_type", "message", "stack",
                                "severity", "ctx"}));
    QCOMPARE_JSON(body["app"], "desktop");
    QVERIFY(!body["app_version"].get<std::string>().empty());
    QCOMPARE_JSON(body["os"], "linux");
    QCOMPARE_JSON(body["component"], "test");
    QCOMPARE_JSON(body["op"], "load chats");
    QCOMPARE_JSON(body["exc_type"], "ApiException");
    QCOMPARE_JSON(body["message"], "ApiException(500): see /home/~/x");
    QCOMPARE_JSON(body["stack"], "frame 1\nframe 2");
    QCOMPARE_JSON(body["severity"], "error");
    QCOMPARE_JSON(body["ctx"], Json::object());
    QVERIFY(spoolText().isEmpty());
}

void TestReport::answers_data()
{
    QTest::addColumn<FakeAnswer>("answer");
    QTest::addColumn<bool>("asDefault");
    QTest::addColumn<QString>("errorId");
    QTest::addColumn<bool>("spooled");
    QTest::newRow("200 with id") << FakeAnswer::json(200, {{"error_id", "e1"}}) << false << "e1" << false;
    QTest::newRow("201 with id") << FakeAnswer::json(201, {{"error_id", "e2"}}) << false << "e2" << false;
    QTest::newRow("200 not an object") << FakeAnswer::json(200, Json::array({"e3"})) << false << "" << false;
    QTest::newRow("200 numeric id") << FakeAnswer::json(200, {{"error_id", 5}}) << false << "" << false;
    QTest::newRow("200 not JSON") << FakeAnswer::raw(200, "ok", "text/plain") << false << "" << false;
    QTest::newRow("401 spools") << FakeAnswer::json(401, {{"detail", "expired"}}) << false << "" << true;
    QTest::newRow("500 spools") << FakeAnswer::json(500, {{"detail", "x"}}) << false << "" << true;
    QTest::newRow("503 spools") << FakeAnswer::raw(503, "busy", "text/plain") << false << "" << true;
    QTest::newRow("404 drops") << FakeAnswer::json(404, {{"detail", "not found"}}) << false << "" << false;
    QTest::newRow("400 drops") << FakeAnswer::json(400, {{"detail", "bad"}}) << false << "" << false;
    QTest::newRow("dropped connection drops") << FakeAnswer::dropped() << true << "" << false;
    QTest::newRow("time-out drops") << FakeAnswer::json(200, {{"error_id", "late"}}).delayed(3000) << false << ""
                                    << false;
}

void TestReport::answers()
{
    QFETCH(FakeAnswer, answer);
    QFETCH(bool, asDefault);
    QFETCH(QString, errorId);
    QFETCH(bool, spooled);
    if (asDefault)
        m_server.setDefault("POST", kPath, answer);
    else
        m_server.enqueue("POST", kPath, answer);
    m_session.limits().reportMs = 500; // stands for the 15 s limit
    const auto id = report(QStringLiteral("StateError"), QStringLiteral("no element"));
    QCOMPARE(id.value_or(QString()), errorId);
    QVERIFY(m_server.requestCount() >= 1);
    const QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), spooled ? 1 : 0);
    if (spooled) {
        QCOMPARE_JSON(entries[0]["payload"]["message"], "no element");
        QCOMPARE_JSON(entries[0]["__key"], "desktop|StateError|op|");
        QVERIFY(!entries[0].contains("repeat_count"));
    }
}

void TestReport::spoolWithoutSession()
{
    m_session.setToken(std::nullopt);
    const QString stack = QStringLiteral("at f (a.cpp:12)\nat g (b.cpp:345)");
    QCOMPARE(report(QStringLiteral("E"), QStringLiteral("first"), QStringLiteral("op"), stack), std::nullopt);
    QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE_JSON(entries[0]["__key"], "desktop|E|op|at f (a.cpp:0)\nat g (b.cpp:0)");
    QStringList keys;
    for (auto it = entries[0].begin(); it != entries[0].end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys, QStringList({"__key", "payload"}));

    // The same error a minute later counts on the same line.
    m_now += 61'000;
    report(QStringLiteral("E"), QStringLiteral("second"), QStringLiteral("op"), stack);
    m_now += 61'000;
    report(QStringLiteral("E"), QStringLiteral("third"), QStringLiteral("op"),
           QStringLiteral("at f (a.cpp:99)\nat g (b.cpp:1)"));
    entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE_JSON(entries[0]["repeat_count"], 3);
    QCOMPARE_JSON(entries[0]["payload"]["message"], "first");

    // Another op is another line; an empty address spools too.
    m_session.setToken(kToken);
    m_session.setAddress(QString());
    report(QStringLiteral("E"), QStringLiteral("elsewhere"), QStringLiteral("op2"));
    m_session.setToken(QString());
    m_session.setAddress(m_server.baseUrl());
    report(QStringLiteral("E"), QStringLiteral("empty token"), QStringLiteral("op3"));
    QCOMPARE(spoolEntries().size(), 3);
    QCOMPARE(m_server.requestCount(), 0);
}

void TestReport::duplicates()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, {{"error_id", "x"}}));
    const QString stack = QStringLiteral("#0 load (chat_store.cpp:120)\n#1 main (main.cpp:7)");
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op"), stack);
    m_now += 10'000;
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op"), stack);
    QCOMPARE(m_server.requestCount(), 1);
    // Other line numbers are the same error.
    m_now += 10'000;
    report(QStringLiteral("E"), QStringLiteral("other text"), QStringLiteral("op"),
           QStringLiteral("#0 load (chat_store.cpp:131)\n#1 main (main.cpp:8)"));
    QCOMPARE(m_server.requestCount(), 1);
    // Another op is not; neither is another type.
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op2"), stack);
    report(QStringLiteral("F"), QStringLiteral("m"), QStringLiteral("op"), stack);
    QCOMPARE(m_server.requestCount(), 3);
    // A duplicate does not move the time: 61 s after the first it goes out again.
    m_now += 41'000;
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op"), stack);
    QCOMPARE(m_server.requestCount(), 4);
    // A stack that differs only after its first 300 characters is a duplicate.
    const QString longStack = QString(300, u'x');
    report(QStringLiteral("G"), QStringLiteral("m"), QStringLiteral("op"), longStack + QStringLiteral("tail one"));
    report(QStringLiteral("G"), QStringLiteral("m"), QStringLiteral("op"), longStack + QStringLiteral("tail two"));
    QCOMPARE(m_server.requestCount(), 5);
}

void TestReport::dedupMapEmptiedWhenFull()
{
    m_session.setToken(std::nullopt); // spool only: quick
    for (int i = 0; i < 200; ++i)
        report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op-%1").arg(i));
    // 200 keys: the first one is still a duplicate.
    report(QStringLiteral("E"), QStringLiteral("again"), QStringLiteral("op-0"));
    QCOMPARE_JSON(spoolEntries().last()["payload"]["op"], "op-199");
    // 201 keys, all recent: the map is emptied, so the first key reports again.
    report(QStringLiteral("E"), QStringLiteral("m"), QStringLiteral("op-extra"));
    report(QStringLiteral("E"), QStringLiteral("again"), QStringLiteral("op-0"));
    QCOMPARE_JSON(spoolEntries().last()["payload"]["message"], "again");
}

void TestReport::cutsLongTexts()
{
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
    report(QStringLiteral("E"), QString(5000, u'a'), QStringLiteral("op"), QString(25000, u'b'));
    Json body = m_server.requests().last().json();
    QCOMPARE(body["message"].get<std::string>().size(), size_t(4000));
    QCOMPARE(body["stack"].get<std::string>().size(), size_t(20000));
    // A cut never leaves half of a surrogate pair.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    report(QStringLiteral("E2"), QString(3999, u'a') + emoji + QStringLiteral("zz"));
    body = m_server.requests().last().json();
    QCOMPARE(json::toQString(body["message"].get<std::string>()), QString(3999, u'a'));
}

void TestReport::spoolLineLimit()
{
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << spoolLine(QStringLiteral("old %1").arg(i));
    writeSpool(lines);
    m_session.setToken(std::nullopt);
    report(QStringLiteral("E"), QStringLiteral("new"));
    const QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 50);
    QCOMPARE_JSON(entries.first()["payload"]["message"], "old 11");
    QCOMPARE_JSON(entries.last()["payload"]["message"], "new");
}

void TestReport::spoolSizeLimit()
{
    // Four lines of about 300,000 characters: together above 1,048,576, so the oldest go until
    // the rest fit. Characters are counted, not bytes (é is two bytes).
    QStringList lines;
    for (int i = 0; i < 4; ++i)
        lines << spoolLine(QString::number(i) + QString(300'000, u'\u00e9'));
    writeSpool(lines);
    m_session.setToken(std::nullopt);
    report(QStringLiteral("E"), QStringLiteral("small"));
    QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 4);
    QCOMPARE(json::toQString(entries[0]["payload"]["message"].get<std::string>()).left(1), QStringLiteral("1"));
    QCOMPARE_JSON(entries.last()["payload"]["message"], "small");

    // A single line above the limit is still written: here a repeat rewrites a huge line.
    Json huge = {{"__key", "desktop|E|op|"}, {"payload", {{"message", std::string(1'100'000, 'x')}}}};
    writeSpool({json::dumpText(huge)});
    m_now += 61'000;
    report(QStringLiteral("E"), QStringLiteral("small"));
    entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE_JSON(entries[0]["repeat_count"], 2);
    QCOMPARE(entries[0]["payload"]["message"].get<std::string>().size(), size_t(1'100'000));
}

// The disk really refuses the bytes (a file size limit, as a full disk would): the spool keeps
// what it held instead of being replaced by a short file.
void TestReport::refusedSpoolWriteKeepsTheSpool_data()
{
    QTest::addColumn<bool>("flushing");
    QTest::addColumn<rlim_t>("room");
    QTest::newRow("a report, nothing fits") << false << rlim_t(0);
    QTest::newRow("a report, the first bytes fit") << false << rlim_t(16);
    QTest::newRow("a flush writing back") << true << rlim_t(16);
}

void TestReport::refusedSpoolWriteKeepsTheSpool()
{
    QFETCH(bool, flushing);
    QFETCH(rlim_t, room);
    const QStringList old{spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))};
    writeSpool(old);
    if (flushing) {
        m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
        m_server.enqueue("POST", kPath, FakeAnswer::json(503, Json::object()));
    } else {
        m_session.setToken(std::nullopt);
    }
    {
        const FileSizeLimit full(room);
        QVERIFY(full.isSet());
        if (flushing)
            QCOMPARE(waitTask(report::flushPendingReports()), 1);
        else
            report(QStringLiteral("E"), QStringLiteral("while the disk is full"));
    }
    QCOMPARE(spoolText(), old);
    QCOMPARE(QFileInfo(spoolPath()).dir().entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(spoolPath()).fileName()});

    // With room again, the next write goes through.
    m_now += 61'000;
    m_session.setToken(std::nullopt);
    report(QStringLiteral("E"), QStringLiteral("with room again"));
    QCOMPARE(spoolText().size(), 3);
    QCOMPARE(spoolText().mid(0, 2), old);
}

void TestReport::flushSendsSomeKeepsRest()
{
    writeSpool({spoolLine(QStringLiteral("one"), 4), QStringLiteral("{not json"), spoolLine(QStringLiteral("two")),
                QStringLiteral("[1,2]"), QStringLiteral("{\"__key\":\"k\"}"), QString(),
                spoolLine(QStringLiteral("three"))});
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));
    m_server.enqueue("POST", kPath, FakeAnswer::json(503, Json::object()));
    m_server.enqueue("POST", kPath, FakeAnswer::json(201, Json::object()));
    QCOMPARE(waitTask(report::flushPendingReports()), 2);
    const auto requests = m_server.requests("POST", kPath);
    QCOMPARE(requests.size(), 3);
    // Only the payload is sent.
    QCOMPARE_JSON(requests[0].json(), json::parse(spoolLine(QStringLiteral("one")))["payload"]);
    QCOMPARE(requests[0].header("Authorization"), "Bearer " + kToken.toUtf8());
    QCOMPARE_JSON(requests[2].json()["message"], "three");
    QCOMPARE(spoolText(), QStringList({spoolLine(QStringLiteral("two"))}));

    // A failure keeps the line as it was.
    m_server.setDefault("POST", kPath, FakeAnswer::dropped());
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    QCOMPARE(spoolText(), QStringList({spoolLine(QStringLiteral("two"))}));
}

void TestReport::flushWithoutSessionOrSpool()
{
    writeSpool({spoolLine(QStringLiteral("one"))});
    m_session.setToken(std::nullopt);
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    m_session.setToken(kToken);
    m_session.setAddress(QString());
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    QCOMPARE(spoolText().size(), 1);
    QCOMPARE(m_server.requestCount(), 0);

    m_session.setAddress(m_server.baseUrl());
    QFile::remove(spoolPath());
    QCOMPARE(waitTask(report::flushPendingReports()), 0);
    QVERIFY(!QFile::exists(spoolPath())); // left alone, not created
}

void TestReport::reportSpooledDuringFlushSurvives()
{
    writeSpool({spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))});
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()).delayed(1000)); // flush, line one
    m_server.enqueue("POST", kPath, FakeAnswer::json(503, Json::object()));               // the new report
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()));               // flush, line two
    auto flush = report::flushPendingReports();
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    auto fresh = report::reportError(ReportedError{QStringLiteral("E"), QStringLiteral("during flush")},
                                     QStringLiteral("test"), QStringLiteral("op"), std::nullopt);
    QCOMPARE(waitTask(std::move(flush)), 2);
    QCOMPARE(waitTask(std::move(fresh)), std::nullopt);
    const QList<Json> entries = spoolEntries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE_JSON(entries[0]["payload"]["message"], "during flush");
}

void TestReport::flushStopsWhenTheSessionChanges()
{
    FakeServer other;
    QVERIFY(other.start());
    other.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    writeSpool({spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))});
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, Json::object()).delayed(500));
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    auto flush = report::flushPendingReports();
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    // Signed in on another server meanwhile.
    m_session.setAddress(other.baseUrl());
    m_session.setToken(QStringLiteral("other-token"));
    QCOMPARE(waitTask(std::move(flush)), 1);
    QCOMPARE(other.requestCount(), 0);
    QCOMPARE(m_server.requestCount(), 1);
    QCOMPARE(spoolText(), QStringList({spoolLine(QStringLiteral("two"))}));
}

void TestReport::concurrentFlushesPostOnce()
{
    writeSpool({spoolLine(QStringLiteral("one")), spoolLine(QStringLiteral("two"))});
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()).delayed(200));
    auto atStart = report::flushPendingReports();
    auto atSignIn = report::flushPendingReports();
    QCOMPARE(waitTask(std::move(atStart)), 2);
    QCOMPARE(waitTask(std::move(atSignIn)), 0);
    QCOMPARE(m_server.requestCount(), 2);
    QVERIFY(spoolText().isEmpty());
    QVERIFY(QFile::exists(spoolPath())); // an empty spool is an empty file
}

void TestReport::reportWhileSendingIsDropped()
{
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "a"}}).delayed(500));
    auto first = report::reportError(ReportedError{QStringLiteral("E"), QStringLiteral("first")},
                                     QStringLiteral("test"), QStringLiteral("op"), std::nullopt);
    QCOMPARE(report(QStringLiteral("Other"), QStringLiteral("raised while sending")), std::nullopt);
    QCOMPARE(waitTask(std::move(first)), std::optional<QString>(QStringLiteral("a")));
    QCOMPARE(m_server.requestCount(), 1);
    QVERIFY(spoolText().isEmpty());
    // Not remembered either: it goes out when reported again.
    m_server.enqueue("POST", kPath, FakeAnswer::json(200, {{"error_id", "b"}}));
    QCOMPARE(report(QStringLiteral("Other"), QStringLiteral("raised while sending")),
             std::optional<QString>(QStringLiteral("b")));
}

void TestReport::spoolFolder()
{
    const QByteArray appData = qgetenv("APPDATA");
    QTemporaryDir local, data;
    qunsetenv("APPDATA");
    qputenv("LOCALAPPDATA", local.path().toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(local.filePath(QStringLiteral("Brindlet/pending-reports.jsonl"))));

    // Neither set: on Linux the user's data folder.
    qunsetenv("LOCALAPPDATA");
    qputenv("XDG_DATA_HOME", data.filePath(QStringLiteral("deep/er")).toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(data.filePath(QStringLiteral("deep/er/Brindlet/pending-reports.jsonl"))));

    // A folder that cannot be made leaves no spool file, and reports are dropped quietly.
    QFile blocker(data.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("APPDATA", blocker.fileName().toUtf8());
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(), std::nullopt);
    m_session.setToken(std::nullopt);
    QCOMPARE(report(QStringLiteral("E"), QStringLiteral("nowhere")), std::nullopt);

    qputenv("APPDATA", appData);
    qunsetenv("XDG_DATA_HOME");
    waitTask(report::initReporting());
    QCOMPARE(report::spoolFilePath(),
             std::optional<QString>(m_appData.filePath(QStringLiteral("Brindlet/pending-reports.jsonl"))));
}

void TestReport::qtCriticalMessages()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    g_previousHandlerSaw.clear();
    qCCritical(lcTest, "socket to %s failed: Bearer abcdefghijkl", "/home/erin/x.sock");
    qWarning("only a warning");
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    QCOMPARE(g_previousHandlerSaw, QStringList({"socket to /home/erin/x.sock failed: Bearer abcdefghijkl"}));
    const Json body = m_server.requests().first().json();
    QCOMPARE_JSON(body["component"], "qt");
    QCOMPARE_JSON(body["op"], "bx.test.reporting");
    QCOMPARE_JSON(body["exc_type"], "QtCriticalMsg");
    QCOMPARE_JSON(body["message"], "socket to /home/~/x.sock failed: Bearer «redacted»");
    QCOMPARE_JSON(body["severity"], "error");
    // A report of the warning would be a second request, which nothing later marks.
    waits::quiet(50);
    QCOMPARE(m_server.requestCount(), 1); // the warning is not reported
}

void TestReport::escapedExceptions()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    Json body = m_server.requests().last().json();
    QCOMPARE_JSON(body["component"], "qt");
    QCOMPARE_JSON(body["op"], "Thrower (User)");
    QCOMPARE_JSON(body["exc_type"], "std::runtime_error");
    QCOMPARE_JSON(body["message"], "event handler failed");
    QVERIFY(waits::until([] { return !report::isSending(); }));

    // A queued slot.
    QMetaObject::invokeMethod(
        &thrower, [] { throw ApiException(502, QStringLiteral("gateway")); }, Qt::QueuedConnection);
    QVERIFY(waits::until([this] { return m_server.requestCount() == 2; }));
    body = m_server.requests().last().json();
    QCOMPARE_JSON(body["exc_type"], "ApiException");
    QCOMPARE_JSON(body["message"], "ApiException(502): gateway");
    QCOMPARE_JSON(body["op"], "Thrower (MetaCall)");
}

void TestReport::spawnedTaskEscape()
{
    m_server.setDefault("POST", kPath, FakeAnswer::json(200, Json::object()));
    async::spawn(failingTask());
    QVERIFY(waits::until([this] { return m_server.requestCount() == 1; }));
    const Json body = m_server.requests().first().json();
    QCOMPARE_JSON(body["component"], "cpp");
    QCOMPARE_JSON(body["op"], "uncaught");
    QCOMPARE_JSON(body["severity"], "critical");
    QCOMPARE_JSON(body["exc_type"], "TypeError");
    QCOMPARE_JSON(body["message"], "background task broke");
}

// A process that is ending cannot post: its last error goes straight into the spool.
void TestReport::endingProcessSpools_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("excType");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("severity");
    QTest::newRow("uncaught exception") << "terminate"
                                        << "std::logic_error"
                                        << "fell off /home/frank/main"
                                        << "cpp"
                                        << "critical";
    QTest::newRow("fatal message") << "fatal"
                                   << "QtFatalMsg"
                                   << "cannot go on: sk-abcdefghijklmnop"
                                   << "qt"
                                   << "error";
}

void TestReport::endingProcessSpools()
{
    QFETCH(QString, mode);
    QFETCH(QString, excType);
    QFETCH(QString, message);
    QFETCH(QString, component);
    QFETCH(QString, severity);
    QTemporaryDir appData;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BX_REPORT_CHILD"), mode);
    env.insert(QStringLiteral("APPDATA"), appData.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QFile file(appData.filePath(QStringLiteral("Brindlet/pending-reports.jsonl")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 2); // one line and the final line feed
    const Json payload = json::parse(lines[0])["payload"];
    QCOMPARE(json::toQString(payload["exc_type"].get<std::string>()), excType);
    QCOMPARE(json::toQString(payload["component"].get<std::string>()), component);
    QCOMPARE(json::toQString(payload["severity"].get<std::string>()), severity);
    const QString expected = mode == QLatin1String("terminate") ? QStringLiteral("fell off /home/~/main")
                                                                : QStringLiteral("cannot go on: «redacted»");
    QCOMPARE(json::toQString(payload["message"].get<std::string>()), expected);
}

namespace {

// The child side of endingProcessSpools.
[[noreturn]] void runEndingChild(const QString &mode)
{
    waitTask(report::initReporting());
    report::installGlobalErrorReporting();
    if (mode == QLatin1String("fatal"))
        qFatal("cannot go on: %s", "sk-abcdefghijklmnop");
    throw std::logic_error("fell off /home/frank/main");
}

} // namespace

int main(int argc, char *argv[])
{
    report::ReportingApplication<QCoreApplication> app(argc, argv);
    const QString child = qEnvironmentVariable("BX_REPORT_CHILD");
    if (!child.isEmpty())
        runEndingChild(child);
    TestReport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report.moc"
