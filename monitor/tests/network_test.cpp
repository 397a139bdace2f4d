// The printer model against scripted printer answers (a fake client library): the buffer-read
// rules, off-line printers, presence queries, "Not Counted", versions, the queues and the code
// pages.
#include <QTest>

#include <map>

#include "monitor/codepage.h"
#include "monitor/tests/support/test_support.h"
#include "monitor/zutils.h"

namespace {

// The server answers "GV " and every "DISP"; "FPRN <p> <command>" is answered from a table per printer; "GB"
// answers come from a queue per printer (the last one repeats). An unknown command gets no answer (a failed
// call).
struct Printers {
    std::map<int, std::map<std::string, std::string>> answers;
    std::map<int, std::vector<std::string>> buffer;
    std::vector<std::string> sent;

    int answer(const std::string& command, std::string* out) {
        sent.push_back(command);
        if (command == "GV ") {
            *out = "Orvik System Server";
            return 1;
        }
        if (command.rfind("DISP ", 0) == 0) {
            *out = "Y";
            return 1;
        }
        if (command.rfind("FPRN ", 0) != 0) return 0;
        const std::size_t blank = command.find(' ', 5);
        const int p = std::stoi(command.substr(5, blank - 5));
        const std::string text = command.substr(blank + 1);
        if (text.rfind("GB ", 0) == 0) {
            auto& queue = buffer[p];
            if (queue.empty()) return 0;
            *out = queue.front();
            if (queue.size() > 1) queue.erase(queue.begin());
            return 1;
        }
        auto found = answers[p].find(text);
        if (found == answers[p].end()) return 0;
        *out = found->second;
        return 1;
    }
    void online(int p, const std::string& version = "TP 85.06 Z81") {
        answers[p]["QM "] = "Y";
        answers[p]["GV "] = version;
        answers[p]["GS "] = "Y x80";
        answers[p]["GP 0"] = "Y 1.00";
        answers[p]["GP 1"] = "Y 2.50";
        answers[p]["PB 1 1"] = "Y";
        answers[p]["PB 2 1"] = "Y";
        buffer[p] = {"Y 0 0 0.00 1 0 0 0"};
    }
    std::vector<std::string> take() { return std::exchange(sent, {}); }
};

} // namespace

class NetworkTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();

    void bufferRead_data();
    void bufferRead();
    void offLinePrinterComesBack_data();
    void offLinePrinterComesBack();
    void offLinePrinterReadOnEverySecondPass();
    void noPrinterMode();
    void presenceQueries_data();
    void presenceQueries();
    void notCounted_data();
    void notCounted();
    void versions();
    void newPrinterOnePerCall();
    void displayLookups();
    void ticketsWithPriceOnThreeTicks();
    void oneTextPerDisplayAndTick();
    void clientTicketsKeepSixteen();
    void shortOrFailedReportsComeBackUnchanged();
    void printerNumbersOutsideTheTable();
    void codePages_data();
    void codePages();

  private:
    void connect(int printers);

    std::unique_ptr<Scratch> scratch_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
    Printers printers_;
};

void NetworkTest::init() {
    scratch_ = std::make_unique<Scratch>();
    clock_ = ManualClock();
    printers_ = Printers();
    FakeApi::reset();
    FakeApi::handler = [this](const std::string& command, std::string* answer) {
        return printers_.answer(command, answer);
    };
    core_ = std::make_unique<ZUtils>(&clock_, QStringLiteral("nuvramon"));
    QVERIFY(core_->startUp());
    core_->binding().bindEntries(FakeApi::entries());
    // A remote server that answers its echo and version question.
    core_->context().remote = true;
    core_->setEcho([](const QString&, int) { return true; });
}

void NetworkTest::cleanup() {
    core_.reset();
    FakeApi::reset();
    scratch_.reset();
}

// N printers of which those with answers are present; sequences synchronised.
void NetworkTest::connect(int printers) {
    core_->network().table.count = printers;
    QCOMPARE(core_->network().InitPrinters(), 2);
    printers_.take();
    clock_.waitedMs = 0;
}

