#include "monitor/zutils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>

#include <cmath>
#include <stdexcept>

#include "platform/icmp_echo.h"
#include "platform/window_endpoint.h"

namespace {

QString ProgramName(const QString& given) {
    if (!given.isEmpty()) return given;
    const QString path = QCoreApplication::applicationFilePath();
    return path.isEmpty() ? QStringLiteral("nuvramon") : QFileInfo(path).fileName();
}

bool ServerWindowFound() {
    return platform::find_window(ZUtils::SERVER_TITLE) != 0;
}

// A process that has ended (or was never there); a zombie counts as ended.
bool ProcessEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

} // namespace

ZUtils::ZUtils(MonitorClock* clock, const QString& programName, const QString& libraryName)
    : ownClock_(clock ? nullptr : std::make_unique<SystemClock>()), binding_(context_, libraryName),
      network_(context_, binding_),
      operations_(context_, binding_, network_,
                  MonitorSettings::programFolder() + QStringLiteral("/Reports")),
      echo_([](const QString& host, int timeoutMs) {
          return platform::icmp_echo(host.toStdString(), timeoutMs);
      }) {
    context_.clock = clock ? clock : ownClock_.get();
    log_ = std::make_unique<SessionLog>(*context_.clock, MonitorSettings::programFolder(),
                                        ProgramName(programName));
    context_.log = log_.get();
    settings_ = std::make_unique<MonitorSettings>();
}

ZUtils::~ZUtils() {
    binding_.FreeApiLibrary();
}

bool ZUtils::startUp() {
    try {
        context_.maxConnects = settings_->maxConnects();
        const QString reports = settings_->reportsFolder();
        if (!QDir().mkpath(reports))
            throw std::runtime_error(
                QStringLiteral("Unable to create %1 directory").arg(reports).toStdString());
        host_ = MonitorSettings::ReadHost();
        context_.remote = MonitorSettings::isRemote(host_);
        if (context_.remote) binding_.LoadApiLibrary();
        serverProgram_ = settings_->serverProgram();
        tcpipLink_ = settings_->tcpipLink();
        tcpipLink_ = false;
        context_.timeoutMs = static_cast<quint32>(settings_->timeoutMs());
        operations_.TicketQueue.clear();
        operations_.DisplayQueue.clear();
        operations_.FlashQueue.clear();
        operations_.ClientTickets.clear();
        configPath_ = MonitorSettings::printerConfigPath(host_);
        MonitorSettings::migrateOldConfig(configPath_);
        ReloadPrinterTable();
        lastTicketTime_ = context_.clock->now();
        network_.offlinePollCounter = 0;
        const QString mk4 = settings_->mk4Version();
        context_.mk4Digit = mk4.isEmpty() ? QLatin1Char('0') : mk4[0];
        return true;
    } catch (const std::exception& e) {
        fatalMessage_ = QStringLiteral("Fatal Error:Initialisation failed in ZUtils\r") +
                        QString::fromStdString(e.what());
        return false;
    }
}

void ZUtils::ReloadPrinterTable() {
    MonitorSettings::readPrinterConfig(configPath_, settings_->maxPrinters(), &network_.table);
}

void ZUtils::RecordConnected() {
    settings_->writeVersion();
    if (!tcpipLink_) {
        settings_->writeTcpipLink(true);
        tcpipLink_ = true;
    }
}

void ZUtils::enableDebugLogging() {
    context_.debug = settings_->debug();
    if (!context_.debug) return;
    log_->startSession();
    QDir::setCurrent(MonitorSettings::programFolder());
}

bool ZUtils::LaunchOrvikServer() {
    if (context_.shuttingDown) return false;
    return context_.remote ? CheckRemote() : LaunchLocal();
}

bool ZUtils::StartServer(qint64* pid) {
    if (serverProgram_.isEmpty()) return false;
    ++serverStarts_;
    return QProcess::startDetached(serverProgram_, {}, MonitorSettings::programFolder(), pid);
}

void ZUtils::WaitForExit(qint64 pid, quint32 ms) {
    const quint32 start = context_.clock->tickCount();
    while (!ProcessEnded(pid) && context_.clock->tickCount() - start < ms)
        context_.clock->sleep(20);
}

bool ZUtils::LaunchLocal() {
    bool running = ServerWindowFound();
    if (running) {
        binding_.CommEstablished = true;
        context_.diagnostic(QStringLiteral("OrvikServer running = True"));
    } else {
        qint64 pid = 0;
        if (!StartServer(&pid)) {
            context_.diagnostic(QStringLiteral("Exception in \"LaunchOrvikServer\""));
        } else {
            WaitForExit(pid, START_WAIT_MS);
            binding_.WaitPumping(20);
            running = ServerWindowFound();
            if (running) binding_.CommEstablished = true;
            context_.diagnostic(running ? QStringLiteral("OrvikServer running = True")
                                        : QStringLiteral("OrvikServer running = False"));
        }
    }
    if (running && binding_.LoadApiLibrary()) {
        binding_.WaitPumping(500);
        binding_.SetHwnd(appWindow_.handle());
    }
    return running;
}

