#include "monitor/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include "common/profile.h"

namespace {

const char* const API_SETTINGS = "nuvraapi.ini";
const char* const SERVER_SETTINGS = "ZSys.ini";
const char* const OLD_CONFIG = "orvsrv32.exeNVConfig.cfg";
constexpr int CONNECTION_ITEMS_MAX = 10;

QString environmentFolder(const char* name) {
    return qEnvironmentVariable(name);
}

// A folder read from settings: backslashes are separators, a drive letter is dropped.
QString localFolder(QString folder) {
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (folder.size() >= 2 && folder[1] == QLatin1Char(':') && folder[0].isLetter()) folder.remove(0, 2);
    return folder;
}

std::string local8(const QString& text) {
    return text.toStdString();
}

QString connectionValue(const QString& file) {
    QString value = QString::fromStdString(ProfileGetString("SETUP", "Connection", "", local8(file)));
    if (value.isEmpty())
        value = QString::fromStdString(ProfileGetString("SETUP", "Connection ", "", local8(file)));
    return value;
}

bool readBool(const QVariant& value, bool* out) {
    if (value.typeId() == QMetaType::Bool) {
        *out = value.toBool();
        return true;
    }
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) {
        *out = true;
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0")) {
        *out = false;
        return true;
    }
    return false;
}

bool readInt(const QVariant& value, int* out) {
    bool ok = false;
    const int n = value.toString().trimmed().toInt(&ok);
    if (ok) *out = n;
    return ok;
}

// A whole-field integer of the configuration file.
bool cellInt(const QString& text, int* out) {
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (ok) *out = n;
    return ok;
}

} // namespace

PrinterTable PrinterTable::defaults(int count) {
    PrinterTable table;
    table.count = qBound(0, count, MAX_PRINTERS);
    for (int p = 1; p <= MAX_PRINTERS; ++p) {
        table.rows[p].description = QStringLiteral("Unknown #%1").arg(p);
        table.rows[p].display = p;
    }
    return table;
}

MonitorSettings::MonitorSettings()
    : registry_(
          std::make_unique<QSettings>(QString::fromLatin1(ORGANISATION), QString::fromLatin1(APPLICATION))) {}

QString MonitorSettings::programFolder() {
    QString folder = environmentFolder("NUVRA_HOME");
    if (!folder.isEmpty()) return folder;
    folder = environmentFolder("XDG_DATA_HOME");
    if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/.local/share");
    return folder + QStringLiteral("/nuvra");
}

QString MonitorSettings::windowsFolder() {
    return QString::fromStdString(ProfileWindowsFolder());
}

bool MonitorSettings::registryOpen() const {
    return registry_->status() == QSettings::NoError && registry_->isWritable();
}

QString MonitorSettings::location() const {
    return registry_->value(QStringLiteral("Location")).toString();
}

bool MonitorSettings::tcpipLink() {
    bool on = false;
    if (!readBool(registry_->value(QStringLiteral("TCPIPLink")), &on)) writeTcpipLink(false);
    return on;
}

void MonitorSettings::writeTcpipLink(bool on) {
    registry_->setValue(QStringLiteral("TCPIPLink"), on);
    registry_->sync();
}

int MonitorSettings::timeoutMs() {
    int ms = DEFAULT_TIMEOUT_MS;
    if (!readInt(registry_->value(QStringLiteral("Timeout")), &ms)) {
        ms = DEFAULT_TIMEOUT_MS;
        registry_->setValue(QStringLiteral("Timeout"), ms);
        registry_->sync();
    }
    return ms;
}

int MonitorSettings::maxConnects() const {
    int n = 1;
    return readInt(registry_->value(QStringLiteral("MaxConnects")), &n) ? n : 1;
}

void MonitorSettings::writeVersion() {
    registry_->setValue(QStringLiteral("Version"), QString::fromLatin1(VERSION));
    registry_->sync();
}

QString MonitorSettings::mk4Version() const {
    return registry_->value(QStringLiteral("Mk4-Version"), QStringLiteral("0")).toString();
}

int MonitorSettings::maxPrinters() const {
    int n = MAX_PRINTERS;
    return readInt(registry_->value(QStringLiteral("MaxPrinters")), &n) ? n : MAX_PRINTERS;
}

void MonitorSettings::writeMaxPrinters(int count) {
    registry_->setValue(QStringLiteral("MaxPrinters"), count);
    registry_->sync();
}

bool MonitorSettings::debug() const {
    int n = 0;
    return readInt(registry_->value(QStringLiteral("Debug")), &n) && n == 1;
}

QString MonitorSettings::mailTo() {
    const QVariant value = registry_->value(QStringLiteral("MailTo"));
    if (value.isValid() && !value.toString().isEmpty()) return value.toString();
    registry_->setValue(QStringLiteral("MailTo"), QString::fromLatin1(DEFAULT_MAIL_TO));
    registry_->sync();
    return QString::fromLatin1(DEFAULT_MAIL_TO);
}

QString MonitorSettings::serverProgram() const {
    if (!registryOpen()) return {};
    QString folder = localFolder(location());
    if (folder.isEmpty()) return QStringLiteral("orvsrv32");
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return folder + QStringLiteral("orvsrv32");
}

