// The test client's window against a real monitor: NuvraMon (headless) on a private dbus-daemon,
// polling orvsrv32 whose link port is the simulated line of this process. Waits of the Z-report
// procedure run on a fake clock that also tells the simulated printer when its report is ready.
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>

#include "monitor/tests/support/test_support.h"
#include "testclient/main_form2.h"

namespace {

// One description, model, display, display model and not-counted list a printer: printer 2 has
// the matrix display 2.
const char CONFIG[] = "1,1,4\r\n"
                      "One\t0\t1\t0\t\t\r\n"
                      "Two\t1\t2\t1\t*\t\r\n"
                      "Three\t0\t1\t0\t\t\r\n"
                      "Four\t0\t2\t0\t\t\r\n";

// A child that dies with the test process.
void StartChild(QProcess& process) {
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start();
}

QString Lines(const QList<TMainForm2::ConsoleLine>& lines) {
    QStringList out;
    for (const auto& line : lines)
        out << QString::number(line.colour) + QLatin1Char(' ') + line.text;
    return out.join(QLatin1Char('\n'));
}

} // namespace

class ClientWindowTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void lampsShowTheConfiguredPrinters();
    void basicOperationsAnswerOnTheConsole();
    void activationReportsTheConnection();
    void ticketPrintedEventReachesTheConsole();
    void ticketTextsRoundTripWithEscapes();
    void scrollFlashingGoesToTheMatrixDisplayAsM1();
    void zReportOfADozPrinterReadyAfterSevenSeconds();
    void zReportOfADozPrinterNeverReady();
    void zReportOfAnotherPrinterIsTheAnswer();
    void outOfTicketsTurnsTheLamp();

  private:
    QString control(const QString& line) { return QString::fromStdString(chain_->control(line.toStdString())); }
    bool hasLine(const QString& text, int colour) const;
    QString dump() const;

    QTemporaryDir busDir_;
    QProcess daemon_;
    QString address_;
    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<ServerChain> chain_;
    QProcess monitor_;
    std::unique_ptr<NuvraMon5Client> client_;
    std::unique_ptr<TMainForm2> form_;
};