bool ZUtils::CheckRemote() {
    ++remoteChecks_;
    if (context_.lastServerState && remoteChecks_ % 5 != 1) return true;
    if (!echo_(host_, static_cast<int>(ECHO_TIMEOUT_MS))) return false;
    if (!binding_.isBound()) binding_.LoadApiLibrary();
    context_.diagnostic(QStringLiteral("Getting remote GV:"));
    bool answered = false;
    int questions = 0;
    while (questions < 3 && !answered) {
        const QString version = network_.GetOrvikVersion();
        ++questions;
        if (version.isEmpty()) break;
        context_.diagnostic(QStringLiteral("Remote GV = ") + version);
        answered = version.contains(QLatin1String("Orvik"));
    }
    if (answered) binding_.CommEstablished = true;
    if (questions > 1)
        context_.diagnostic(QStringLiteral("%1 attempts to launch Orvik Server").arg(questions));
    return answered;
}

bool ZUtils::StartPrinters(int* code, QString* message) {
    *code = -1;
    message->clear();
    if (context_.shuttingDown) return false;
    if (!LaunchOrvikServer()) {
        *code = -99;
        *message = context_.remote ? QStringLiteral("Remote Orvik System Server is not running")
                                   : QStringLiteral("Orvik Server failed to start");
        return false;
    }
    if (!context_.remote && noPrinterMode()) {
        *code = 0;
        *message = QStringLiteral("Connected");
        return true;
    }
    context_.diagnostic(QStringLiteral("StartPrinters"));
    context_.consoleLine(QStringLiteral("Connecting to printers..."));
    switch (network_.InitPrinters()) {
    case 2:
        *code = 0;
        *message = QStringLiteral("Connected");
        return true;
    case 3:
        *message = QStringLiteral("Error");
        return false;
    default:
        *code = -99;
        *message = QStringLiteral("Nuvra error - no connection");
        return false;
    }
}

bool ZUtils::CommunicationWork(PollRecords* records) {
    records->fill(TPrnRec());
    const bool reached = LaunchOrvikServer();
    network_.networkLoaded = noPrinterMode() || !network_.allOffLine;
    if (!reached) return false;
    network_.PollTicketEvents(records);
    if (context_.shuttingDown) return true;
    if (!noPrinterMode()) operations_.ProcessTicketQueue();
    if (operations_.ProcessFlashQueue() > 0) binding_.WaitPumping(PrinterOperations::FLASH_MS);
    operations_.ProcessDisplayQueue();
    return true;
}

TicketEvent ZUtils::TicketEventOf(const TPrnRec& record) {
    TicketEvent event;
    event.Printer = record.Printer;
    event.TckNo = record.TckNo;
    event.NumTcks = record.NumTcks;
    event.SeqNo = record.SeqNo;
    event.SeqID = record.SeqID;

    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    QString value = record.ValueText;
    const int dot = value.indexOf(QLatin1Char('.'));
    if (dot >= 0) value.replace(dot, 1, locale.decimalPoint());
    bool ok = false;
    const double amount = locale.toDouble(value.trimmed(), &ok);
    event.Value =
        ok && std::isfinite(amount) && std::fabs(amount) < 9e14 ? std::llround(amount * 10000.0) : 0;

    const int p = record.Printer;
    const PrinterRow row = p >= 1 && p <= MAX_PRINTERS ? network_.table.rows[p] : PrinterRow();
    event.IsCounted = PrinterNetwork::IsCounted(row.notCounted, record.TckNo);
    event.IsClient = operations_.TakeClientTicket(p, record.TckNo);
    lastTicketTime_ = context_.clock->now();

    const int sign = network_.ModelSign(p);
    if (!event.IsClient && network_.table.autoDisplayManual && (sign == -1 || (sign == 1 && event.IsCounted)))
        operations_.SetDisplay(row.display, record.ValueText, true);

    QString shown = QString::number(static_cast<double>(event.Value) / 10000.0, 'f', 2);
    shown.replace(QLatin1Char('.'), locale.decimalPoint());
    event.consoleText = QStringLiteral("Prn:%1  Tck:%2  No:%3  %4:%5  BC:%6  CL:%7  SN:%8  SD:%9")
                            .arg(event.Printer)
                            .arg(event.TckNo)
                            .arg(event.NumTcks)
                            .arg(locale.currencySymbol(), shown)
                            .arg(event.IsCounted ? QLatin1Char('T') : QLatin1Char('F'))
                            .arg(event.IsClient ? QLatin1Char('T') : QLatin1Char('F'))
                            .arg(event.SeqNo)
                            .arg(event.SeqID);
    context_.consoleLine(event.consoleText);
    return event;
}
