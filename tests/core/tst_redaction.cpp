#include "core/json_util.h"
#include "core/redaction.h"
#include "pasted_secrets.h"

#include <QStringList>
#include <QTest>

class TestRedaction : public QObject {
    Q_OBJECT
private Q_SLOTS:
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
};

void TestRedaction::redaction_data()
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

void TestRedaction::redaction()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redaction::redactText(input), expected);
}

void TestRedaction::secretsNeverSurvive_data()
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

void TestRedaction::secretsNeverSurvive()
{
    QFETCH(QString, input);
    QFETCH(QStringList, secrets);
    const QString out = redaction::redactText(input);
    for (const QString &secret : secrets)
        QVERIFY2(!out.contains(secret), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("«redacted»")), qPrintable(out));
}

void TestRedaction::ordinaryTextStays_data()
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

void TestRedaction::ordinaryTextStays()
{
    QFETCH(QString, input);
    QCOMPARE(redaction::redactText(input), input);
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

} // namespace

void TestRedaction::pastedSecretsLeaveNothing_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QStringList>("kept");
    for (const Paste &p : pastes())
        QTest::newRow(p.name) << QString::fromUtf8(p.input) << p.secrets << p.kept;
}

void TestRedaction::pastedSecretsLeaveNothing()
{
    QFETCH(QString, input);
    QFETCH(QStringList, secrets);
    QFETCH(QStringList, kept);
    const QString out = redaction::redactText(input);
    for (const QString &secret : secrets)
        QVERIFY2(!out.contains(secret), qPrintable(out));
    for (const QString &text : kept)
        QVERIFY2(out.contains(text), qPrintable(QStringLiteral("lost %1 in: %2").arg(text, out)));
    QVERIFY2(out.contains(QStringLiteral("«redacted»")), qPrintable(out));
    if (parsesAsJson(input))
        QVERIFY2(parsesAsJson(out), qPrintable(out));
}

void TestRedaction::pastedLookAlikesStay_data()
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

void TestRedaction::pastedLookAlikesStay()
{
    QFETCH(QString, input);
    QCOMPARE(redaction::redactText(input), input);
}

// Secrets as programs, key files and tools hold them: a setting named by one XML attribute and held
// by another, user/password@ after a scheme or a database tool, a token after a short flag, a
// call or an index naming the secret, environment names with PASS glued on, PuTTY and base64
// private keys, pgpass lines, mail service keys, literals after ":=" and after a type.
void TestRedaction::codeAndKeyFileSecretsLeaveNothing_data()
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

void TestRedaction::codeAndKeyFileSecretsLeaveNothing()
{
    QFETCH(QString, input);
    QFETCH(QString, secret);
    const QString out = redaction::redactText(input);
    QVERIFY2(!out.contains(secret), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("«redacted»")), qPrintable(out));
}

// Code that declares, computes or looks up a secret holds none, and the same shapes without a
// secret stay: type annotations, ":=" of a call, references, ports after -p, certificates, public
// key lines, colon-separated text that is no pgpass line.
void TestRedaction::codeAndKeyFileLookAlikesStay_data()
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

void TestRedaction::codeAndKeyFileLookAlikesStay()
{
    QFETCH(QString, input);
    QCOMPARE(redaction::redactText(input), input);
}

// Exact results where the syntax around the secret matters.
void TestRedaction::redactionKeepsTheSurroundings_data()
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

void TestRedaction::redactionKeepsTheSurroundings()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redaction::redactText(input), expected);
}

QTEST_GUILESS_MAIN(TestRedaction)
#include "tst_redaction.moc"
