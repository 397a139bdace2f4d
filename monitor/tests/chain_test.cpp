// The monitor's core over the real chain: ZUtils -> libnvapi32.so (TCP/IP) -> orvsrv32 -> the
// simulated device line on a pty, with the monitor's time on a manual clock. The network: P1 a
// generation-2 printer ("TP 78.14 Z71"), P2 generation 3, P3 "DOZ" firmware, P4 generation 4
// (the registry's "Mk4-Version" is 9), and two main displays.
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QSettings>
#include <QTest>

#include <chrono>
#include <thread>

#include "monitor/codepage.h"
#include "monitor/tests/support/test_support.h"
#include "monitor/zutils.h"

namespace {

QStringList LogMessages(const QString& path) {
    QStringList messages;
    for (const QString& line : QString::fromUtf8(Scratch::readFile(path)).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(QLatin1String(" msecs : "));
        if (at >= 0) messages << line.mid(at + 9);
    }
    return messages;
}

const char CONFIG[] = "1,0,4\r\n"
                      "Front/../../desk\t0\t1\t0\t2,5\t\r\n"
                      "Bar\t1\t2\t1\t*\t\r\n"
                      "Doz\t0\t1\t0\t\t\r\n"
                      "Mk4\t0\t2\t1\t\t\r\n";

} // namespace

class ChainTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();

    void connectStepFindsTheFourPrinters();
    void pressedTicketBecomesATicketRecord();
    void clientTicketWithinFiveSeconds();
    void unpluggedPrinterGoesOffLineOnceAndComesBack();
    void restartedPrinterComesBackRestarted();
    void outOfTickets();
    void zReportOfADozPrinter();
    void zReportOfAGeneration2PrinterFromTheStoredFile();
    void xReportOfTicket0AsksForAllTickets();
    void priceWrittenAndReadBack();
    void ticketLinesWrittenAndReadBack();
    void generation2TicketLinesInTheOemCodePage();
    void negativeCountOnGeneration2IsDropped();
    void clockSet();

  private:
    PollRecords pass();
    // The commands sent since the last call, from the session log.
    QStringList sent();

    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<ServerChain> chain_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
    int logLinesSeen_ = 0;
};

void ChainTest::init() {
    QLocale::setDefault(QLocale::c());
    scratch_ = std::make_unique<Scratch>();
    clock_ = ManualClock();
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server")).setValue("Mk4-Version", "9");
    chain_ = std::make_unique<ServerChain>();
    QVERIFY(chain_->start(*scratch_, nvsim::default_network(4, 2, 0)));
    Scratch::writeFile(scratch_->data() + QStringLiteral("/NVConfig(localhost).cfg"), CONFIG);
    core_ = std::make_unique<ZUtils>(&clock_, QStringLiteral("nuvramon"));
    QVERIFY(core_->startUp());
    core_->context().debug = true;
    int code = 1;
    QString message;
    QVERIFY(core_->StartPrinters(&code, &message));
    QCOMPARE(code, 0);
    QCOMPARE(message, QStringLiteral("Connected"));
    sent();
}

void ChainTest::cleanup() {
    core_.reset();
    chain_.reset();
    scratch_.reset();
    QLocale::setDefault(QLocale::c());
}

PollRecords ChainTest::pass() {
    PollRecords records;
    [&] { QVERIFY(core_->CommunicationWork(&records)); }();
    return records;
}

QStringList ChainTest::sent() {
    const QStringList lines = LogMessages(core_->log().filePath());
    QStringList commands;
    for (int i = logLinesSeen_; i < lines.size(); ++i)
        if (lines[i].startsWith(QLatin1String("NuvraComAnswer(")))
            commands << lines[i].mid(lines[i].indexOf(QLatin1String("Cmd = ")) + 6);
    logLinesSeen_ = lines.size();
    return commands;
}

