// The monitor's main window: the console, the tray icon and the one timer that drives the monitor.
//
// The timer runs one of three handlers. At start it fires once after 1 s (banner, server check,
// Reconnect). Reconnect runs the connect step (twice, 2 s apart) and either arms 700 ms ticks of
// ExecuteNuvraComms or, failing, itself again every 10 s. A tick that does not reach the server
// runs Reconnect. The timer is off while a handler runs, so a slow tick never overlaps the next
// one. The first tick after every Reconnect announces 99 or -1; later ticks announce changes only.
//
// Headless, the same console lines go to standard output and no window is shown.
#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "monitor/zutils.h"

class QLabel;
class QMenu;
class QAction;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QFrame;
class TPasswordDlg;

// The status numbers announced to automation clients.
constexpr int STATUS_CONNECTED = 99;
constexpr int STATUS_NO_CONNECTION = -1;
constexpr int STATUS_LOST = -2;
constexpr int STATUS_OUT_OF_TICKETS = -4;
constexpr int STATUS_NEW_ROLL = 4;
constexpr int STATUS_NEW_PRINTER = 3;

class TMainForm : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        bool headless = false;
        // False: the handlers run only when fireTimer() is called (tests on a manual clock).
        bool realTimer = true;
        // Rewrite the library's connection line to the monitor's ports at start. Off for a
        // server on other ports (the demo, tests).
        bool pinConnection = true;
        bool writeStdout = false; // console lines also to standard output
    };
    enum class Handler { None, StartUp, Reconnect, Comms };
    enum TrayImage { IMAGE_NORMAL = 0, IMAGE_WARNING = 1, IMAGE_NO_CONNECTION = 2 };
    static constexpr int CONSOLE_ROWS = 50;
    static constexpr int SYSTEM_CHECK_TICKS = 25;
    static constexpr qint64 SYSTEM_CHECK_QUIET_MS = 10000;

    // core must have been started (ZUtils::startUp).
    TMainForm(ZUtils& core, const Options& options, QWidget* parent = nullptr);
    ~TMainForm() override;

    bool Reconnect();
    void ExecuteNuvraComms();
    void StartUpHandler();

    // The hooks the newest automation object attaches; OnTicketPrinted fires only while an
    // automation object exists.
    std::function<void(const TicketEvent&)> OnTicketPrinted;
    std::function<void(int status, int printer, const QString& message)> OnPrintStatus;
    bool automationActive = false;

    // One console line in the colour of its code: positive blue, negative red, zero black.
    struct ConsoleLine {
        QString text;
        int colour;
    };
    void console(const QString& text, int colour = CONSOLE_NORMAL);
    // One line made of parts in different colours.
    void consoleParts(const QList<ConsoleLine>& parts);
    const QList<ConsoleLine>& consoleLines() const { return lines_; }

    // The timer as the handlers left it.
    Handler timerHandler() const { return handler_; }
    int timerInterval() const { return interval_; }
    bool timerActive() const { return active_; }
    // Runs the armed handler as an expiry of the timer would.
    void fireTimer();

    int trayImage() const { return trayImage_; }
    QString trayHint() const { return trayHint_; }
    bool firstConnect() const { return firstConnect_; }
    int systemCheckCounter() const { return systemCheckCounter_; }
    ZUtils& core() { return core_; }
    const QString& ticketQueueText() const;

    // The start-up entry: an XDG autostart file "NuvraServer.desktop".
    static QString autostartFile();
    bool startupEntryPresent() const;
    void toggleStartupEntry();

    // The password prompt, then the configuration dialog. Tests give an answer instead of a user.
    void configure();
    void showAbout();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void armTimer(int ms, Handler handler);
    void stopTimer();
    void startTimer();
    void writeBanner();
    void announce(const PollRecords& records, bool reached);
    void outOfTicketsChanges(const PollRecords& records);
    void systemCheck();
    void fireStatus(int status, int printer, const QString& message);
    void setTray(int image, const QString& hint);
    QString timed(const QString& text) const;
    void buildWindow();
    void updateStartupCaption();

    ZUtils& core_;
    Options options_;
    QTimer timer_;
    Handler handler_ = Handler::None;
    int interval_ = 0;
    bool active_ = false;

    bool firstConnect_ = true;
    int systemCheckCounter_ = 0;
    int trayImage_ = IMAGE_NO_CONNECTION;
    QString trayHint_;
    QList<ConsoleLine> lines_;
    QString ticketQueueText_;

    QPlainTextEdit* console_ = nullptr;
    QLabel* ticketQueue_ = nullptr;
    QFrame* checkSquare_ = nullptr;
    QPushButton* reconnect_ = nullptr;
    QPushButton* configure_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* startupAction_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QIcon images_[3];
    TPasswordDlg* password_ = nullptr;
    QPointer<QWidget> about_;
};