void ClientWindowTest::initTestCase() {
    QVERIFY(busDir_.isValid());
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                          QStringLiteral("--address=unix:path=") + busDir_.path() + QStringLiteral("/bus"),
                          QStringLiteral("--print-address")});
    StartChild(daemon_);
    QVERIFY(daemon_.waitForStarted(10000));
    while (!address_.contains(QLatin1Char('\n'))) {
        QVERIFY2(daemon_.waitForReadyRead(10000), "dbus-daemon gave no address");
        address_ += QString::fromLocal8Bit(daemon_.readAllStandardOutput());
    }
    address_ = address_.trimmed();

    scratch_ = std::make_unique<Scratch>();
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"))
        .setValue("Location", scratch_->path() + QStringLiteral("/nowhere/"));
    Scratch::writeFile(scratch_->data() + QStringLiteral("/NVConfig(localhost).cfg"), CONFIG);
    chain_ = std::make_unique<ServerChain>();
    QVERIFY(chain_->start(*scratch_, nvsim::default_network(4, 2, 0)));

    // The monitor reads the registry (QSettings) and takes its single-instance lock where this
    // scratch installation says.
    const QString runtime = scratch_->path() + QStringLiteral("/run");
    QVERIFY(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch_->path() + QStringLiteral("/registry"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    monitor_.setProcessEnvironment(env);
    monitor_.setProgram(QStringLiteral(NUVRAMON_BIN));
    monitor_.setArguments({QStringLiteral("--headless"), QStringLiteral("--keep-connection")});
    monitor_.setStandardOutputFile(scratch_->path() + QStringLiteral("/monitor.out"));
    monitor_.setStandardErrorFile(scratch_->path() + QStringLiteral("/monitor.err"));
    StartChild(monitor_);
    QVERIFY(monitor_.waitForStarted(10000));

    client_ = std::make_unique<NuvraMon5Client>(QDBusConnection::connectToBus(address_, QStringLiteral("client")));
    QTRY_VERIFY_WITH_TIMEOUT(
        client_->bus().interface()->isServiceRegistered(QLatin1String(NuvraMon5Client::SERVICE)).value(), 30000);
    form_ = std::make_unique<TMainForm2>(*client_);
    form_->core().confirmSetAll = [] { return true; };
    QVERIFY(form_->core().connectObject());
    form_->show();
    QTRY_VERIFY_WITH_TIMEOUT(client_->IsNetworkLoaded(), 60000);
    // The monitor announces its connection to the server (status 99).
    QTRY_VERIFY2_WITH_TIMEOUT(hasLine(QStringLiteral("Active printers = 4"), CLIENT_BLUE), qPrintable(dump()),
                              30000);
}

void ClientWindowTest::cleanupTestCase() {
    if (client_ && form_ && form_->core().connected()) client_->Release();
    form_.reset();
    client_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    monitor_.terminate();
    if (!monitor_.waitForFinished(20000)) monitor_.kill();
    chain_.reset();
    scratch_.reset();
    daemon_.kill();
    daemon_.waitForFinished(5000);
}

void ClientWindowTest::init() {
    form_->printerField()->setValue(1);
    form_->ticketField()->setValue(1);
    form_->lineField()->setValue(1);
    form_->displayField()->setValue(1);
}

bool ClientWindowTest::hasLine(const QString& text, int colour) const {
    for (const auto& line : form_->consoleLines())
        if (line.text == text && line.colour == colour) return true;
    return false;
}

QString ClientWindowTest::dump() const {
    return Lines(form_->consoleLines()) + QStringLiteral("\n--- monitor:\n") +
           QString::fromLocal8Bit(Scratch::readFile(scratch_->path() + QStringLiteral("/monitor.out")));
}

void ClientWindowTest::lampsShowTheConfiguredPrinters() {
    form_->button(QStringLiteral("Refresh printer array"))->click();
    const QStringList names = {"One", "Two", "Three", "Four"};
    for (int i = 1; i <= TClientCore::LAMPS; ++i) {
        QWidget* lamp = form_->lamp(i);
        QCOMPARE(lamp->objectName(), QStringLiteral("Shape%1").arg(i));
        if (i <= 4) {
            QVERIFY(!lamp->isHidden());
            QCOMPARE(lamp->toolTip(), QStringLiteral("Printer #%1: %2").arg(i).arg(names[i - 1]));
            QCOMPARE(lamp->property("colour").value<QColor>(), QColor(0, 255, 0));
        } else {
            QVERIFY(lamp->isHidden());
            QCOMPARE(lamp->toolTip(), QStringLiteral("Uncommited"));
        }
    }
    QVERIFY(form_->lamp(13)->isHidden());
    QCOMPARE(form_->lamp(13)->property("colour").value<QColor>(), QColor(240, 202, 166));
}

void ClientWindowTest::basicOperationsAnswerOnTheConsole() {
    struct Case {
        const char* button;
        int printer;
        QString line;
    };
    const Case cases[] = {
        {"Number of printers", 1, QStringLiteral("Printer count = 4")},
        {"Network loaded?", 1, QStringLiteral("Network is loaded")},
        {"Printer version", 3, QStringLiteral("TP 85.21 DOZ Z82")},
        {"Printer model", 1, QStringLiteral("Printer #1 is a Mk2 model")},
        {"Printer model", 2, QStringLiteral("Printer #2 is a Mk3 model")},
        {"Printer model", 4, QStringLiteral("Printer #4 is an unknown model")}, // Mk4 digit not set
        {"Synchronise time", 2, QStringLiteral("SyncTime : OK")},
        {"Reconnect", 1, QStringLiteral("...connected to NuvraMon.")},
    };
    for (const Case& c : cases) {
        form_->printerField()->setValue(c.printer);
        const int before = form_->consoleLines().size();
        form_->button(QLatin1String(c.button))->click();
        QVERIFY2(form_->consoleLines().size() > before, c.button);
        QCOMPARE(form_->consoleLines()[before].text, c.line);
        QCOMPARE(form_->consoleLines()[before].colour, CLIENT_BLACK);
    }
    form_->button(QStringLiteral("Orvik Server version"))->click();
    QVERIFY(!form_->consoleLines().last().text.isEmpty());
    QCOMPARE(form_->consoleLines().last().colour, CLIENT_BLACK);
}

void ClientWindowTest::activationReportsTheConnection() {
    form_->move(200, 150);
    const int before = form_->consoleLines().size();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form_.get(), &activate);
    QCOMPARE(form_->pos(), form_->screen()->availableGeometry().topLeft());
    QVERIFY2(form_->consoleLines().size() >= before + 2, qPrintable(dump()));
    QCOMPARE(form_->consoleLines()[before].text, QStringLiteral("Connected"));
    QCOMPARE(form_->consoleLines().last().text, QStringLiteral("Printer count = 4"));
}