void ChainTest::connectStepFindsTheFourPrinters() {
    PrinterNetwork& network = core_->network();
    QCOMPARE(network.count(), 4);
    QCOMPARE(network.GetPrinterCount(), 4);
    for (int p = 1; p <= 4; ++p) {
        QVERIFY(network.state[p].present);
        QCOMPARE(network.state[p].nextSeq, 1);
    }
    QVERIFY(!network.allOffLine);
    QVERIFY(core_->binding().PrinterCommandOk);
    QVERIFY(network.GetOrvikVersion().startsWith(QLatin1String("Orvik System Server")));
    QCOMPARE(PrinterNetwork::CleanText(network.GetOrvikVersion()).count(QLatin1Char('\n')), 0);
    sent();

    pass();
    QCOMPARE(network.state[1].generation, 2);
    QCOMPARE(network.state[2].generation, 3);
    QCOMPARE(network.state[3].generation, 3);
    QCOMPARE(network.state[4].generation, 4);
    QCOMPARE(sent().mid(0, 4), QStringList({"FPRN 1 GB 1", "FPRN 1 GV ", "FPRN 1 GS ", "FPRN 2 GB 1"}));
}

void ChainTest::pressedTicketBecomesATicketRecord() {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QVERIFY(chain_->control("PRESS 1 3").rfind("OK", 0) == 0);
    PollRecords records = pass();
    const TPrnRec& r = records[1];
    QCOMPARE(r.Printer, 1);
    QCOMPARE(r.TckNo, 3);
    QCOMPARE(r.NumTcks, 1);
    QCOMPARE(r.ValueText, QStringLiteral("3.00"));
    QCOMPARE(r.PrinterSeq, 1);
    QCOMPARE(r.RecordSeq, 1);
    QCOMPARE(r.SeqNo, 1);
    QCOMPARE(r.SeqID, 1);
    QCOMPARE(r.Status, 0);
    QCOMPARE(r.RawAnswer, QStringLiteral("Y 3 1 3.00 1 1 1 1"));
    QVERIFY(!r.OutOfTickets);
    QCOMPARE(records[2].TckNo, 0);
    QCOMPARE(core_->network().state[1].nextSeq, 2);

    QStringList console;
    core_->context().console = [&](const QString& text, int) { console << text; };
    const TicketEvent event = core_->TicketEventOf(r);
    QCOMPARE(event.Value, Q_INT64_C(30000));
    QVERIFY(event.IsCounted);
    QVERIFY(!event.IsClient);
    QCOMPARE(console, QStringList({"Prn:1  Tck:3  No:1  €:3,00  BC:T  CL:F  SN:1  SD:1"}));
    // A Penna printer's counted ticket shows its price on the printer's display, flashed first.
    QCOMPARE(core_->operations().FlashQueue, QStringList({"1\t  888  88"}));
    QCOMPARE(core_->operations().DisplayQueue, QStringList({"1\t    3  00"}));

    QVERIFY(chain_->control("PRESS 1 2").rfind("OK", 0) == 0);
    records = pass();
    QVERIFY(core_->operations().FlashQueue.isEmpty());
    QVERIFY(core_->operations().DisplayQueue.isEmpty());
    QCOMPARE(sent().filter(QStringLiteral("DISP")),
             QStringList({"DISP 1 PC I   888  88", "DISP 1 PC I     3  00"}));
    QCOMPARE(records[1].TckNo, 2);
    QCOMPARE(records[1].RecordSeq, 2);
    const TicketEvent uncounted = core_->TicketEventOf(records[1]);
    QCOMPARE(uncounted.Value, Q_INT64_C(20000));
    QVERIFY(!uncounted.IsCounted); // "Not Counted" 2,5
    QVERIFY(core_->operations().DisplayQueue.isEmpty());

    // The display got the texts through the server.
    QElapsedTimer waited;
    waited.start();
    bool shown = false;
    while (!shown && waited.elapsed() < 10000) {
        auto lock = chain_->sim().line().lock();
        shown = chain_->sim().line().display(1)->text().find("    3  00") != std::string::npos;
        lock.unlock();
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QVERIFY(shown);
}

void ChainTest::clientTicketWithinFiveSeconds() {
    PrinterOperations& ops = core_->operations();
    ops.PrintTicket(2, 4, 1, false);
    QCOMPARE(ops.TicketQueue, QStringList({"2\t4\t1"}));
    QVERIFY(ops.DisplayQueue.isEmpty()); // software tickets show no price in this network
    pass();
    QVERIFY(ops.TicketQueue.isEmpty());
    QVERIFY(sent().contains(QStringLiteral("FPRN 2 PB 4 1")));
    clock_.advance(4999);
    PollRecords records = pass();
    QCOMPARE(records[2].TckNo, 4);
    TicketEvent event = core_->TicketEventOf(records[2]);
    QVERIFY(event.IsClient);
    QVERIFY(!event.IsCounted); // "*": none counted
    QVERIFY(ops.ClientTickets.isEmpty());
    // An Orvik printer's client ticket is not shown again.
    QVERIFY(ops.DisplayQueue.isEmpty());

    ops.PrintTicket(2, 4, 1, false);
    pass();
    clock_.advance(5000);
    records = pass();
    QCOMPARE(records[2].TckNo, 4);
    event = core_->TicketEventOf(records[2]);
    QVERIFY(!event.IsClient);
    QVERIFY(ops.ClientTickets.isEmpty());
    QCOMPARE(ops.DisplayQueue, QStringList({"2\t4.00"})); // a manual ticket of an Orvik printer
}

void ChainTest::unpluggedPrinterGoesOffLineOnceAndComesBack() {
    // A printer that never printed answers as one that has just restarted (record 0).
    QVERIFY(chain_->control("PRESS 2 1").rfind("OK", 0) == 0);
    QCOMPARE(pass()[2].TckNo, 1);
    QVERIFY(chain_->control("UNPLUG P2").rfind("OK", 0) == 0);
    QList<int> statuses;
    QList<bool> read;
    for (int i = 0; i < 5; ++i) {
        const PollRecords records = pass();
        statuses << records[2].Status;
        read << !records[2].RawAnswer.isEmpty();
        QCOMPARE(records[1].Status, 0);
    }
    QCOMPARE(statuses, QList<int>({-3, 0, 0, 0, 0}));
    QVERIFY(!core_->network().state[2].online);
    QVERIFY(core_->network().state[2].present);
    QCOMPARE(core_->network().state[2].generation, 0);
    QCOMPARE(core_->network().GetPrinterCount(), 3);
    // Off line: read on every second pass.
    QVERIFY(read[0]);
    QCOMPARE(read[1] + read[2] + read[3] + read[4], 2);
    QVERIFY(read[1] != read[2] && read[2] != read[3]);

    QVERIFY(chain_->control("PLUG P2").rfind("OK", 0) == 0);
    statuses.clear();
    for (int i = 0; i < 3; ++i)
        statuses << pass()[2].Status;
    QCOMPARE(statuses.count(2), 1);
    QCOMPARE(statuses.count(0), 2);
    QVERIFY(core_->network().state[2].online);
    QCOMPARE(core_->network().state[2].generation, 3);
}

void ChainTest::restartedPrinterComesBackRestarted() {
    QVERIFY(chain_->control("PRESS 4 1").rfind("OK", 0) == 0);
    QCOMPARE(pass()[4].TckNo, 1);
    QCOMPARE(core_->network().state[4].nextSeq, 2);
    QVERIFY(chain_->control("RESTART 4 1500").rfind("OK", 0) == 0);
    QCOMPARE(pass()[4].Status, -3);
    // The simulated printer is off the line for 1.5 s of real time.
    QList<int> statuses;
    QElapsedTimer waited;
    waited.start();
    while (!statuses.contains(1) && waited.elapsed() < 15000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        statuses << pass()[4].Status;
    }
    QVERIFY(statuses.contains(1));
    QCOMPARE(statuses.count(-3), 0);
    QCOMPARE(statuses.count(2), 0);
    QCOMPARE(core_->network().state[4].nextSeq, 1);
    QVERIFY(chain_->control("PRESS 4 6").rfind("OK", 0) == 0);
    const PollRecords records = pass();
    QCOMPARE(records[4].TckNo, 6);
    QCOMPARE(records[4].RecordSeq, 1);
}

void ChainTest::outOfTickets() {
    QVERIFY(chain_->control("EMPTY 1").rfind("OK", 0) == 0);
    QVERIFY(pass()[1].OutOfTickets);
    QVERIFY(!pass()[2].OutOfTickets);
    QVERIFY(chain_->control("ROLL 1").rfind("OK", 0) == 0);
    QVERIFY(!pass()[1].OutOfTickets);
}

void ChainTest::zReportOfADozPrinter() {
    QVERIFY(chain_->control("PRESS 3 2").rfind("OK", 0) == 0);
    const QString report = core_->operations().GetZReport(3, 0);
    QCOMPARE(sent(), QStringList({"FPRN 3 GV ", "FPRN 3 PRODZ"}));
    const QString when = QStringLiteral("    Friday 12/12/2025, ") +
                         clock_.now().toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" am");
    const QStringList lines = report.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.mid(0, 12),
             QStringList({"Programmatic extraction of:", "    Z REPORT 0001",
                          "from:", "    Printer ID: 3/(91) - Penna", "    Doz", "on:", when, "",
                          QString(36, QLatin1Char('-')), "", "Z REPORT 0001", "PRINTER 91 UNIT 0"}));
    QVERIFY(report.contains(QStringLiteral("     2       1         2.00\r\n")));
    QVERIFY(report.endsWith(QStringLiteral("END OF REPORT\r\n")));
    QCOMPARE(QString::fromUtf8(Scratch::readFile(core_->operations().ReportFile(3))), report);
}

