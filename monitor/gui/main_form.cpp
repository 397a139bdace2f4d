#include "monitor/gui/main_form.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <cstdio>

#include "monitor/gui/about_box.h"
#include "monitor/gui/config_dialog.h"
#include "monitor/gui/password_dialog.h"

namespace {

QIcon Lamp(const QColor& colour) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(QPen(Qt::black, 2));
    painter.drawRoundedRect(3, 3, 26, 26, 6, 6);
    painter.setPen(QPen(Qt::white, 3));
    painter.drawText(QRect(3, 3, 26, 26), Qt::AlignCenter, QStringLiteral("N"));
    return QIcon(pixmap);
}

QColor ColourOf(int code) {
    return code > 0 ? QColor(Qt::blue) : code < 0 ? QColor(Qt::red) : QColor(Qt::black);
}

} // namespace

TMainForm::TMainForm(ZUtils& core, const Options& options, QWidget* parent)
    : QWidget(parent), core_(core), options_(options) {
    images_[IMAGE_NORMAL] = Lamp(QColor(0, 150, 0));
    images_[IMAGE_WARNING] = Lamp(QColor(230, 160, 0));
    images_[IMAGE_NO_CONNECTION] = Lamp(QColor(200, 0, 0));
    buildWindow();
    setTray(IMAGE_NO_CONNECTION, QStringLiteral("NuvraMon - initialising"));

    core_.context().console = [this](const QString& text, int colour) { console(text, colour); };
    updateStartupCaption();
    if (options_.pinConnection) MonitorSettings::WriteTcpConnection();
    core_.enableDebugLogging();
    systemCheckCounter_ = 0;
    firstConnect_ = true;
    if (core_.remote()) setWindowTitle(QStringLiteral("Nuvra Server (Remote)"));
    core_.context().lastServerState = false;

    timer_.setSingleShot(false);
    connect(&timer_, &QTimer::timeout, this, &TMainForm::fireTimer);
    armTimer(1000, Handler::StartUp);
}

TMainForm::~TMainForm() {
    stopTimer();
    core_.context().console = nullptr;
    core_.binding().Disconnect();
}

void TMainForm::buildWindow() {
    setWindowTitle(QStringLiteral("Nuvra Server"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(images_[IMAGE_NORMAL]);

    console_ = new QPlainTextEdit(this);
    console_->setReadOnly(true);
    console_->setMaximumBlockCount(CONSOLE_ROWS);
    console_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    console_->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(console_->font());
    console_->setMinimumSize(metrics.horizontalAdvance(QLatin1Char('M')) * 66, metrics.lineSpacing() * 22);

    ticketQueue_ = new QLabel(QStringLiteral("Ticket Queue = "), this);
    checkSquare_ = new QFrame(this);
    checkSquare_->setFixedSize(10, 10);
    checkSquare_->setStyleSheet(QStringLiteral("background: #00c000"));
    checkSquare_->hide();
    reconnect_ = new QPushButton(QStringLiteral("&Reconnect"), this);
    configure_ = new QPushButton(QStringLiteral("&Configure"), this);
    connect(reconnect_, &QPushButton::clicked, this, [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            Reconnect();
        } catch (...) {
            QApplication::restoreOverrideCursor();
            throw;
        }
        QApplication::restoreOverrideCursor();
    });
    connect(configure_, &QPushButton::clicked, this, &TMainForm::configure);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(ticketQueue_);
    bottom->addWidget(checkSquare_);
    bottom->addStretch();
    bottom->addWidget(reconnect_);
    bottom->addWidget(configure_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(console_);
    layout->addLayout(bottom);

    menu_ = new QMenu(this);
    menu_->addAction(QStringLiteral("Close"), qApp, &QCoreApplication::quit);
    menu_->addAction(QStringLiteral("Show"), this, [this] { showNormal(), raise(), activateWindow(); });
    menu_->addAction(QStringLiteral("Configure"), this, &TMainForm::configure);
    startupAction_ = menu_->addAction(QStringLiteral("Add to StartUp"), this, &TMainForm::toggleStartupEntry);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("About"), this, &TMainForm::showAbout);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menu_->popup(mapToGlobal(at)); });

    // Without a tray the window alone serves: it is there and the menu is its context menu.
    if (!options_.headless && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setContextMenu(menu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) showNormal(), raise(), activateWindow();
        });
        tray_->show();
    }
    password_ = new TPasswordDlg(this);
}