void ClientWindowTest::ticketPrintedEventReachesTheConsole() {
    QVERIFY(control(QStringLiteral("PRESS P1 5")).startsWith(QLatin1String("OK")));
    const QString prefix = QStringLiteral("P:1  T:5  N:1  ");
    QTRY_VERIFY2_WITH_TIMEOUT(
        std::any_of(form_->consoleLines().begin(), form_->consoleLines().end(),
                    [&](const auto& line) { return line.text.startsWith(prefix); }),
        qPrintable(dump()), 30000);
    for (const auto& line : form_->consoleLines()) {
        if (!line.text.startsWith(prefix)) continue;
        QCOMPARE(line.colour, CLIENT_BLACK);
        QVERIFY2(QRegularExpression(QStringLiteral("^P:1  T:5  N:1  .*:\\d+\\.\\d{6}  BC:[TF]  CL:F  SN:\\d+  SD:\\d+$"))
                     .match(line.text)
                     .hasMatch(),
                 qPrintable(line.text));
    }
}

void ClientWindowTest::ticketTextsRoundTripWithEscapes() {
    form_->printerField()->setValue(2);
    form_->ticketField()->setValue(4);
    form_->lineField()->setValue(3);
    form_->ticketText()->setText(QStringLiteral("@E Soup"));
    form_->button(QStringLiteral("Set ticket line"))->click();
    form_->button(QStringLiteral("Get ticket line"))->click();
    QCOMPARE(form_->consoleLines().last().text, QStringLiteral("@E Soup"));
    // The escape character itself went to the printer.
    QCOMPARE(client_->TicketLine(2, 4, 3), QStringLiteral("\x1b" "E Soup"));

    form_->ticketText()->setText(QStringLiteral("2.75"));
    form_->button(QStringLiteral("Set ticket price"))->click();
    form_->button(QStringLiteral("Get ticket price"))->click();
    QCOMPARE(form_->consoleLines().last().text, QStringLiteral("2.75"));

    // Set all: the memo's lines (at most 28) replace every line of the ticket.
    form_->memo()->setPlainText(QStringLiteral("First\n@B Bold\n\nLast"));
    form_->core().confirmSetAll = [] { return false; };
    form_->button(QStringLiteral("Set all ticket text"))->click();
    QCOMPARE(client_->TicketLine(2, 4, 3), QStringLiteral("\x1b" "E Soup")); // "No" changes nothing
    form_->core().confirmSetAll = [] { return true; };
    form_->button(QStringLiteral("Set all ticket text"))->click();
    QCOMPARE(form_->consoleLines().last().text, QStringLiteral("Text transfer completed"));
    QCOMPARE(form_->consoleLines().last().colour, CLIENT_BLUE);
    QCOMPARE(client_->TicketLine(2, 4, 3), QString());

    form_->memo()->clear();
    form_->button(QStringLiteral("Get all ticket text"))->click();
    QCOMPARE(form_->memo()->toPlainText(), QStringLiteral("First\n@B Bold\n\nLast"));

    // Cleared lines hold a blank each: nothing is left after the blanks below the last text.
    form_->button(QStringLiteral("Clear Text"))->click();
    form_->button(QStringLiteral("Get all ticket text"))->click();
    QCOMPARE(form_->memo()->toPlainText(), QString());
}

