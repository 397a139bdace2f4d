// What the test client does, apart from its widgets: every button's call of the NuvraMon5 object
// and its output, the lamps, the memo of reports and ticket texts, the Z-report and display
// procedures and the two event handlers. The window shows what this class holds and passes the
// side panel's values in.
//
// Waits (the Z-report retries) go through `wait`, which dispatches events for that long; tests put
// a fake clock in. Automation errors become one red console line and the client goes on.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "common/nuvramon5_client.h"

// Console colour codes as in the monitor: positive blue, negative red, zero black.
constexpr int CLIENT_BLACK = 0;
constexpr int CLIENT_BLUE = 1;
constexpr int CLIENT_RED = -1;

class TClientCore : public QObject {
    Q_OBJECT

  public:
    static constexpr int LAMPS = 12;
    static constexpr int TICKET_LINES = 28;
    static constexpr int Z_RETRIES = 12;
    static constexpr int Z_RETRY_MS = 3000;
    static const QColor OUT_OF_TICKETS; // RGB 240, 202, 166

    struct Lamp {
        bool visible = true;
        QColor colour = Qt::red;
        QString tooltip;
    };
    enum class Alignment { Left, Right, Centre, Scroll };
    struct DisplayRequest {
        int printer = 1;
        int display = 1;
        QString text = QStringLiteral("123.45");
        Alignment alignment = Alignment::Centre;
        bool flashing = false;
        bool preFlash = false;
        bool usePrinterDisplay = false;
    };

    explicit TClientCore(NuvraMon5Client& client, QObject* parent = nullptr);

    // Time to wait `ms` while events are dispatched; the real one runs a local event loop.
    std::function<void(int ms)> wait;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // The "Set all ticket text?" question; true for Yes.
    std::function<bool()> confirmSetAll = [] { return true; };
    std::function<void()> beep = [] {};

    // "Remote.ini" in `folder`: [GENERAL] RemoteMachine, a D-Bus address; empty when the file or
    // value is missing.
    static QString RemoteMachine(const QString& folder);
    // D-Bus over TCP has no encryption and weak authentication: such an address is not used.
    static bool IsTcpAddress(const QString& address);
    // Attach to the newest object or create one; events are routed here. False (and the reason on
    // the console) when neither worked.
    bool connectObject();
    // The window became active.
    void activated();

    // Basic operations
    void orvikVersion();
    void printerVersion(int printer);
    void printerModel(int printer);
    void printerCount();
    void networkLoaded();
    void ticketPrice(int printer, int ticket);
    void ticketLine(int printer, int ticket, int line);
    void refreshLamps();
    void synchroniseTime(int printer);
    void reconnect();
    // Reports
    void zReport(int printer);
    void previewZ(int printer);
    void xReport(int printer, int ticket);
    void zReportNumber(int printer, int number);
    // Printing, Display
    void printTicket(int printer, int ticket, int count, bool showPrice);
    void display(const DisplayRequest& request);
    // Tickets
    void setTicketPrice(int printer, int ticket, const QString& price);
    void setTicketLine(int printer, int ticket, int line, const QString& text);
    void clearText(int printer, int ticket);
    void getAllTicketText(int printer, int ticket);
    // Memo lines 1..28 to ticket lines 1..28 after the question; lines beyond 28 are ignored.
    void setAllTicketText(int printer, int ticket, const QStringList& lines);

    // "@" in ticket texts stands for the escape character.
    static QString EscapeToAt(const QString& text);
    static QString AtToEscape(const QString& text);
    // An answer is an error when "ERROR" starts within its first four characters.
    static bool IsErrorAnswer(const QString& answer);
    // Days since 30 December 1899, the fraction the time of day.
    static double AutomationDate(const QDateTime& when);
    static QColor LampColour(int state);

    const QList<Lamp>& lamps() const { return lamps_; }
    const QStringList& memo() const { return memo_; }
    // Called by the window when the user edits the memo.
    void setMemo(const QStringList& lines) { memo_ = lines; }
    bool connected() const { return connected_; }
    bool busy() const { return busy_; }

  public Q_SLOTS:
    void OnTicketPrinted(int printer, int ticket, int count, qlonglong value, bool isCounted, bool isClient,
                         int seqNo, int seqId);
    void OnPrintStatus(int status, int printer, const QString& message);

  Q_SIGNALS:
    void consoleLine(const QString& text, int colour);
    void lampsChanged();
    void memoChanged();
    // The window is disabled with the hourglass while the Z-report procedure runs.
    void busyChanged(bool busy);

  private:
    void console(const QString& text, int colour = CLIENT_BLACK);
    // False, with a red console line, when the last call came back as an error.
    bool ok();
    void showReport(const QString& report);
    void setBusy(bool busy);

    NuvraMon5Client& client_;
    QList<Lamp> lamps_;
    QStringList memo_;
    bool connected_ = false;
    bool busy_ = false;
};