void ChainTest::zReportOfAGeneration2PrinterFromTheStoredFile() {
    PrinterOperations& ops = core_->operations();
    QCOMPARE(ops.GetZReport(1, -1), QStringLiteral("Error")); // nothing stored yet
    QVERIFY(chain_->control("PRESS 1 1").rfind("OK", 0) == 0);
    const QString report = ops.GetZReport(1, 0);
    QVERIFY(sent().contains(QStringLiteral("FPRN 1 SZ ")));
    QVERIFY(report.contains(QStringLiteral("\r\nZ REPORT 0001\r\n")));
    QVERIFY(report.contains(QStringLiteral("\r\n    Front/../../desk\r\n")));

    // The stored file comes back, whatever the printer does meanwhile.
    QVERIFY(chain_->control("UNPLUG P1").rfind("OK", 0) == 0);
    QCOMPARE(ops.GetZReport(1, -1), report);
    QCOMPARE(sent(), QStringList({"FPRN 1 GV "}));
    QVERIFY(chain_->control("PLUG P1").rfind("OK", 0) == 0);
    QCOMPARE(ops.GetZReport(1, 3), QStringLiteral("Error")); // numbered reports: generations 3 and 4
    QCOMPARE(sent(), QStringList({"FPRN 1 GV "}));

    // The description with its folder names stays inside the report.
    QCOMPARE(QDir(scratch_->data() + QStringLiteral("/Reports")).entryList(QDir::Files),
             QStringList({"ZReportPrn1.zrp"}));
    QVERIFY(!QFile::exists(scratch_->data() + QStringLiteral("/desk")));
    QVERIFY(!QFile::exists(scratch_->path() + QStringLiteral("/desk")));
}

