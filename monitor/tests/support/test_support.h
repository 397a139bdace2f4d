// Helpers of the monitor's tests: a manual clock, a scratch installation (data folder, Windows
// folder, settings, window namespace), entry points of a fake client library, and the real chain
// (orvsrv32 with its link port on a pty served by the device line simulator in this process).
#pragma once

#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>

#include "monitor/api_binding.h"
#include "monitor/clock.h"
#include "platform/child_process.h"
#include "sim/config.h"
#include "sim/pty_line.h"

// Time stands still until a test or a wait moves it: a wait of n ms dispatches what is pending
// and moves the clock by n ms at once.
class ManualClock final : public MonitorClock {
  public:
    quint32 tick = 1000000;
    QDateTime start = QDateTime(QDate(2025, 12, 12), QTime(10, 0, 0));
    qint64 elapsedMs = 0;
    qint64 frequency = 1000; // counts per second of counter(); 0: none
    int dispatches = 0;
    quint32 waitedMs = 0; // by dispatchEvents and sleep together

    void advance(quint32 ms) {
        tick += ms;
        elapsedMs += ms;
    }

    quint32 tickCount() override { return tick; }
    QDateTime now() override { return start.addMSecs(elapsedMs); }
    qint64 counter() override { return elapsedMs * frequency / 1000; }
    qint64 counterFrequency() override { return frequency; }
    void dispatchEvents(quint32 maxMs) override;
    void sleep(quint32 ms) override {
        waitedMs += ms;
        advance(ms);
    }
};

// A fresh installation for one test: $NUVRA_HOME (the data folder), $NUVRA_WINDIR, the registry
// (QSettings) and the window namespace all inside a temporary folder.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    bool ok() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString data() const { return dir_.path() + QStringLiteral("/data"); }
    QString windows() const { return dir_.path() + QStringLiteral("/windows"); }
    static void writeFile(const QString& path, const QByteArray& text);
    static QByteArray readFile(const QString& path);
    // "nuvraapi.ini" with the connection line.
    void writeApiSettings(const QString& connection) const;

  private:
    QTemporaryDir dir_;
    QString previousFolder_;
};

// A client library in the test: every NuvraCommandAnswer goes to `handler`, which returns the
// call's result and may write the answer (and move a manual clock).
struct FakeApi {
    using Handler = std::function<int(const std::string& command, std::string* answer)>;
    static Handler handler;
    static int calls;
    static std::vector<std::string> commands;
    static std::int32_t lastSize; // the answer buffer size of the last call
    static std::uint64_t window;
    static int disconnects;
    static ApiBinding::Entries entries();
    static void reset();
};

// orvsrv32 on loopback with its link port on a pty served by nuvra-sim's line in this process;
// its TCP/IP host takes commands on a free port and sends events to 127.255.255.255. The link's
// per-byte addressing time-out is 500 ms instead of 100, so that a loaded machine that holds up
// the simulator's thread for a moment does not lose a printer.
class ServerChain {
  public:
    ~ServerChain();
    // Opens the simulated line and writes "ZSYS.INI" into the data folder and the connection
    // "TCP_IP,<host>,<port>,0" into "nuvraapi.ini".
    bool prepare(const Scratch& scratch, const nvsim::NetworkConfig& network,
                 const QString& host = QStringLiteral("localhost"));
    // prepare(), then starts the server and waits (bounded) until its host takes connections.
    bool start(const Scratch& scratch, const nvsim::NetworkConfig& network,
               const QString& host = QStringLiteral("localhost"));
    void stop();
    // Ends the server alone, and starts it again on the same line and port.
    void stopServer();
    bool restartServer(const Scratch& scratch);
    // Waits (bounded) until the server's TCP/IP host takes connections.
    bool waitForHost() const;
    nvsim::PtyLine& sim() { return *sim_; }
    // One simulator control line; its answer.
    std::string control(const std::string& line);
    int port() const { return port_; }
    static QString serverProgram();

  private:
    std::unique_ptr<nvsim::PtyLine> sim_;
    platform::ChildProcess server_;
    int port_ = 0;
    bool running_ = false;
};

// The server started by the monitor itself (detached): the process id in its data folder's lock
// file. Ends it with SIGTERM and waits (bounded) until it is gone.
void StopDetachedServer(const QString& dataFolder);
