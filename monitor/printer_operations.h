// What automation clients and ticket events do to printers and displays. Printing and display
// texts are queued and sent by the communication tick, at most one ticket per printer and one text
// per display a tick; everything else goes to the printer at once.
//
// Ticket and line numbers are 1-based here; "GP", "SP", "GT", "ST" and "SX" take them 0-based
// (written as unsigned 16-bit numbers), "PB" 1-based.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class ApiBinding;
class PrinterNetwork;
struct MonitorContext;

class PrinterOperations {
  public:
    static constexpr int CLIENT_TICKETS_MAX = 16;
    static constexpr quint32 CLIENT_TICKET_MS = 5000;
    static constexpr int TICKET_LINES = 56;
    static constexpr quint32 FLASH_MS = 500;

    PrinterOperations(MonitorContext& context, ApiBinding& binding, PrinterNetwork& network,
                      const QString& reportsFolder);

    // "printer\tticket\tcount"
    QStringList TicketQueue;
    // "display\ttext", the text formatted for the display's model
    QStringList DisplayQueue;
    // "display\tfiller"
    QStringList FlashQueue;
    struct ClientTicket {
        QString key; // "printer,ticket"
        quint32 made;
    };
    QList<ClientTicket> ClientTickets;

    void PrintTicket(int printer, int ticket, int count, bool showPrice);
    void SetDisplay(int display, const QString& text, bool flash);
    // The price with the locale's decimal separator, or "Error".
    QString TicketPrice(int printer, int ticket);
    // False (and nothing sent) when the price is not a number under the locale.
    bool SetTicketPrice(int printer, int ticket, const QString& price);
    QString TicketLine(int printer, int ticket, int line);
    bool SetTicketLine(int printer, int ticket, int line, const QString& text);
    void ClearTicketText(int printer, int ticket);
    // index 0: the current period, -1: a copy of the last one, n > 0: report n (generations 3, 4).
    // Throws std::runtime_error when the report file cannot be written.
    QString GetZReport(int printer, int index);
    QString GetXReport(int printer, int ticket);
    bool SetDateTime(int printer, const QDateTime& when);

    void ProcessTicketQueue();
    int ProcessFlashQueue();
    void ProcessDisplayQueue();

    // True when a ticket of that printer and number was printed for a client less than 5 s ago.
    // The matching entry goes either way.
    bool TakeClientTicket(int printer, int ticket);
    // "Reports/ZReportPrn<n>.zrp"
    QString ReportFile(int printer) const;

  private:
    bool SendPrint(int printer, int ticket, int count);
    // The report with the header lines; each line with CR LF after it.
    QStringList ReportLines(int printer, const QString& answer, const QString& secondLine) const;
    int ProcessDisplayEntries(QStringList* queue);

    MonitorContext& context_;
    ApiBinding& binding_;
    PrinterNetwork& network_;
    QString reportsFolder_;
};
