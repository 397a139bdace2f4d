// The monitor's installation settings:
// - the "registry" (QSettings, organisation "Brantel", application "Nuvra Server"): the server's
//   folder, the response-time limit, the printer count without a configuration file, debug
//   logging and the rest, with their defaults and the values written back when missing;
// - the client library's "nuvraapi.ini" in the Windows folder, whose connection line names the
//   server's host and which the monitor rewrites;
// - the server's "ZSys.ini" in the program folder (section "IO", key "Port");
// - the printer configuration file "NVConfig(<host>).cfg" in the program folder.
// The program folder is the data folder: $NUVRA_HOME, else $XDG_DATA_HOME/nuvra, else
// ~/.local/share/nuvra. Files the Windows programs name in any letter case are found in any case.
#pragma once

#include <QSettings>
#include <QString>

#include <memory>

#include "monitor/printer_table.h"

class MonitorSettings {
  public:
    static constexpr const char* ORGANISATION = "Brantel";
    static constexpr const char* APPLICATION = "Nuvra Server";
    static constexpr int DEFAULT_TIMEOUT_MS = 5000;
    static constexpr const char* DEFAULT_MAIL_TO = "sales@brantel.example";
    static constexpr const char* VERSION = "2.05";

    MonitorSettings();

    static QString programFolder();
    static QString windowsFolder();
    QString reportsFolder() const { return programFolder() + QStringLiteral("/Reports"); }

    // Registry values. Reading a missing or unreadable "TCPIPLink", "Timeout" or "MailTo" writes
    // the default back.
    bool registryOpen() const;
    QString location() const;
    bool tcpipLink();
    void writeTcpipLink(bool on);
    int timeoutMs();
    int maxConnects() const;
    void writeVersion();
    QString mk4Version() const;
    int maxPrinters() const;
    void writeMaxPrinters(int count);
    bool debug() const;
    QString mailTo();

    // The server program: "Location" (backslashes as separators, a drive letter dropped) and
    // "orvsrv32", or "orvsrv32" alone to be found on the PATH; empty when the registry cannot be
    // opened.
    QString serverProgram() const;

    // "nuvraapi.ini" in the Windows folder; empty when there is none.
    static QString apiSettingsFile();
    // The second item of the connection line, trimmed; empty without the file.
    static QString ReadHost();
    // Remote mode: the host in upper case is not "LOCALHOST". Without a host (no settings file)
    // the server is local.
    static bool isRemote(const QString& host);
    static void WriteHost(const QString& host);
    static void WriteTcpConnection();
    // The connection line with a new host: items up to the first empty one (at most ten), a blank
    // before the first, the host as the second.
    static QString replaceHost(const QString& connection, const QString& host);

    // "ZSys.ini", section "IO", key "Port"; 0 when it is not a number.
    static int ReadServerPort();
    static void WriteServerPort(int port);

    // "NVConfig(<host>).cfg" in the program folder. A host that holds a folder separator cannot
    // lead out of the folder: those characters become "_".
    static QString printerConfigPath(const QString& host);
    // Moves "orvsrv32.exeNVConfig.cfg" to the configuration file unless that exists already.
    static void migrateOldConfig(const QString& configPath);
    // The table from the file; without a file the defaults and N = maxPrinters. False when there
    // was no file.
    static bool readPrinterConfig(const QString& path, int maxPrinters, PrinterTable* table);
    static bool writePrinterConfig(const QString& path, const PrinterTable& table);

    QSettings& registry() { return *registry_; }

  private:
    std::unique_ptr<QSettings> registry_;
};