QString MonitorSettings::apiSettingsFile() {
    return QString::fromStdString(FindFileNoCase(ProfileWindowsFolder(), API_SETTINGS));
}

QString MonitorSettings::ReadHost() {
    const QString file = apiSettingsFile();
    if (file.isEmpty()) return {};
    return connectionValue(file).section(QLatin1Char(','), 1, 1).trimmed();
}

bool MonitorSettings::isRemote(const QString& host) {
    return !host.isEmpty() && host.toUpper() != QLatin1String("LOCALHOST");
}

QString MonitorSettings::replaceHost(const QString& connection, const QString& host) {
    QStringList items;
    for (const QString& item : connection.split(QLatin1Char(','))) {
        if (item.isEmpty() || items.size() == CONNECTION_ITEMS_MAX) break;
        items.append(item);
    }
    if (items.isEmpty()) items.append(QString());
    items[0].prepend(QLatin1Char(' '));
    if (items.size() < 2)
        items.append(host);
    else
        items[1] = host;
    return items.join(QLatin1Char(','));
}

void MonitorSettings::WriteHost(const QString& host) {
    const QString file = apiSettingsFile();
    if (file.isEmpty()) return;
    const QString connection = connectionValue(file);
    if (connection.isEmpty()) return;
    ProfileWriteString("SETUP", "Connection", local8(replaceHost(connection, host)), local8(file));
}

void MonitorSettings::WriteTcpConnection() {
    const QString file = apiSettingsFile();
    const QString host = ReadHost();
    if (file.isEmpty() || host.isEmpty()) return;
    const QString line = QStringLiteral("TCP_IP,%1,500,501; Events not suported from Nuvra").arg(host);
    ProfileWriteString("SETUP", "Connection", local8(line), local8(file));
}

int MonitorSettings::ReadServerPort() {
    const std::string file =
        ProfileFindFile(local8(programFolder() + QLatin1Char('/') + QLatin1String(SERVER_SETTINGS)));
    bool ok = false;
    const int port = QString::fromStdString(ProfileGetString("IO", "Port", "0", file)).toInt(&ok);
    return ok ? port : 0;
}

void MonitorSettings::WriteServerPort(int port) {
    const std::string file =
        ProfileFindFile(local8(programFolder() + QLatin1Char('/') + QLatin1String(SERVER_SETTINGS)));
    ProfileWriteString("IO", "Port", std::to_string(port), file);
}

QString MonitorSettings::printerConfigPath(const QString& host) {
    QString safe = host;
    safe.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    const QString name = QStringLiteral("NVConfig(%1).cfg").arg(safe);
    const QString folder = QFileInfo(programFolder()).canonicalFilePath();
    const QString base = folder.isEmpty() ? programFolder() : folder;
    const QString found = QString::fromStdString(FindFileNoCase(local8(base), local8(name)));
    return found.isEmpty() ? base + QLatin1Char('/') + name : found;
}

void MonitorSettings::migrateOldConfig(const QString& configPath) {
    const QString old = QString::fromStdString(FindFileNoCase(local8(programFolder()), OLD_CONFIG));
    if (!old.isEmpty() && !QFileInfo::exists(configPath)) QFile::rename(old, configPath);
}

bool MonitorSettings::readPrinterConfig(const QString& path, int maxPrinters, PrinterTable* table) {
    *table = PrinterTable::defaults(maxPrinters);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (lines.last().isEmpty()) lines.removeLast(); // after the last line end

    if (!lines.isEmpty()) {
        const QStringList items = lines[0].split(QLatin1Char(','));
        table->autoDisplayManual = items.value(0) == QLatin1String("1");
        table->autoDisplaySoftware = items.value(1) == QLatin1String("1");
        int count = maxPrinters;
        if (!cellInt(items.value(2), &count)) count = maxPrinters;
        table->count = qBound(0, count, MAX_PRINTERS);
    }
    for (int p = 1; p <= MAX_PRINTERS && p < lines.size(); ++p) {
        const QStringList fields = lines[p].split(QLatin1Char('\t'));
        PrinterRow& row = table->rows[p];
        row = PrinterRow{QString(), 0, p, 0, QString()};
        row.description = fields.value(0);
        int* numbers[] = {&row.model, &row.display, &row.displayModel};
        bool whole = true;
        for (int i = 0; i < 3 && whole && i + 1 < fields.size(); ++i)
            whole = cellInt(fields[i + 1], numbers[i]);
        if (whole) row.notCounted = fields.value(4);
    }
    return true;
}

bool MonitorSettings::writePrinterConfig(const QString& path, const PrinterTable& table) {
    QString text = QStringLiteral("%1,%2,%3\r\n")
                       .arg(table.autoDisplayManual ? 1 : 0)
                       .arg(table.autoDisplaySoftware ? 1 : 0)
                       .arg(table.count);
    for (int p = 1; p <= MAX_PRINTERS; ++p) {
        const PrinterRow& row = table.rows[p];
        text += row.description.trimmed() + QLatin1Char('\t') + QString::number(row.model) +
                QLatin1Char('\t') + QString::number(row.display) + QLatin1Char('\t') +
                QString::number(row.displayModel) + QLatin1Char('\t') + row.notCounted.trimmed() +
                QStringLiteral("\t\r\n");
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(text.toUtf8());
    return file.commit();
}