void NetworkTest::bufferRead_data() {
    QTest::addColumn<int>("next");
    QTest::addColumn<QStringList>("answers"); // the reads of one pass
    QTest::addColumn<QString>("record");      // TckNo NumTcks ValueText SeqNo SeqID Status
    QTest::addColumn<int>("nextAfter");
    QTest::addColumn<quint32>("waited");

    QTest::newRow("ticket") << 7 << QStringList{"Y 3 1 2.50 7 7 0 0"} << "3 1 2.50 0 0 0" << 8 << 0u;
    QTest::newRow("sequence_numbers")
        << 7 << QStringList{"Y 3 2 5.00 7 7 12 345"} << "3 2 5.00 12 345 0" << 8 << 0u;
    QTest::newRow("field4_one_above_field5")
        << 7 << QStringList{"Y 0 0 0.00 8 7 0 0"} << "0 0  0 0 0" << 7 << 0u;
    QTest::newRow("wrap_1_and_99") << 7 << QStringList{"Y 0 0 0.00 1 99 0 0"} << "0 0  0 0 0" << 7 << 0u;
    QTest::newRow("field5_zero") << 7 << QStringList{"Y 0 0 0.00 1 0 0 0"} << "0 0  0 0 0" << 7 << 0u;
    QTest::newRow("record_99_next_is_1")
        << 99 << QStringList{"Y 4 1 8.00 99 99 0 0"} << "4 1 8.00 0 0 0" << 1 << 0u;
    QTest::newRow("defaults_of_missing_fields") << 7 << QStringList{"Y 5"} << "5 1  0 0 0" << 8 << 0u;
    QTest::newRow("second_read_after_500ms")
        << 7 << QStringList{"N", "Y 6 1 1.00 7 7 0 0"} << "6 1 1.00 0 0 0" << 8 << 500u;
    QTest::newRow("two_failed_reads_off_line") << 7 << QStringList{"N"} << "0 0  0 0 -3" << 7 << 500u;
}

void NetworkTest::bufferRead() {
    QFETCH(int, next);
    QFETCH(QStringList, answers);
    QFETCH(QString, record);
    QFETCH(int, nextAfter);
    QFETCH(quint32, waited);
    printers_.online(1);
    connect(1);
    core_->network().state[1].nextSeq = next;
    printers_.buffer[1].clear();
    for (const QString& a : answers)
        printers_.buffer[1].push_back(a.toStdString());
    PollRecords records;
    QVERIFY(core_->network().PollTicketEvents(&records) == answers.last().startsWith(QLatin1Char('Y')));
    const TPrnRec& r = records[1];
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5 %6")
                 .arg(r.TckNo)
                 .arg(r.NumTcks)
                 .arg(r.ValueText)
                 .arg(r.SeqNo)
                 .arg(r.SeqID)
                 .arg(r.Status),
             record);
    QCOMPARE(r.Printer, r.TckNo > 0 ? 1 : 0);
    QCOMPARE(r.RawAnswer, answers.last());
    QCOMPARE(core_->network().state[1].nextSeq, nextAfter);
    QCOMPARE(clock_.waitedMs, waited);
    QCOMPARE(printers_.take().front(), QStringLiteral("FPRN 1 GB %1").arg(next).toStdString());
}

void NetworkTest::offLinePrinterComesBack_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("nextAfter");
    QTest::newRow("back_on_line") << "Y 0 0 0.00 5 4 0 0" << 2 << 5;
    QTest::newRow("restarted") << "Y 0 0 0.00 1 0 0 0" << 1 << 1;
    QTest::newRow("back_with_a_ticket") << "Y 2 1 2.50 5 5 0 0" << 2 << 6;
}

void NetworkTest::offLinePrinterComesBack() {
    QFETCH(QString, answer);
    QFETCH(int, status);
    QFETCH(int, nextAfter);
    printers_.online(1);
    connect(1);
    core_->network().state[1].nextSeq = 5;
    core_->network().state[1].online = false;
    core_->network().offlinePollCounter = 1; // the next pass retries off-line printers
    printers_.buffer[1] = {answer.toStdString()};
    PollRecords records;
    QVERIFY(core_->network().PollTicketEvents(&records));
    QCOMPARE(records[1].Status, status);
    QVERIFY(core_->network().state[1].online);
    QCOMPARE(core_->network().state[1].nextSeq, nextAfter);
}

void NetworkTest::offLinePrinterReadOnEverySecondPass() {
    printers_.online(1);
    printers_.online(2);
    connect(2);
    printers_.buffer[2] = {"N"};
    QList<int> statuses;
    QList<int> reads;
    for (int pass = 1; pass <= 6; ++pass) {
        PollRecords records;
        core_->network().PollTicketEvents(&records);
        statuses << records[2].Status;
        int n = 0;
        for (const std::string& c : printers_.take())
            n += c.rfind("FPRN 2 GB", 0) == 0;
        reads << n;
    }
    QCOMPARE(statuses, QList<int>({-3, 0, 0, 0, 0, 0}));
    QCOMPARE(reads, QList<int>({2, 2, 0, 2, 0, 2}));
    QVERIFY(!core_->network().allOffLine);
}