void ChainTest::xReportOfTicket0AsksForAllTickets() {
    PrinterOperations& ops = core_->operations();
    QVERIFY(chain_->control("PRESS 2 7").rfind("OK", 0) == 0);
    const QString all = ops.GetXReport(2, 0);
    QCOMPARE(sent(), QStringList({"FPRN 2 SX 15"}));
    QStringList lines = all.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.mid(0, 5), QStringList({"Programmatic extraction of:", "    X Report",
                                           "from:", "    Printer ID: 2/(90) - Orvik", "    Bar"}));
    QCOMPARE(lines.value(10), QStringLiteral("X REPORT ALL TICKETS"));
    QVERIFY(all.contains(QStringLiteral("     7       1         7.00\r\n")));
    QVERIFY(!QFile::exists(ops.ReportFile(2)));

    ops.GetXReport(2, 16);
    ops.GetXReport(2, 7);
    QCOMPARE(sent(), QStringList({"FPRN 2 SX 15", "FPRN 2 SX 6"}));
}

void ChainTest::priceWrittenAndReadBack() {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    PrinterOperations& ops = core_->operations();
    QVERIFY(ops.SetTicketPrice(2, 5, QStringLiteral("3,75")));
    QCOMPARE(ops.TicketPrice(2, 5), QStringLiteral("3,75"));
    QCOMPARE(sent(), QStringList({"FPRN 2 SP 4 3.75", "FPRN 2 GP 4"}));
    QVERIFY(!ops.SetTicketPrice(2, 5, QStringLiteral("abc")));
    QVERIFY(sent().isEmpty());
    QCOMPARE(ops.TicketPrice(2, 99), QStringLiteral("Error")); // the printer refuses ticket 99
}