void ClientWindowTest::scrollFlashingGoesToTheMatrixDisplayAsM1() {
    // An independent look at the calls on the bus.
    QProcess watcher;
    watcher.setProgram(QStringLiteral("dbus-monitor"));
    watcher.setArguments({QStringLiteral("--address"), address_,
                          QStringLiteral("type='method_call',interface='org.nuvra.INuvraMon5',member='SetDisplay'")});
    watcher.setProcessChannelMode(QProcess::MergedChannels);
    StartChild(watcher);
    QVERIFY(watcher.waitForStarted(10000));
    QString seen;
    // dbus-monitor reports its own connection first: then it is watching.
    QTRY_VERIFY_WITH_TIMEOUT((seen += QString::fromLocal8Bit(watcher.readAll())).contains(QLatin1String("NameLost")),
                             10000);

    struct Case {
        TClientCore::Alignment alignment;
        bool flashing;
        bool usePrinter;
        int printer;
        int display;
        QString call; // display number and text as dbus-monitor prints them
    };
    const Case cases[] = {
        {TClientCore::Alignment::Scroll, true, false, 1, 2, QStringLiteral("int32 -2\n   string \"M1\tWelcome\"")},
        {TClientCore::Alignment::Left, false, true, 2, 1, QStringLiteral("int32 -2\n   string \"L0\tWelcome\"")},
        // Display 1 is numeric: the text alone, the number positive.
        {TClientCore::Alignment::Scroll, true, false, 1, 1, QStringLiteral("int32 1\n   string \"Welcome\"")},
    };
    for (const Case& c : cases) {
        form_->alignment(c.alignment)->setChecked(true);
        form_->flashing()->setChecked(c.flashing);
        form_->usePrinterDisplay()->setChecked(c.usePrinter);
        form_->printerField()->setValue(c.printer);
        form_->displayField()->setValue(c.display);
        form_->displayText()->setText(QStringLiteral("Welcome"));
        const int before = form_->consoleLines().size();
        form_->button(QStringLiteral("Display"))->click();
        QCOMPARE(form_->consoleLines().size(), before); // no output, no error
        QTRY_VERIFY2_WITH_TIMEOUT((seen += QString::fromLocal8Bit(watcher.readAll())).contains(c.call),
                                  qPrintable(seen), 10000);
    }
    watcher.kill();
    watcher.waitForFinished(5000);

    // The monitor sends the scrolling text to the matrix display.
    QTRY_VERIFY2_WITH_TIMEOUT(control(QStringLiteral("SHOW D2")).contains(QLatin1String("Welcome")),
                              qPrintable(control(QStringLiteral("SHOW D2"))), 30000);
}

void ClientWindowTest::zReportOfADozPrinterReadyAfterSevenSeconds() {
    QVERIFY(control(QStringLiteral("PRESS P3 2")).startsWith(QLatin1String("OK")));
    QVERIFY(control(QStringLiteral("ZPREP P3 600000")).startsWith(QLatin1String("OK")));
    int fakeMs = 0;
    QStringList secondLines;
    bool enabledWhileWaiting = true;
    form_->core().wait = [&](int ms) {
        secondLines << form_->memo()->toPlainText().split(QLatin1Char('\n')).value(1);
        enabledWhileWaiting &= form_->isEnabled();
        fakeMs += ms;
        if (fakeMs >= 7000) control(QStringLiteral("ZPREP P3 READY"));
    };
    form_->printerField()->setValue(3);
    form_->button(QStringLiteral("ZReport"))->click();
    control(QStringLiteral("ZPREP P3 OFF"));

    QCOMPARE(fakeMs, 9000);
    QCOMPARE(secondLines, QStringList({" ...", " ......", " ........."}));
    QVERIFY(!enabledWhileWaiting);
    QVERIFY(form_->isEnabled());
    const QStringList memo = form_->memo()->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(memo.value(0), QStringLiteral("Waiting for Z-Report to be prepared..."));
    QCOMPARE(memo.value(1), QStringLiteral(" ........."));
    QCOMPARE(memo.value(2), QStringLiteral("Programmatic extraction of:"));
    // The ticket pressed before is in the period's report.
    QVERIFY2(std::any_of(memo.begin(), memo.end(),
                         [](const QString& l) { return l.startsWith(QLatin1String("     2       1 ")); }),
             qPrintable(memo.join(QLatin1Char('\n'))));
    QCOMPARE(memo.last(), QStringLiteral("END OF REPORT"));
}