void NetworkTest::noPrinterMode() {
    core_->network().table.count = 0;
    PollRecords records;
    QVERIFY(!core_->network().PollTicketEvents(&records));
    QCOMPARE(FakeApi::calls, 0);
    QVERIFY(core_->noPrinterMode());
    QVERIFY(core_->network().GetPrinterCount() == 0);
    QCOMPARE(core_->network().InitPrinters(), 0);
}

void NetworkTest::presenceQueries_data() {
    QTest::addColumn<int>("maxConnects");
    QTest::addColumn<int>("callMs");
    QTest::addColumn<int>("calls");
    QTest::newRow("one_query_by_default") << 1 << 10 << 3; // of three attempts
    QTest::newRow("max_connects_3") << 3 << 10 << 9;       // three queries of three attempts each
    QTest::newRow("too_slow_stops_at_once") << 3 << 6000 << 1;
}

void NetworkTest::presenceQueries() {
    QFETCH(int, maxConnects);
    QFETCH(int, callMs);
    QFETCH(int, calls);
    core_->context().maxConnects = maxConnects;
    FakeApi::handler = [&](const std::string&, std::string*) {
        clock_.advance(static_cast<quint32>(callMs));
        return 0;
    };
    QVERIFY(!core_->network().QueryPrinter(1));
    QCOMPARE(FakeApi::calls, calls);
    QVERIFY(!core_->binding().PrinterAnswered);
}

void NetworkTest::notCounted_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("ticket");
    QTest::addColumn<bool>("counted");
    QTest::newRow("star_none_counted") << "*" << 4 << false;
    QTest::newRow("listed") << "1,3" << 3 << false;
    QTest::newRow("first_listed") << "1,3" << 1 << false;
    QTest::newRow("not_listed") << "1,3" << 2 << true;
    QTest::newRow("empty") << "" << 1 << true;
    QTest::newRow("stops_at_an_empty_item") << "1,,3" << 3 << true;
    QTest::newRow("blanks_around") << " 2 ,7" << 2 << false;
    QTest::newRow("star_only_counts_first") << "5,*" << 7 << true;
    QTest::newRow("words_are_no_numbers") << "x,4" << 4 << false;
}

void NetworkTest::notCounted() {
    QFETCH(QString, list);
    QFETCH(int, ticket);
    QFETCH(bool, counted);
    QCOMPARE(PrinterNetwork::IsCounted(list, ticket), counted);
}

void NetworkTest::versions() {
    printers_.answers[1]["GV "] = "TP 78.14 Z71";
    printers_.answers[2]["GV "] = "N error 12";
    QCOMPARE(core_->network().GetPrinterVersion(1), QStringLiteral("TP 78.14 Z71"));
    QCOMPARE(core_->network().GetPrinterVersion(2), QStringLiteral("Error"));
    QCOMPARE(core_->network().GetPrinterVersion(3), QStringLiteral("Error"));
    QCOMPARE(core_->network().PrinterGeneration(1), 2);
    QCOMPARE(core_->network().PrinterGeneration(2), 0);
    QCOMPARE(PrinterNetwork::CleanText(QStringLiteral("Orvik\nVer\t1 ~}{")),
             QStringLiteral("Orvik Ver 1  }{"));
    FakeApi::handler = [&](const std::string&, std::string*) {
        clock_.advance(6000);
        return 0;
    };
    QCOMPARE(core_->network().GetOrvikVersion(), QString());
}

void NetworkTest::newPrinterOnePerCall() {
    printers_.online(1);
    connect(3);
    printers_.online(2, "TP 78.14 Z71");
    printers_.online(3, "TP 85.06 Z81");
    printers_.buffer[2] = {"Y 0 0 0.00 4 3 0 0"};
    QVERIFY(core_->network().DetectNewPrinter());
    QVERIFY(core_->network().state[2].present);
    QVERIFY(core_->network().state[2].online);
    QCOMPARE(core_->network().state[2].nextSeq, 4);
    QVERIFY(!core_->network().state[3].present);
    QVERIFY(core_->network().DetectNewPrinter());
    QVERIFY(core_->network().state[3].present);
    printers_.answers[1]["GV "] = "no model letter";
    QVERIFY(!core_->network().DetectNewPrinter());
}

