// The main window's timer state machine over the real chain (orvsrv32 and the simulated line),
// with the monitor's time on a manual clock and the timer fired by the test. The monitor cannot
// start a server of its own here: "Location" names an empty folder.
#include <QApplication>
#include <QSettings>
#include <QLineEdit>
#include <QTest>

#include "monitor/gui/main_form.h"
#include "monitor/gui/password_dialog.h"
#include "monitor/tests/support/test_support.h"

namespace {

const char CONFIG[] = "1,1,4\r\n"
                      "One\t0\t1\t0\t\t\r\n"
                      "Two\t1\t2\t1\t*\t\r\n"
                      "Three\t0\t3\t0\t\t\r\n"
                      "Four\t0\t4\t0\t\t\r\n";

struct Status {
    int number;
    int printer;
    QString message;
};

} // namespace

class MainFormTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();

    void serverDownAtStartRetriesEvery10Seconds();
    void serverLostIsAnnouncedOnceThenReconnected();
    void outOfTicketsAnnouncedOnlyWithAHook();
    void systemCheckAddsAPrinter();
    void passwords_data();
    void passwords();

  private:
    void makeForm();
    bool hasLine(const QString& text, int colour) const;
    int statusCount(int number) const;
    void connectToComms();

    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<ServerChain> chain_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
    std::unique_ptr<TMainForm> form_;
    QList<Status> statuses_;
};

void MainFormTest::init() {
    scratch_ = std::make_unique<Scratch>();
    clock_ = ManualClock();
    statuses_.clear();
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"))
        .setValue("Location", scratch_->path() + QStringLiteral("/nowhere/"));
    chain_ = std::make_unique<ServerChain>();
    Scratch::writeFile(scratch_->data() + QStringLiteral("/NVConfig(localhost).cfg"), CONFIG);
}

void MainFormTest::cleanup() {
    form_.reset();
    core_.reset();
    chain_.reset();
    scratch_.reset();
}

void MainFormTest::makeForm() {
    core_ = std::make_unique<ZUtils>(&clock_, QStringLiteral("nuvramon"));
    QVERIFY(core_->startUp());
    TMainForm::Options options;
    options.realTimer = false;
    options.pinConnection = false;
    form_ = std::make_unique<TMainForm>(*core_, options);
}

bool MainFormTest::hasLine(const QString& text, int colour) const {
    for (const auto& line : form_->consoleLines())
        if (line.text.endsWith(text) && line.colour == colour) return true;
    return false;
}

int MainFormTest::statusCount(int number) const {
    int n = 0;
    for (const Status& s : statuses_)
        n += s.number == number ? 1 : 0;
    return n;
}

void MainFormTest::connectToComms() {
    form_->fireTimer(); // start-up: banner, connect
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Comms);
    QCOMPARE(form_->timerInterval(), 700);
    form_->fireTimer();
    QVERIFY(hasLine(QStringLiteral(": Nuvra successfully connected(99)"), STATUS_CONNECTED));
}

void MainFormTest::serverDownAtStartRetriesEvery10Seconds() {
    QVERIFY(chain_->prepare(*scratch_, nvsim::default_network(4, 2, 0)));
    makeForm();
    form_->OnPrintStatus = [this](int n, int p, const QString& m) { statuses_.append({n, p, m}); };
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::StartUp);
    QCOMPARE(form_->timerInterval(), 1000);
    QCOMPARE(form_->trayHint(), QStringLiteral("NuvraMon - initialising"));

    form_->fireTimer();
    QVERIFY(hasLine(QStringLiteral(" ") + QString(58, QLatin1Char('*')), CONSOLE_BLUE));
    QVERIFY(hasLine(QStringLiteral(" *  Nuvra Server    *"), CONSOLE_BLUE));
    QVERIFY(hasLine(QStringLiteral("Orvik Server failed to start"), -99));
    QVERIFY(hasLine(QStringLiteral("...will try again in 10 secs."), -99));
    QVERIFY(hasLine(QStringLiteral("Fatal error:"), CONSOLE_RED));
    QCOMPARE(form_->trayHint(), QStringLiteral("Nuvra communication error"));
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Reconnect);
    QCOMPARE(form_->timerInterval(), 10000);
    QVERIFY(form_->timerActive());
    QCOMPARE(statusCount(-99), 1);
    QCOMPARE(statuses_.last().message, QStringLiteral("Orvik Server failed to start"));

    form_->fireTimer();
    QCOMPARE(statusCount(-99), 2);
    QCOMPARE(form_->timerInterval(), 10000);

    QVERIFY(chain_->restartServer(*scratch_));
    form_->fireTimer();
    QVERIFY(hasLine(QStringLiteral("Connected to NUVRA network"), CONSOLE_NORMAL));
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Comms);
    QCOMPARE(form_->timerInterval(), 700);
    form_->fireTimer();
    QVERIFY(hasLine(QStringLiteral(": Nuvra successfully connected(99)"), STATUS_CONNECTED));
    QVERIFY(hasLine(QStringLiteral("Responding printers = 4"), STATUS_CONNECTED));
    QCOMPARE(statuses_.last().number, STATUS_CONNECTED);
    QCOMPARE(form_->trayImage(), int(TMainForm::IMAGE_NORMAL));
    QVERIFY(!form_->firstConnect());
}