void TMainForm::console(const QString& text, int colour) {
    consoleParts({{text, colour}});
}

void TMainForm::consoleParts(const QList<ConsoleLine>& parts) {
    QString text;
    QString html;
    for (const ConsoleLine& part : parts) {
        text += part.text;
        html += QStringLiteral("<span style=\"color:%1; white-space:pre\">%2</span>")
                    .arg(ColourOf(part.colour).name(), part.text.toHtmlEscaped());
    }
    const int colour = parts.isEmpty() ? CONSOLE_NORMAL : parts.first().colour;
    lines_.append({text, colour});
    while (lines_.size() > CONSOLE_ROWS)
        lines_.removeFirst();
    if (options_.writeStdout) {
        const QByteArray bytes = text.toLocal8Bit() + '\n';
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
    if (console_) console_->appendHtml(html);
}

QString TMainForm::timed(const QString& text) const {
    return core_.context().clock->now().toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(": ") + text;
}

void TMainForm::setTray(int image, const QString& hint) {
    trayImage_ = image;
    trayHint_ = hint;
    if (tray_) {
        tray_->setIcon(images_[image]);
        tray_->setToolTip(hint);
    }
    setWindowIcon(images_[image]);
}

const QString& TMainForm::ticketQueueText() const {
    return ticketQueueText_;
}

void TMainForm::armTimer(int ms, Handler handler) {
    handler_ = handler;
    interval_ = ms;
    startTimer();
}

void TMainForm::stopTimer() {
    active_ = false;
    timer_.stop();
}

void TMainForm::startTimer() {
    active_ = true;
    if (options_.realTimer) timer_.start(interval_);
}

void TMainForm::fireTimer() {
    if (!active_) return;
    switch (handler_) {
    case Handler::StartUp:
        StartUpHandler();
        break;
    case Handler::Reconnect:
        Reconnect();
        break;
    case Handler::Comms:
        ExecuteNuvraComms();
        break;
    case Handler::None:
        break;
    }
}

void TMainForm::fireStatus(int status, int printer, const QString& message) {
    if (OnPrintStatus) OnPrintStatus(status, printer, message);
}

void TMainForm::writeBanner() {
    const QString stars = QStringLiteral(" ") + QString(58, QLatin1Char('*'));
    const QString framed = QStringLiteral(" *") + QString(56, QLatin1Char(' ')) + QStringLiteral("*");
    console(QString());
    console(stars, CONSOLE_BLUE);
    console(framed, CONSOLE_BLUE);
    consoleParts({{QStringLiteral(" *  "), CONSOLE_BLUE},
                  {QStringLiteral("Nuvra Server"), CONSOLE_RED},
                  {QStringLiteral("    *"), CONSOLE_BLUE}});
    console(framed, CONSOLE_BLUE);
    console(framed, CONSOLE_BLUE);
    console(stars, CONSOLE_BLUE);
    console(QString());
}

void TMainForm::StartUpHandler() {
    writeBanner();
    stopTimer();
    core_.LaunchOrvikServer();
    if (!Reconnect()) {
        console(QStringLiteral("Fatal error:"), CONSOLE_RED);
        console(QStringLiteral("Orvik System Server is not active"), CONSOLE_RED);
        console(QStringLiteral("Check for Nuvra connection to printers"), CONSOLE_RED);
        setTray(trayImage_, QStringLiteral("Nuvra communication error"));
    }
}

bool TMainForm::Reconnect() {
    stopTimer();
    firstConnect_ = true;
    if (core_.context().shuttingDown) return false;
    int code = -1;
    QString message;
    bool connected = core_.StartPrinters(&code, &message);
    if (!connected) {
        core_.context().clock->sleep(2000);
        connected = core_.StartPrinters(&code, &message);
    }
    if (code != 0) {
        console(message, code);
        console(QStringLiteral("...will try again in 10 secs."), code);
        armTimer(10000, Handler::Reconnect);
        fireStatus(code, 0, message);
    } else {
        interval_ = 700;
        console(QStringLiteral("Connected to NUVRA network"), code);
        if (core_.noPrinterMode() && connected) {
            setTray(IMAGE_NORMAL, QStringLiteral("Nuvra Server"));
            ticketQueue_->hide();
            fireStatus(0, 0, message);
        }
        armTimer(700, Handler::Comms);
    }
    update();
    return connected;
}

void TMainForm::ExecuteNuvraComms() {
    if (!core_.binding().CommEstablished) return;
    stopTimer();
    MonitorContext& context = core_.context();
    if (context.shuttingDown) return;

    PollRecords records;
    const bool reached = core_.CommunicationWork(&records);
    if (reached) {
        if (context.shuttingDown) return;
        ticketQueueText_ = QStringLiteral("Ticket Queue = %1").arg(core_.operations().TicketQueue.size());
        ticketQueue_->setText(ticketQueueText_);
        announce(records, true);
        if (!core_.network().allOffLine) systemCheck();
    } else {
        announce(records, false);
        Reconnect();
    }
    context.clock->dispatchEvents(0);
    context.lastServerState = reached;
    if (reached) firstConnect_ = false;
    startTimer();
}

void TMainForm::announce(const PollRecords& records, bool reached) {
    PrinterNetwork& network = core_.network();
    const bool lastState = core_.context().lastServerState;
    int status = 0;
    QString message;
    if (firstConnect_) {
        if (reached) {
            status = STATUS_CONNECTED;
            message = timed(QStringLiteral("Nuvra successfully connected(99)"));
            setTray(IMAGE_NORMAL, QStringLiteral("Nuvra Server"));
            core_.RecordConnected();
        } else {
            status = STATUS_NO_CONNECTION;
            message = timed(QStringLiteral("Nuvra cannot make connection(-1)"));
            setTray(IMAGE_NO_CONNECTION, QStringLiteral("No Nuvra connection"));
        }
    } else if (reached != lastState) {
        if (reached) {
            status = STATUS_CONNECTED;
            message = timed(QStringLiteral("Re-established Nuvra communications(99)"));
            setTray(IMAGE_NORMAL, QStringLiteral("Reconnected to Nuvra"));
        } else {
            status = STATUS_LOST;
            message = timed(QStringLiteral("Lost Nuvra connection(-2)"));
            setTray(IMAGE_NO_CONNECTION, QStringLiteral("Lost Nuvra connection"));
        }
    }
    if (status != 0) {
        console(message, status);
        if (status == STATUS_CONNECTED) {
            console(QStringLiteral("Responding printers = %1").arg(network.GetPrinterCount()), status);
            setTray(IMAGE_NORMAL, QStringLiteral("Nuvra Server"));
        }
        fireStatus(status, 0, message);
    }

    if (!core_.noPrinterMode()) {
        if (network.allOffLine) setTray(IMAGE_NO_CONNECTION, trayHint_);
    } else {
        setTray(reached ? IMAGE_NORMAL : IMAGE_NO_CONNECTION, trayHint_);
    }

    outOfTicketsChanges(records);

    const int n = network.count();
    for (int i = 1; i <= n; ++i) {
        const int recordStatus = records[i].Status;
        if (recordStatus == 0) continue;
        QString text;
        if (recordStatus == STATUS_RESTARTED) {
            for (int p = 1; p <= n; ++p)
                network.QueryPrinter(p);
            setTray(IMAGE_NORMAL, QStringLiteral("Nuvra Server"));
            text = QStringLiteral("Printer %1 has restarted(1)");
        } else if (recordStatus == STATUS_BACK_ON_LINE) {
            int present = 0;
            for (int p = 1; p <= n; ++p)
                present += network.state[p].present ? 1 : 0;
            if (present == network.GetPrinterCount())
                setTray(IMAGE_NORMAL, QStringLiteral("Nuvra Server"));
            else
                setTray(IMAGE_WARNING, QStringLiteral("One/more printers off-line"));
            text = QStringLiteral("Printer %1 is back on-line(2)");
        } else if (recordStatus == STATUS_OFF_LINE) {
            if (network.GetPrinterCount() == 0)
                setTray(IMAGE_NO_CONNECTION, QStringLiteral("All printers are off-line"));
            else
                setTray(IMAGE_WARNING, QStringLiteral("Printer(s) off-line"));
            text = QStringLiteral("Printer %1 has gone off-line(-3)");
        } else {
            continue;
        }
        const QString line = timed(text.arg(i));
        console(line, recordStatus);
        fireStatus(recordStatus, i, line);
    }

    for (int i = 1; i <= n; ++i) {
        if (records[i].TckNo <= 0) continue;
        const TicketEvent event = core_.TicketEventOf(records[i]);
        if (OnTicketPrinted && automationActive) OnTicketPrinted(event);
    }
}

void TMainForm::outOfTicketsChanges(const PollRecords& records) {
    // Without a hook the announced state stays as it is, so that a client that attaches later
    // still hears of a printer that ran out before.
    if (!OnPrintStatus) return;
    PrinterNetwork& network = core_.network();
    for (int i = 1; i <= network.count(); ++i) {
        PrinterState& state = network.state[i];
        if (!state.outOfTickets && records[i].OutOfTickets) {
            state.outOfTickets = true;
            const QString line = timed(QStringLiteral("Printer %1 is out of tickets(-4)").arg(i));
            console(line, CONSOLE_RED);
            fireStatus(STATUS_OUT_OF_TICKETS, i, line);
        } else if (state.outOfTickets && !records[i].OutOfTickets && state.online) {
            state.outOfTickets = false;
            const QString line = timed(QStringLiteral("New ticket roll in Printer %1(4)").arg(i));
            console(line, CONSOLE_BLUE);
            fireStatus(STATUS_NEW_ROLL, i, line);
        }
    }
}

void TMainForm::systemCheck() {
    const qint64 quietMs = core_.lastTicketTime().msecsTo(core_.context().clock->now());
    if (systemCheckCounter_ > SYSTEM_CHECK_TICKS && quietMs > SYSTEM_CHECK_QUIET_MS) {
        checkSquare_->show();
        PrinterOperations& operations = core_.operations();
        if (operations.TicketQueue.isEmpty()) operations.ClientTickets.clear();
        systemCheckCounter_ = 0;
        const bool added = core_.network().DetectNewPrinter();
        checkSquare_->hide();
        if (added && automationActive && OnPrintStatus) {
            const QString text = QStringLiteral("A new printer has come on-line");
            fireStatus(STATUS_NEW_PRINTER, 0, text);
            console(text, STATUS_NEW_PRINTER);
            console(QStringLiteral("Printer count = %1").arg(core_.network().GetPrinterCount()),
                    STATUS_NEW_PRINTER);
        }
    } else {
        ++systemCheckCounter_;
    }
}

QString TMainForm::autostartFile() {
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) +
           QStringLiteral("/autostart/NuvraServer.desktop");
}

bool TMainForm::startupEntryPresent() const {
    return QFile::exists(autostartFile());
}

void TMainForm::updateStartupCaption() {
    startupAction_->setText(startupEntryPresent() ? QStringLiteral("Remove from Startup")
                                                  : QStringLiteral("Add to Startup"));
}

void TMainForm::toggleStartupEntry() {
    const QString path = autostartFile();
    // Where the autostart folder cannot be made nothing changes.
    if (!QDir().mkpath(QFileInfo(path).path())) return;
    if (startupEntryPresent()) {
        QFile::remove(path);
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        const QString program = QCoreApplication::applicationFilePath();
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Nuvra Server\n"
                                  "Exec=\"%1\"\nX-GNOME-Autostart-enabled=true\n")
                       .arg(program)
                       .toUtf8());
    }
    updateStartupCaption();
}

void TMainForm::configure() {
    if (!password_->check()) return;
    TFrmConfig dialog(core_, this);
    dialog.exec();
}

void TMainForm::showAbout() {
    if (about_) {
        about_->raise();
        about_->activateWindow();
        return;
    }
    auto* box = new TAboutBox(core_.settings(), this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    about_ = box;
    box->show();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    QCoreApplication::processEvents();
    event->accept();
}