void NetworkTest::displayLookups() {
    PrinterTable& table = core_->network().table;
    table.count = 3;
    table.rows[1] = PrinterRow{QStringLiteral("a"), 0, 4, 1, QString()};
    table.rows[2] = PrinterRow{QStringLiteral("b"), 1, 4, 0, QString()};
    table.rows[3] = PrinterRow{QStringLiteral("c"), 3, 2, 0, QString()};
    QCOMPARE(core_->network().DisplayModel(4), 1); // the first row with display 4
    QCOMPARE(core_->network().DisplayModel(-4), 1);
    QCOMPARE(core_->network().DisplayModel(9), 0);
    QCOMPARE(core_->network().ModelSign(1), 1);
    QCOMPARE(core_->network().ModelSign(3), -1);
    QCOMPARE(core_->network().ModelSign(4), 0);
    QCOMPARE(core_->network().ModelSign(0), 0);

    core_->operations().SetDisplay(-4, QStringLiteral("m1\tNEXT"), true);
    core_->operations().SetDisplay(-2, QStringLiteral("1.5"), false);
    QCOMPARE(core_->operations().DisplayQueue, QStringList({"-4\tPM F+ I NEXT", "-2\t    1  50"}));
    QCOMPARE(core_->operations().FlashQueue, QStringList({"4\t*****************"}));
}

void NetworkTest::ticketsWithPriceOnThreeTicks() {
    printers_.online(1);
    connect(1);
    core_->network().table.rows[1].display = 1;
    PrinterOperations& ops = core_->operations();
    ops.PrintTicket(1, 2, 3, true);
    QCOMPARE(ops.TicketQueue, QStringList({"1\t2\t1", "1\t2\t1", "1\t2\t1"}));
    QCOMPARE(ops.DisplayQueue, QStringList(3, QStringLiteral("1\t    2  50")));
    QCOMPARE(ops.FlashQueue, QStringList(3, QStringLiteral("1\t  888  88")));
    QCOMPARE(printers_.take(), std::vector<std::string>({"FPRN 1 GP 1"})); // the price is read once

    for (int tick = 1; tick <= 3; ++tick) {
        PollRecords records;
        clock_.waitedMs = 0;
        QVERIFY(core_->CommunicationWork(&records));
        std::vector<std::string> sent;
        for (const std::string& c : printers_.take())
            if (c.find("GV ") == std::string::npos && c.find(" GB ") == std::string::npos &&
                c.find(" GS") == std::string::npos)
                sent.push_back(c);
        QStringList shown;
        for (const std::string& c : sent)
            shown << QString::fromStdString(c);
        QCOMPARE(shown, QStringList({"FPRN 1 PB 2 1", "DISP 1 PC I   888  88", "DISP 1 PC I     2  50"}));
        QCOMPARE(clock_.waitedMs, 500u); // the filler shows for half a second
        QCOMPARE(ops.TicketQueue.size(), 3 - tick);
    }
    QCOMPARE(ops.ClientTickets.size(), 3);
}

void NetworkTest::oneTextPerDisplayAndTick() {
    core_->network().table.count = 0;
    PrinterOperations& ops = core_->operations();
    printers_.answers[0]; // no printers
    FakeApi::handler = [this](const std::string& command, std::string* answer) {
        printers_.sent.push_back(command);
        *answer = "Y";
        return 1;
    };
    ops.SetDisplay(4, QStringLiteral("1"), false);
    ops.SetDisplay(4, QStringLiteral("2"), false);
    ops.SetDisplay(3, QStringLiteral("3"), false);
    ops.ProcessDisplayQueue();
    QCOMPARE(printers_.take(), std::vector<std::string>({"DISP 4 PC I     1  00", "DISP 3 PC I     3  00"}));
    ops.ProcessDisplayQueue();
    QCOMPARE(printers_.take(), std::vector<std::string>({"DISP 4 PC I     2  00"}));
    QCOMPARE(ops.ProcessFlashQueue(), 0);
}