void MainFormTest::serverLostIsAnnouncedOnceThenReconnected() {
    QVERIFY(chain_->start(*scratch_, nvsim::default_network(4, 2, 0)));
    makeForm();
    form_->OnPrintStatus = [this](int n, int p, const QString& m) { statuses_.append({n, p, m}); };
    connectToComms();

    chain_->stopServer();
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_LOST), 1);
    QVERIFY(statuses_[statuses_.size() - 2].message.endsWith(QStringLiteral(": Lost Nuvra connection(-2)")));
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Reconnect);
    QCOMPARE(form_->timerInterval(), 10000);
    form_->fireTimer();
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_LOST), 1);

    QVERIFY(chain_->restartServer(*scratch_));
    statuses_.clear();
    form_->fireTimer();
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Comms);
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_CONNECTED), 1);
    QVERIFY(statuses_.last().message.endsWith(QStringLiteral(": Nuvra successfully connected(99)")));
}

void MainFormTest::outOfTicketsAnnouncedOnlyWithAHook() {
    QVERIFY(chain_->start(*scratch_, nvsim::default_network(4, 2, 0)));
    makeForm();
    connectToComms();
    QVERIFY(chain_->control("EMPTY 1").rfind("OK", 0) == 0);
    form_->fireTimer();
    form_->fireTimer();
    QVERIFY(!hasLine(QStringLiteral(": Printer 1 is out of tickets(-4)"), CONSOLE_RED));

    form_->OnPrintStatus = [this](int n, int p, const QString& m) { statuses_.append({n, p, m}); };
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_OUT_OF_TICKETS), 1);
    QCOMPARE(statuses_.last().printer, 1);
    QVERIFY(hasLine(QStringLiteral(": Printer 1 is out of tickets(-4)"), CONSOLE_RED));
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_OUT_OF_TICKETS), 1);

    QVERIFY(chain_->control("ROLL 1").rfind("OK", 0) == 0);
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_NEW_ROLL), 1);
    QVERIFY(hasLine(QStringLiteral(": New ticket roll in Printer 1(4)"), CONSOLE_BLUE));
}

void MainFormTest::systemCheckAddsAPrinter() {
    QVERIFY(chain_->start(*scratch_, nvsim::default_network(4, 2, 0)));
    QVERIFY(chain_->control("UNPLUG P4").rfind("OK", 0) == 0);
    makeForm();
    connectToComms();
    QVERIFY(hasLine(QStringLiteral("Responding printers = 3"), STATUS_CONNECTED));
    QVERIFY(chain_->control("PLUG P4").rfind("OK", 0) == 0);
    form_->OnPrintStatus = [this](int n, int p, const QString& m) { statuses_.append({n, p, m}); };
    form_->automationActive = true;
    clock_.advance(11000);
    // The check runs on the first tick after the counter passed 25.
    for (int tick = 0; tick < 40 && form_->systemCheckCounter() <= TMainForm::SYSTEM_CHECK_TICKS; ++tick)
        form_->fireTimer();
    QCOMPARE(statusCount(STATUS_NEW_PRINTER), 0);
    QCOMPARE(form_->systemCheckCounter(), TMainForm::SYSTEM_CHECK_TICKS + 1);
    form_->fireTimer();
    QCOMPARE(statusCount(STATUS_NEW_PRINTER), 1);
    QCOMPARE(statuses_.last().message, QStringLiteral("A new printer has come on-line"));
    QVERIFY(hasLine(QStringLiteral("Printer count = 4"), STATUS_NEW_PRINTER));
    QCOMPARE(form_->systemCheckCounter(), 0);
}

void MainFormTest::passwords_data() {
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("master word") << "VAJ" << QDate(2025, 12, 12) << true;
    QTest::newRow("master word in lower case") << "vaj" << QDate(2025, 12, 12) << true;
    QTest::newRow("day code") << "429" << QDate(2025, 12, 12) << true;
    QTest::newRow("yesterday's code after midnight") << "429" << QDate(2025, 12, 13) << false;
    QTest::newRow("first of the month") << "418" << QDate(2025, 1, 1) << true;
    QTest::newRow("thirty-first") << "448" << QDate(2025, 1, 31) << true;
    QTest::newRow("empty") << "" << QDate(2025, 12, 12) << false;
    QTest::newRow("wrong") << "VAJX" << QDate(2025, 12, 12) << false;
}

void MainFormTest::passwords() {
    QFETCH(QString, entered);
    QFETCH(QDate, day);
    QFETCH(bool, accepted);
    TPasswordDlg dialog;
    dialog.today = [day] { return day; };
    dialog.answer = [&](QString* text) {
        *text = entered;
        return true;
    };
    dialog.edit()->setText(QStringLiteral("left over"));
    QCOMPARE(dialog.check(), accepted);
    QVERIFY(dialog.edit()->text().isEmpty());
    dialog.answer = [&](QString* text) {
        *text = entered;
        return false; // "Cancel"
    };
    QVERIFY(!dialog.check());
}

QTEST_MAIN(MainFormTest)
#include "main_form_test.moc"
