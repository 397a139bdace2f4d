// The configured printers (the printer configuration file) and the per-printer records of a poll.
#pragma once

#include <QString>

#include <array>

constexpr int MAX_PRINTERS = 12;

struct PrinterRow {
    QString description;
    int model = 0;        // even: Penna, odd: Orvik
    int display = 0;      // the display associated with the printer
    int displayModel = 0; // 0 "3+2" numeric, 1 "Standard" matrix
    QString notCounted;   // "*" or ticket numbers separated by commas
};

struct PrinterTable {
    bool autoDisplayManual = true;                 // show the price of manually selected tickets
    bool autoDisplaySoftware = true;               // ... and of tickets printed for automation clients
    int count = MAX_PRINTERS;                      // N, 0..12
    std::array<PrinterRow, MAX_PRINTERS + 1> rows; // 1..12; row 0 is not used

    // "Unknown #n", model 0, display n, display model 0 for every row: the table without a file.
    static PrinterTable defaults(int count);
};

// What one poll pass found at one printer.
struct TPrnRec {
    int Printer = 0; // set only when the record carries a new ticket
    int TckNo = 0;   // 0: no new ticket
    int NumTcks = 0;
    QString ValueText; // the ticket's value as the printer writes it
    int RecordSeq = 0;
    int PrinterSeq = 0;
    int SeqNo = 0;
    int SeqID = 0;
    int Status = 0; // 0 no change, 1 restarted, 2 back on line, -3 gone off line
    QString RawAnswer;
    bool OutOfTickets = false;
};

using PollRecords = std::array<TPrnRec, MAX_PRINTERS + 1>;

// Status numbers of a poll record.
constexpr int STATUS_RESTARTED = 1;
constexpr int STATUS_BACK_ON_LINE = 2;
constexpr int STATUS_OFF_LINE = -3;
