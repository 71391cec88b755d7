#include "services/endpoint_sensor.h"

#include "core/async.h"
#include "platform/machine_id.h"
#include "services/process_runner.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The provider names are fixed; the host names are where each provider's services answer.
QList<EndpointProvider> defaultProviders()
{
    return {
        {QStringLiteral("openai.com"), QStringLiteral("OpenAI")},
        {QStringLiteral("anthropic.com"), QStringLiteral("Anthropic")},
        {QStringLiteral("claude.ai"), QStringLiteral("Anthropic")},
        {QStringLiteral("generativelanguage.googleapis.com"), QStringLiteral("Google")},
        {QStringLiteral("mistral.ai"), QStringLiteral("Mistral")},
        {QStringLiteral("cohere"), QStringLiteral("Cohere")},
        {QStringLiteral("groq.com"), QStringLiteral("Groq")},
        {QStringLiteral("deepseek.com"), QStringLiteral("DeepSeek")},
        {QStringLiteral("x.ai"), QStringLiteral("xAI")},
        {QStringLiteral("together.xyz"), QStringLiteral("Together")},
        {QStringLiteral("openrouter.ai"), QStringLiteral("OpenRouter")},
        {QStringLiteral("perplexity.ai"), QStringLiteral("Perplexity")},
        {QStringLiteral("huggingface.co"), QStringLiteral("HuggingFace")},
    };
}

QList<EndpointProvider> &providers()
{
    static QList<EndpointProvider> table = defaultProviders();
    return table;
}

// How long one host-name lookup may take before its provider is left out.
constexpr int lookupLimitMs = 5000;
// The system's tools get a generous budget: a hung one must not hold every later scan.
constexpr int NetstatBudgetMs = 60'000;
constexpr int ToolBudgetMs = 20'000;

std::optional<QString> cachedMachineId;
bool strongId = false;
bool scanning = false;

const QRegularExpression &winRow()
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(TCP\s+(\S+):\d+\s+(\S+):(\d+)\s+\S+\s+(\d+))")));
    return re;
}

// netstat writes IPv6 addresses in brackets, with the zone after "%".
QString bareAddress(QString text)
{
    text.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    const qsizetype zone = text.indexOf(QLatin1Char('%'));
    return zone < 0 ? text : text.left(zone);
}

bool isLoopbackText(const QString &address)
{
    return address.startsWith(QLatin1String("127.")) || address == QLatin1String("::1");
}

// The addresses of one host name, or none when the lookup fails or outlasts the limit.
struct Lookup {
    Completion<QList<QHostAddress>> done;
};

Lookup startLookup(const QString &name)
{
    Lookup lookup;
    auto done = lookup.done;
    const int id = QHostInfo::lookupHost(name, QCoreApplication::instance(), [done](const QHostInfo &info) mutable {
        done.complete(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
    });
    QTimer::singleShot(lookupLimitMs, QCoreApplication::instance(), [done, id]() mutable {
        if (done.isDone())
            return;
        QHostInfo::abortHostLookup(id);
        done.complete({});
    });
    return lookup;
}

struct ScanGuard {
    ScanGuard() { scanning = true; }
    ~ScanGuard() { scanning = false; }
    ScanGuard(const ScanGuard &) = delete;
    ScanGuard &operator=(const ScanGuard &) = delete;
};

} // namespace

void EndpointSensor::setProviderTable(QList<EndpointProvider> table)
{
    providers() = std::move(table);
}

QString EndpointSensor::normalAddress(const QString &address)
{
    QHostAddress host(bareAddress(address));
    if (host.isNull())
        return address;
    host.setScopeId(QString());
    bool v4 = false;
    const quint32 ipv4 = host.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4).toString() : host.toString();
}

QList<EndpointSensor::NetstatRow> EndpointSensor::parseNetstatRows(const QString &text)
{
    static const QRegularExpression lineBreaks(QStringLiteral("\r\n|\r|\n"));
    QList<NetstatRow> rows;
    qsizetype marker = -1;
    for (const QString &raw : text.split(lineBreaks)) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            if (marker >= 0)
                rows[marker].image = line.mid(1, line.size() - 2);
            marker = -1;
            continue;
        }
        const QRegularExpressionMatch m = winRow().match(line);
        if (!m.hasMatch())
            continue;
        if (m.captured(4) == QLatin1String("0") || m.captured(3) == QLatin1String("0")) {
            marker = -1;
            continue;
        }
        rows.append({bareAddress(m.captured(1)), bareAddress(m.captured(2)), m.captured(4), QString()});
        marker = rows.size() - 1;
    }
    return rows;
}

