// The printer network: the configured printers, which of them answer, and the poll of their
// ticket-event buffers through the server.
//
// Each printer keeps its events in a ring of records 1..99. "GB s" reads record s: fields 1 to 7
// are ticket, count, value text, printer sequence, record sequence, and the ticket's two sequence
// numbers. The monitor asks for the record after the last one it has seen; a printer that has
// nothing new answers with field 4 one above field 5 (1 and 99 across the wrap), or with field 5
// 0 after a restart. A poll pass reads every on-line printer once (a failed read is retried once
// after 500 ms) and present but off-line printers on every second pass.
#pragma once

#include <QString>

#include <array>

#include "monitor/printer_table.h"

class ApiBinding;
struct MonitorContext;

struct PrinterState {
    bool present = false;
    bool online = false;
    int nextSeq = 1;           // record to ask for next, 1..99
    int generation = 0;        // Mk generation 2, 3 or 4; 0 while not known
    bool outOfTickets = false; // last out-of-tickets state announced
};

class PrinterNetwork {
  public:
    static constexpr int RECORDS = 99;
    static constexpr quint32 RETRY_WAIT_MS = 500;

    PrinterNetwork(MonitorContext& context, ApiBinding& binding);

    PrinterTable table;
    std::array<PrinterState, MAX_PRINTERS + 1> state{};
    bool allOffLine = true;
    bool networkLoaded = false;
    int offlinePollCounter = 0;

    int count() const { return table.count; }
    // 1 Penna (even model), -1 Orvik (odd), 0 for a printer outside 1..N.
    int ModelSign(int printer) const;
    // The display model of the first row whose display number is |display|; 0 when none.
    int DisplayModel(int display) const;

    bool QueryPrinter(int printer);
    int PollPresence();
    // 0 no printer answered or no printer command works yet, 2 started, 3 failed.
    int InitPrinters();
    void InitSequence(int printer);
    // Fills records 1..N; true when any printer answered with "Y".
    bool PollTicketEvents(PollRecords* records);
    bool DetectNewPrinter();
    QString GetPrinterVersion(int printer);
    QString GetOrvikVersion();
    int PrinterGeneration(int printer);
    int GetPrinterCount() const;
    bool OutOfTickets(int printer);

    // A version text as automation clients get it: characters outside " ".."}" become blanks.
    static QString CleanText(const QString& text);
    // The "Not Counted" rule: "*" in the first item counts none, else the listed tickets are not
    // counted; the list ends at its first empty item.
    static bool IsCounted(const QString& notCounted, int ticket);

  private:
    QString ReadBuffer(int printer, int record);

    MonitorContext& context_;
    ApiBinding& binding_;
};
