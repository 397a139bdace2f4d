// The monitor's core, everything but its windows: settings and start-up, the client library, the
// server check, the printer network and the printer and display operations, on one thread.
//
// Start-up reads the settings, makes sure "Reports" exists in the program folder, loads the
// library at once in remote mode, and loads the printer table. The server check finds or starts
// the local server (local mode) or pings the remote one and asks for its version, every fifth
// check only while the server keeps answering (remote mode). The communication work of a tick
// is the server check, one poll pass, one queued ticket per printer and one queued text per
// display; the window announces what the records hold.
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

#include "monitor/api_binding.h"
#include "monitor/app_window.h"
#include "monitor/clock.h"
#include "monitor/monitor_context.h"
#include "monitor/printer_network.h"
#include "monitor/printer_operations.h"
#include "monitor/session_log.h"
#include "monitor/settings.h"

// The arguments of OnTicketPrinted, and the console line of the ticket.
struct TicketEvent {
    int Printer = 0;
    int TckNo = 0;
    int NumTcks = 0;
    qint64 Value = 0; // currency: units of 1/10000
    bool IsCounted = true;
    bool IsClient = false;
    int SeqNo = 0;
    int SeqID = 0;
    QString consoleText;
};

class ZUtils {
  public:
    static constexpr const char* SERVER_TITLE = "Orvik System Server";
    static constexpr quint32 ECHO_TIMEOUT_MS = 1000;
    static constexpr quint32 START_WAIT_MS = 1000;

    using Echo = std::function<bool(const QString& host, int timeoutMs)>;

    // Null clock: the system's. programName names the session log ("<name>.txt"); empty: this
    // program's file name.
    explicit ZUtils(MonitorClock* clock = nullptr, const QString& programName = QString(),
                    const QString& libraryName = QStringLiteral("libnvapi32.so"));
    ~ZUtils();
    ZUtils(const ZUtils&) = delete;
    ZUtils& operator=(const ZUtils&) = delete;

    // False when a step failed; the message to show is then fatalMessage():
    // "Fatal Error:Initialisation failed in ZUtils", CR and the step's error.
    bool startUp();
    const QString& fatalMessage() const { return fatalMessage_; }

    // Registry "Debug" = 1: starts the session log and makes the program folder the current one.
    void enableDebugLogging();

    bool LaunchOrvikServer();
    // The connect step: code 0 connected, -1 or -99 with the message.
    bool StartPrinters(int* code, QString* message);
    // Server check, poll pass, ticket queue, flash and display queues. False when the server was
    // not reached (then nothing else was done).
    bool CommunicationWork(PollRecords* records);
    // The ticket event of a record with a ticket: value, counted, client, auto-display and the
    // console line (written to the console too).
    TicketEvent TicketEventOf(const TPrnRec& record);
    // Reloads the printer table from the configuration file (after the configuration dialog saved it).
    void ReloadPrinterTable();
    // The first tick that reached the server after a connect: "Version" is written, and
    // "TCPIPLink" = true the first time after start.
    void RecordConnected();

    bool remote() const { return context_.remote; }
    bool noPrinterMode() const { return network_.count() == 0; }
    const QString& host() const { return host_; }
    const QString& printerConfigPath() const { return configPath_; }
    const QString& serverProgram() const { return serverProgram_; }
    QDateTime lastTicketTime() const { return lastTicketTime_; }
    int serverStarts() const { return serverStarts_; }

    MonitorContext& context() { return context_; }
    SessionLog& log() { return *log_; }
    MonitorSettings& settings() { return *settings_; }
    ApiBinding& binding() { return binding_; }
    PrinterNetwork& network() { return network_; }
    PrinterOperations& operations() { return operations_; }
    // The ICMP echo of the remote check (tests put their own in).
    void setEcho(Echo echo) { echo_ = std::move(echo); }

  private:
    bool LaunchLocal();
    bool CheckRemote();
    // Starts the server program detached in the program folder; false when it cannot be started.
    bool StartServer(qint64* pid);
    void WaitForExit(qint64 pid, quint32 ms);

    std::unique_ptr<MonitorClock> ownClock_;
    MonitorContext context_;
    std::unique_ptr<SessionLog> log_;
    std::unique_ptr<MonitorSettings> settings_;
    ApiBinding binding_;
    PrinterNetwork network_;
    PrinterOperations operations_;
    AppWindow appWindow_;
    Echo echo_;

    QString fatalMessage_;
    QString host_;
    QString serverProgram_;
    QString configPath_;
    bool tcpipLink_ = false;
    QDateTime lastTicketTime_;
    unsigned remoteChecks_ = 0;
    int serverStarts_ = 0;
};