void ClientWindowTest::zReportOfADozPrinterNeverReady() {
    QVERIFY(control(QStringLiteral("ZPREP P3 600000")).startsWith(QLatin1String("OK")));
    int fakeMs = 0;
    form_->core().wait = [&](int ms) { fakeMs += ms; };
    form_->printerField()->setValue(3);
    form_->button(QStringLiteral("ZReport"))->click();
    control(QStringLiteral("ZPREP P3 OFF"));

    QCOMPARE(fakeMs, 36000);
    const QStringList memo = form_->memo()->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(memo.size(), 3);
    QCOMPARE(memo[1], QLatin1Char(' ') + QString(36, QLatin1Char('.')));
    QVERIFY2(memo[2].startsWith(QLatin1String("Failed to extract Z-Report ")), qPrintable(memo[2]));
    const int number = memo[2].mid(27).toInt();
    QVERIFY(number >= 1);
    // The report was taken: once ready, it is there by that number.
    form_->zNumberField()->setValue(number);
    form_->button(QStringLiteral("ZReport No."))->click();
    QVERIFY2(form_->memo()->toPlainText().contains(QStringLiteral("Z REPORT %1").arg(number, 4, 10, QLatin1Char('0'))),
             qPrintable(form_->memo()->toPlainText()));
}

void ClientWindowTest::zReportOfAnotherPrinterIsTheAnswer() {
    int waits = 0;
    form_->core().wait = [&](int) { ++waits; };
    form_->printerField()->setValue(2);
    form_->button(QStringLiteral("ZReport"))->click();
    QCOMPARE(waits, 0);
    const QStringList memo = form_->memo()->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(memo.value(0), QStringLiteral("Programmatic extraction of:"));
    QVERIFY(memo.value(1).startsWith(QLatin1String("    Z REPORT ")));

    // A "DOZ" printer that hands its report over at once gives no report number.
    form_->printerField()->setValue(3);
    form_->button(QStringLiteral("ZReport"))->click();
    QCOMPARE(waits, 0);
    QCOMPARE(form_->memo()->toPlainText(),
             QStringLiteral("Waiting for Z-Report to be prepared...\n \nError - 1"));
}

void ClientWindowTest::outOfTicketsTurnsTheLamp() {
    form_->button(QStringLiteral("Refresh printer array"))->click();
    QCOMPARE(form_->lamp(2)->property("colour").value<QColor>(), QColor(0, 255, 0));
    const int before = form_->consoleLines().size();
    QVERIFY(control(QStringLiteral("EMPTY P2")).startsWith(QLatin1String("OK")));
    // No refresh by hand: the status event turns the lamp.
    QTRY_VERIFY2_WITH_TIMEOUT(form_->lamp(2)->property("colour").value<QColor>() == QColor(240, 202, 166),
                              qPrintable(dump()), 30000);
    bool redStatus = false;
    for (int i = before; i < form_->consoleLines().size(); ++i)
        redStatus |= form_->consoleLines()[i].colour == CLIENT_RED;
    QVERIFY2(redStatus, qPrintable(dump()));
    QCOMPARE(form_->lamp(1)->property("colour").value<QColor>(), QColor(0, 255, 0));

    QVERIFY(control(QStringLiteral("ROLL P2")).startsWith(QLatin1String("OK")));
    QTRY_VERIFY2_WITH_TIMEOUT(form_->lamp(2)->property("colour").value<QColor>() == QColor(0, 255, 0),
                              qPrintable(dump()), 30000);
}

QTEST_MAIN(ClientWindowTest)
#include "client_window_test.moc"