QHash<QString, QString> EndpointSensor::parseTasklist(const QString &text)
{
    static const QRegularExpression row(QStringLiteral(R"re(^"([^"]+)","(\d+)")re"));
    QHash<QString, QString> names;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = row.match(line.trimmed());
        if (m.hasMatch())
            names.insert(m.captured(2), m.captured(1));
    }
    return names;
}

QString EndpointSensor::parseRegMachineGuid(const QString &text)
{
    static const QRegularExpression value(QStringLiteral(R"(MachineGuid\s+REG_SZ\s+([0-9A-Fa-f-]{8,}))"));
    return value.match(text).captured(1);
}

QString EndpointSensor::providerFor(const QHash<QString, QString> &addresses, const QString &peer)
{
    return addresses.value(normalAddress(peer));
}

QCoro::Task<QHash<QString, QString>> EndpointSensor::addressMap()
{
    // Every lookup starts at once, each with its own limit; the answers are taken in table order,
    // so that a later key still wins an address it shares with an earlier one.
    std::vector<std::pair<QString, Lookup>> lookups;
    for (const EndpointProvider &provider : providers()) {
        lookups.emplace_back(provider.name, startLookup(provider.key));
        lookups.emplace_back(provider.name, startLookup(QLatin1String("api.") + provider.key));
    }
    QHash<QString, QString> map;
    for (const auto &[name, lookup] : lookups) {
        const QList<QHostAddress> found = co_await lookup.done.wait();
        for (const QHostAddress &address : found)
            map.insert(normalAddress(address.toString()), name);
    }
    co_return map;
}

QList<Json> EndpointSensor::entriesFor(const QList<NetstatRow> &rows, const QHash<QString, QString> &names,
                                       const QHash<QString, QString> &addresses)
{
    const QString self = QString::number(QCoreApplication::applicationPid());
    QList<Json> entries;
    for (const NetstatRow &row : rows) {
        const QString provider = providerFor(addresses, row.peer);
        if (provider.isEmpty())
            continue;
        QString process = row.image.isEmpty() ? names.value(row.pid) : row.image;
        if (process.isEmpty())
            process = QStringLiteral("?");
        Json entry = Json::object();
        entry["process"] = json::toStd(process);
        entry["pid"] = json::toStd(row.pid);
        entry["provider"] = json::toStd(provider);
        entry["peer"] = json::toStd(normalAddress(row.peer));
        entry["local"] = json::toStd(normalAddress(row.local));
        entry["sanctioned"] = row.pid == self;
        entries.append(std::move(entry));
    }
    return entries;
}

QCoro::Task<std::optional<QList<Json>>> EndpointSensor::scanWindows(QHash<QString, QString> addresses)
{
    auto verbose = proc::outputOf(QStringLiteral("netstat"), {QStringLiteral("-noab")}, NetstatBudgetMs);
    const std::optional<QString> withImages = co_await std::move(verbose);
    QList<NetstatRow> rows = withImages ? parseNetstatRows(*withImages) : QList<NetstatRow>{};
    if (rows.isEmpty()) {
        // -b needs elevation; without it netstat refuses the whole listing.
        auto plain = proc::outputOf(QStringLiteral("netstat"), {QStringLiteral("-no")}, NetstatBudgetMs);
        const std::optional<QString> output = co_await std::move(plain);
        if (!output)
            co_return std::nullopt;
        rows = parseNetstatRows(*output);
    }
    if (rows.isEmpty())
        co_return QList<Json>{};
    const QHash<QString, QString> names = co_await pidNames();
    co_return entriesFor(rows, names, addresses);
}

QCoro::Task<QHash<QString, QString>> EndpointSensor::pidNames()
{
    auto listing = proc::outputOf(QStringLiteral("tasklist"),
                                  {QStringLiteral("/fo"), QStringLiteral("csv"), QStringLiteral("/nh")}, ToolBudgetMs);
    const std::optional<QString> output = co_await std::move(listing);
    co_return output ? parseTasklist(*output) : QHash<QString, QString>{};
}

QCoro::Task<std::optional<QList<Json>>> EndpointSensor::connections(QHash<QString, QString> addresses)
{
#ifdef Q_OS_WIN
    auto windows = scanWindows(std::move(addresses));
    co_return co_await std::move(windows);
#else
    // Thousands of small reads on a busy machine: off the UI thread.
    auto reading = async::runOnWorker([] { return platform::readTcpConnections(); });
    const std::optional<QList<NetstatRow>> rows = co_await std::move(reading);
    if (!rows)
        co_return std::nullopt;
    co_return entriesFor(*rows, {}, addresses);
#endif
}

QCoro::Task<QString> EndpointSensor::osInstallUuid()
{
#ifdef Q_OS_WIN
    const QStringList query = {QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                               QStringLiteral("/v"), QStringLiteral("MachineGuid")};
    // The 64-bit view first: a 32-bit client would otherwise read the redirected one.
    const QList<QStringList> attempts = {query + QStringList{QStringLiteral("/reg:64")}, query};
    for (const QStringList &arguments : attempts) {
        auto reading = proc::outputOf(QStringLiteral("reg"), arguments, ToolBudgetMs);
        const std::optional<QString> output = co_await std::move(reading);
        if (!output)
            continue;
        const QString guid = parseRegMachineGuid(*output);
        if (!guid.isEmpty())
            co_return guid;
    }
    co_return QString();
#else
    co_return platform::installationId();
#endif
}

QCoro::Task<QString> EndpointSensor::machineId()
{
    if (cachedMachineId)
        co_return QString(*cachedMachineId); // a copy: QCoro moves from an lvalue it is given
    QString id;
    try {
        id = (co_await osInstallUuid()).trimmed();
    } catch (...) {
        id.clear();
    }
    const bool strong = !id.isEmpty();
    if (!strong)
        id = QSysInfo::machineHostName();
    id = id.toLower();
    // Another caller may have finished first; the first answer stands for the process.
    if (!cachedMachineId) {
        cachedMachineId = id;
        strongId = strong;
    }
    co_return QString(*cachedMachineId); // a copy: QCoro moves from an lvalue it is given
}

bool EndpointSensor::machineIdStrong()
{
    return strongId;
}

QCoro::Task<QString> EndpointSensor::localIp()
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.isNull() || address.isLoopback() || address.isLinkLocal())
                continue;
            co_return normalAddress(address.toString());
        }
    }
    co_return QString();
}