void ChainTest::ticketLinesWrittenAndReadBack() {
    PrinterOperations& ops = core_->operations();
    QVERIFY(ops.SetTicketLine(2, 5, 1, QStringLiteral("12 apples")));
    QVERIFY(ops.SetTicketLine(2, 5, 2, QStringLiteral("Hello")));
    QVERIFY(ops.SetTicketLine(2, 5, 3, QStringLiteral(" 7 up")));
    QCOMPARE(sent(), QStringList({"FPRN 2 ST 4 0 9 12 apples", "FPRN 2 ST 4 1 Hello", "FPRN 2 ST 4 2 1 1",
                                  "FPRN 2 GT 4 2", "FPRN 2 ST 4 2 5  7 up"}));
    QCOMPARE(ops.TicketLine(2, 5, 1), QStringLiteral("12 apples"));
    QCOMPARE(ops.TicketLine(2, 5, 2), QStringLiteral("Hello"));
    QCOMPARE(ops.TicketLine(2, 5, 3), QStringLiteral(" 7 up"));
    QCOMPARE(ops.TicketLine(2, 16, 1), QString()); // "N"
    ops.ClearTicketText(2, 5);
    QCOMPARE(sent().size(), 4 + 56);
    QCOMPARE(ops.TicketLine(2, 5, 1), QStringLiteral(" "));
    QCOMPARE(ops.TicketLine(2, 5, 56), QStringLiteral(" "));
}

void ChainTest::generation2TicketLinesInTheOemCodePage() {
    pass(); // learns the generations
    PrinterOperations& ops = core_->operations();
    QVERIFY(ops.SetTicketLine(1, 1, 1, QStringLiteral("Café für 2€")));
    QVERIFY(ops.SetTicketLine(2, 1, 1, QStringLiteral("Café für 2€")));
    QCOMPARE(ops.TicketLine(1, 1, 1), QStringLiteral("Café für 2?")); // no euro sign in code page 437
    QCOMPARE(ops.TicketLine(2, 1, 1), QStringLiteral("Café für 2€"));
    // The bytes the printers hold.
    QString raw;
    core_->binding().PrinterCommand(1, QStringLiteral("GT 0 0"), &raw);
    QCOMPARE(WireEncode(raw), QByteArray("Y Caf\x82 f\x81r 2?"));
    core_->binding().PrinterCommand(2, QStringLiteral("GT 0 0"), &raw);
    QCOMPARE(WireEncode(raw), QByteArray("Y Caf\xe9 f\xfcr 2\x80"));
}

void ChainTest::negativeCountOnGeneration2IsDropped() {
    PrinterOperations& ops = core_->operations();
    ops.PrintTicket(1, 2, -2, false);
    ops.PrintTicket(2, 2, -3, false);
    QCOMPARE(ops.TicketQueue, QStringList({"1\t2\t-2", "2\t2\t-3"}));
    sent();
    pass();
    QVERIFY(ops.TicketQueue.isEmpty());
    const QStringList commands = sent();
    QVERIFY(!commands.filter(QStringLiteral("PB")).contains(QStringLiteral("FPRN 1 PB 2 -2")));
    QVERIFY(commands.contains(QStringLiteral("FPRN 2 PB 2 -3")));
    const PollRecords records = pass();
    QCOMPARE(records[2].TckNo, 2);
    QCOMPARE(records[2].NumTcks, 3);
    QCOMPARE(records[1].TckNo, 0);
    QVERIFY(ops.ClientTickets.isEmpty());
}

void ChainTest::clockSet() {
    QVERIFY(core_->operations().SetDateTime(2, QDateTime(QDate(2026, 1, 2), QTime(13, 4, 5))));
    QCOMPARE(sent(), QStringList({"FPRN 2 DT 2026/01/02 13:04:05"}));
    QVERIFY(!core_->operations().SetDateTime(2, QDateTime(QDate(1970, 1, 2), QTime(13, 4, 5))));
}

QTEST_GUILESS_MAIN(ChainTest)
#include "chain_test.moc"