void NetworkTest::clientTicketsKeepSixteen() {
    printers_.online(1);
    connect(1);
    PrinterOperations& ops = core_->operations();
    for (int i = 0; i < 17; ++i) {
        ops.TicketQueue << QStringLiteral("1\t%1\t1").arg(i + 1);
        ops.ProcessTicketQueue();
    }
    QCOMPARE(ops.ClientTickets.size(), 16);
    QCOMPARE(ops.ClientTickets.first().key, QStringLiteral("1,2"));
    QVERIFY(!ops.TakeClientTicket(1, 1));
    QVERIFY(ops.TakeClientTicket(1, 17));
    QCOMPARE(ops.ClientTickets.size(), 15);
    // A printer that is off line keeps its tickets queued; ticket 0 stays too.
    core_->network().state[1].online = false;
    ops.TicketQueue = QStringList({"1\t3\t1", "2\t0\t1"});
    ops.ProcessTicketQueue();
    QCOMPARE(ops.TicketQueue.size(), 2);
}

void NetworkTest::shortOrFailedReportsComeBackUnchanged() {
    printers_.online(1);
    connect(1);
    printers_.answers[1]["SZ "] = "Y 12";
    QCOMPARE(core_->operations().GetZReport(1, 0), QStringLiteral("Y 12"));
    printers_.answers[1]["SZ "] = "Error: no paper but a long enough explanation of it";
    QCOMPARE(core_->operations().GetZReport(1, 0),
             QStringLiteral("Error: no paper but a long enough explanation of it"));
    QCOMPARE(core_->operations().GetZReport(1, -2), QString());
    QVERIFY(!QFile::exists(core_->operations().ReportFile(1)));
    // Character 255 becomes a blank.
    printers_.answers[1]["SZ "] =
        std::string("Z REPORT 0007\nline one \xff two\nand enough to pass forty characters");
    const QStringList lines = core_->operations().GetZReport(1, 0).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.value(1), QStringLiteral("    Z REPORT 0007"));
    QCOMPARE(lines.value(11), QStringLiteral("line one   two"));
}

void NetworkTest::printerNumbersOutsideTheTable() {
    printers_.online(1);
    connect(1);
    PrinterOperations& ops = core_->operations();
    ops.PrintTicket(13, 1, 1, true);
    ops.PrintTicket(-1, 1, 1, true);
    QVERIFY(ops.TicketQueue.isEmpty());
    ops.TicketQueue << QStringLiteral("40\t1\t1") << QStringLiteral("x\t1\t1");
    ops.ProcessTicketQueue();
    QCOMPARE(ops.TicketQueue.size(), 2);
    QCOMPARE(ops.GetZReport(13, 0), QString());
    QCOMPARE(ops.GetZReport(0, -1), QString());
    QCOMPARE(ops.GetXReport(99, 1), QString());
    QCOMPARE(ops.TicketLine(13, 1, 1), QString()); // the server refuses it
    QVERIFY(!ops.SetTicketLine(-2, 1, 1, QStringLiteral("x")));
    QVERIFY(!ops.TakeClientTicket(13, 1));
}

void NetworkTest::codePages_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("oem");
    QTest::newRow("ascii") << "Ticket 12" << QByteArray("Ticket 12") << QByteArray("Ticket 12");
    QTest::newRow("e_acute") << "é" << QByteArray("\xe9") << QByteArray("\x82");
    QTest::newRow("u_umlaut") << "ü" << QByteArray("\xfc") << QByteArray("\x81");
    QTest::newRow("n_tilde") << "ñ" << QByteArray("\xf1") << QByteArray("\xa4");
    QTest::newRow("pound") << "£" << QByteArray("\xa3") << QByteArray("\x9c");
    QTest::newRow("euro_not_in_437") << "€" << QByteArray("\x80") << QByteArray("?");
    QTest::newRow("box_not_in_1252") << "░" << QByteArray("?") << QByteArray("\xb0");
    QTest::newRow("control_bytes") << QString(QChar(0x1B)) + "@" << QByteArray("\x1b@")
                                   << QByteArray("\x1b@");
}

void NetworkTest::codePages() {
    QFETCH(QString, text);
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, oem);
    QCOMPARE(WireEncode(text), wire);
    QCOMPARE(OemEncode(text), oem);
    if (!wire.contains('?')) QCOMPARE(WireDecode(wire), text);
    if (!oem.contains('?')) {
        QCOMPARE(OemDecode(oem), text);
        QCOMPARE(OemToAnsi(AnsiToOem(text)), text);
        QCOMPARE(WireEncode(AnsiToOem(text)), oem);
    }
    // Every byte survives the wire code page.
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    QCOMPARE(WireEncode(WireDecode(all)), all);
    QCOMPARE(OemEncode(OemDecode(all)), all);
}

QTEST_GUILESS_MAIN(NetworkTest)
#include "network_test.moc"