QString EndpointSensor::mostUsedLocal(const QStringList &locals)
{
    QList<std::pair<QString, int>> counts; // in the order first counted
    for (const QString &local : locals) {
        if (local.isEmpty() || isLoopbackText(local))
            continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == local; });
        if (it == counts.end())
            counts.append({local, 1});
        else
            ++it->second;
    }
    QString best;
    int most = 0;
    for (const auto &[address, count] : counts) {
        if (count > most) {
            most = count;
            best = address;
        }
    }
    return best;
}

QCoro::Task<std::optional<Json>> EndpointSensor::scan()
{
    if (scanning)
        co_return std::nullopt;
    const ScanGuard guard;
    try {
        const QHash<QString, QString> addresses = co_await addressMap();
        auto finding = connections(addresses);
        std::optional<QList<Json>> entries = co_await std::move(finding);
        if (!entries || entries->isEmpty())
            co_return std::nullopt;

        QStringList locals;
        Json list = Json::array();
        for (Json &entry : *entries) {
            locals.append(json::toQString(entry["local"].get<std::string>()));
            entry.erase("local");
            list.push_back(std::move(entry));
        }
        QString localAddress = mostUsedLocal(locals);
        if (localAddress.isEmpty())
            localAddress = co_await localIp();

        const QString id = co_await machineId();
        Json report = Json::object();
        report["machine_id"] = json::toStd(id);
        report["machine_id_strong"] = machineIdStrong();
        report["hostname"] = json::toStd(QSysInfo::machineHostName());
        report["client"] = "desktop";
        report["local_ip"] = json::toStd(localAddress);
        report["connections"] = std::move(list);
        co_return report;
    } catch (...) {
        co_return std::nullopt;
    }
}
