// The command routine against a fake client library on a manual clock: retries, the response-time
// limit, buffer sizes, diagnostic lines, the device command forms, the waits and the loading.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include "monitor/tests/support/test_support.h"
#include "monitor/zutils.h"

namespace {

long ProcessCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

QStringList LogMessages(const QString& path) {
    QStringList messages;
    for (const QString& line : QString::fromUtf8(Scratch::readFile(path)).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(QLatin1String(" msecs : "));
        if (at >= 0) messages << line.mid(at + 9);
    }
    return messages;
}

} // namespace

class ApiBindingTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();

    void retryRules_data();
    void retryRules();
    void bufferSizes_data();
    void bufferSizes();
    void answerCutAtItsZero();
    void diagnosticLines();
    void shuttingDownSendsNothing();
    void unboundLibraryIsAFailedAttempt();
    void deviceCommands_data();
    void deviceCommands();
    void deviceAnswerWords_data();
    void deviceAnswerWords();
    void ticketLineCommandWaits();
    void waitPumpingBlocksForTheRestOfTheTime();
    void waitPumpingEndsEarlyOnWrap_data();
    void waitPumpingEndsEarlyOnWrap();
    void waitPumpingUsesNoProcessorTime();
    void loadTwiceWaitsOnce();
    void remoteLoadDoesNotWait();
    void missingLibraryLeavesItUnbound();

  private:
    std::unique_ptr<Scratch> scratch_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
};

void ApiBindingTest::init() {
    scratch_ = std::make_unique<Scratch>();
    clock_ = ManualClock();
    FakeApi::reset();
    core_ = std::make_unique<ZUtils>(&clock_, QStringLiteral("nuvramon"));
    core_->binding().bindEntries(FakeApi::entries());
}

void ApiBindingTest::cleanup() {
    core_.reset();
    FakeApi::reset();
    scratch_.reset();
}

void ApiBindingTest::retryRules_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("failures"); // calls that fail before one succeeds; 9: all fail
    QTest::addColumn<int>("firstMs");  // how long the first call takes
    QTest::addColumn<int>("laterMs");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("attempts");

    QTest::newRow("answered") << "GV " << 0 << 10 << 10 << 1 << 1;
    QTest::newRow("third_attempt_answers") << "FPRN 1 GS " << 2 << 10 << 10 << 1 << 3;
    QTest::newRow("three_failures") << "FPRN 1 GB 4" << 9 << 10 << 10 << 0 << 3;
    QTest::newRow("z_report_tried_once") << "FPRN 1 SZ " << 9 << 10 << 10 << 0 << 1;
    QTest::newRow("z_report_numbered_tried_once") << "FPRN 1 SZ 3 " << 9 << 10 << 10 << 0 << 1;
    QTest::newRow("prodz_tried_once") << "FPRN 3 PRODZ" << 9 << 10 << 10 << 0 << 1;
    QTest::newRow("x_report_tried_three_times") << "FPRN 1 SX 15" << 9 << 10 << 10 << 0 << 3;
    QTest::newRow("limit_exactly_is_retried") << "FPRN 1 QM " << 9 << 5000 << 10 << 0 << 3;
    QTest::newRow("limit_plus_1ms_is_not") << "FPRN 1 QM " << 9 << 5001 << 10 << -1 << 1;
    QTest::newRow("slow_z_report") << "FPRN 1 SZ " << 9 << 5001 << 10 << -1 << 1;
    QTest::newRow("later_attempts_not_timed") << "FPRN 1 QM " << 2 << 10 << 9000 << 1 << 3;
    QTest::newRow("slow_answer_is_an_answer") << "GV " << 0 << 9000 << 10 << 1 << 1;
}

void ApiBindingTest::retryRules() {
    QFETCH(QString, command);
    QFETCH(int, failures);
    QFETCH(int, firstMs);
    QFETCH(int, laterMs);
    QFETCH(int, result);
    QFETCH(int, attempts);
    FakeApi::handler = [&](const std::string&, std::string* answer) {
        clock_.advance(static_cast<quint32>(FakeApi::calls == 1 ? firstMs : laterMs));
        if (FakeApi::calls <= failures) return 0;
        *answer = "Y ok";
        return 1;
    };
    QString answer;
    QCOMPARE(core_->binding().NuvraComAnswer(command, &answer), result);
    QCOMPARE(FakeApi::calls, attempts);
    QCOMPARE(answer, result == 1 ? QStringLiteral("Y ok") : QStringLiteral("Error : ") + command);
    QCOMPARE(clock_.waitedMs, 0u); // retries follow at once
    QCOMPARE(core_->binding().CommEstablished, result == 1);
}

void ApiBindingTest::bufferSizes_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("size");
    QTest::newRow("ordinary") << "FPRN 1 GB 1" << 256;
    QTest::newRow("z_report") << "FPRN 1 SZ " << 4001;
    QTest::newRow("prodz") << "FPRN 1 PRODZ" << 4001;
    QTest::newRow("x_report") << "FPRN 1 SX 3" << 4001;
    QTest::newRow("sx_without_blank_is_ordinary") << "FPRN 1 SX" << 256;
}

void ApiBindingTest::bufferSizes() {
    QFETCH(QString, command);
    QFETCH(int, size);
    FakeApi::handler = [](const std::string&, std::string* answer) {
        *answer = "Y";
        return 1;
    };
    QString answer;
    core_->binding().NuvraComAnswer(command, &answer);
    QCOMPARE(FakeApi::lastSize, size);
    QCOMPARE(FakeApi::commands.at(0), command.toStdString());
}

void ApiBindingTest::answerCutAtItsZero() {
    FakeApi::handler = [](const std::string&, std::string* answer) {
        *answer = "Y 12";
        return 1;
    };
    QString answer;
    QCOMPARE(core_->binding().NuvraComAnswer(QStringLiteral("FPRN 1 GP 0"), &answer), 1);
    QCOMPARE(answer, QStringLiteral("Y 12"));
}

void ApiBindingTest::diagnosticLines() {
    core_->context().debug = true;
    int call = 0;
    FakeApi::handler = [&](const std::string& command, std::string* answer) {
        ++call;
        if (command == "GV " && call == 1) return 0;
        if (command == "FPRN 1 QM ") {
            clock_.advance(5001);
            return 0;
        }
        if (command == "FPRN 2 GS ") return 0;
        *answer = "Orvik";
        return 1;
    };
    QString answer;
    core_->binding().NuvraComAnswer(QStringLiteral("GV "), &answer);
    core_->binding().NuvraComAnswer(QStringLiteral("FPRN 1 QM "), &answer);
    core_->binding().NuvraComAnswer(QStringLiteral("FPRN 2 GS "), &answer);
    const QStringList expected = {
        "NuvraComAnswer(1), Cmd = GV ",
        "NuvraComAnswer(2), Cmd = GV ",
        "Answer(2) = Orvik",
        "2 attempts required to execute command: GV ",
        "NuvraComAnswer(1), Cmd = FPRN 1 QM ",
        "Response time = 5001 msecs",
        "NuvraComAnswer(1), Cmd = FPRN 2 GS ",
        "NuvraComAnswer(2), Cmd = FPRN 2 GS ",
        "NuvraComAnswer(3), Cmd = FPRN 2 GS ",
        "Failed to execute (3 attempts) command: FPRN 2 GS ",
    };
    QCOMPARE(LogMessages(core_->log().filePath()), expected);
}

void ApiBindingTest::shuttingDownSendsNothing() {
    core_->context().shuttingDown = true;
    QString answer;
    QCOMPARE(core_->binding().NuvraComAnswer(QStringLiteral("GV "), &answer), 0);
    QCOMPARE(FakeApi::calls, 0);
    QCOMPARE(answer, QString(255, QLatin1Char(' ')));
    QVERIFY(!answer.contains(QLatin1Char('Y')));
}

void ApiBindingTest::unboundLibraryIsAFailedAttempt() {
    core_->context().debug = true;
    core_->binding().FreeApiLibrary();
    QString answer;
    QCOMPARE(core_->binding().NuvraComAnswer(QStringLiteral("GV "), &answer), 0);
    QCOMPARE(answer, QStringLiteral("Error : GV "));
    const QStringList lines = LogMessages(core_->log().filePath());
    QVERIFY(lines.contains(QStringLiteral("Exception thrown for command: GV ")));
    QVERIFY(lines.contains(QStringLiteral("  Address of NuvraCommandAnswer = 00000000")));
    QVERIFY(lines.contains(QStringLiteral("End of Exception.")));
    QCOMPARE(lines.last(), QStringLiteral("Failed to execute (3 attempts) command: GV "));
}

void ApiBindingTest::deviceCommands_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::newRow("printer") << 3 << "FPRN "
                             << "GV"
                             << "FPRN 3 GV";
    QTest::newRow("printer_negative_keeps_its_sign") << -3 << "FPRN "
                                                     << "GV"
                                                     << "FPRN -3 GV";
    QTest::newRow("display_numeric") << 2 << "DISP "
                                     << "12.50"
                                     << "DISP 2 PC I 12.50";
    QTest::newRow("display_negative") << -2 << "DISP "
                                      << "PM F+ I x"
                                      << "DISP 2 PM F+ I x";
    QTest::newRow("display_4") << 4 << "DISP "
                               << "T"
                               << "DISP 4 PC I T";
    QTest::newRow("display_minus_4") << -4 << "DISP "
                                     << "T"
                                     << "DISP 4 T";
}

void ApiBindingTest::deviceCommands() {
    QFETCH(int, number);
    QFETCH(QString, prefix);
    QFETCH(QString, text);
    QFETCH(QString, sent);
    FakeApi::handler = [](const std::string&, std::string* answer) {
        *answer = "Y";
        return 1;
    };
    QString answer;
    core_->binding().SendDeviceCommand(number, prefix, text, &answer);
    QCOMPARE(FakeApi::commands.at(0), sent.toStdString());
    QCOMPARE(answer, QStringLiteral("Y"));
    QCOMPARE(core_->binding().LastAnswer, QStringLiteral("Y"));
    QCOMPARE(core_->binding().PrinterCommandOk, prefix == QLatin1String("FPRN "));
}

void ApiBindingTest::deviceAnswerWords_data() {
    QTest::addColumn<int>("callMs");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("word");
    QTest::newRow("failed") << 10 << 0 << "Error";
    QTest::newRow("too_slow") << 6000 << 0 << "Error2";
    QTest::newRow("answered") << 10 << 1 << "N";
}

void ApiBindingTest::deviceAnswerWords() {
    QFETCH(int, callMs);
    QFETCH(int, result);
    QFETCH(QString, word);
    FakeApi::handler = [&](const std::string&, std::string* answer) {
        clock_.advance(static_cast<quint32>(callMs));
        *answer = "N";
        return result;
    };
    QString answer;
    core_->binding().PrinterCommand(1, QStringLiteral("QM "), &answer);
    QCOMPARE(answer, word);
    QCOMPARE(core_->binding().LastAnswer, word);
    QCOMPARE(core_->binding().PrinterCommandOk, result == 1);
}

void ApiBindingTest::ticketLineCommandWaits() {
    FakeApi::handler = [](const std::string&, std::string* answer) {
        *answer = "Y";
        return 1;
    };
    QString answer;
    core_->binding().PrinterCommand(1, QStringLiteral("GT 0 0"), &answer);
    QCOMPARE(clock_.waitedMs, 0u);
    core_->binding().PrinterCommand(1, QStringLiteral("ST 0 0 x"), &answer);
    QCOMPARE(clock_.waitedMs, 20u);
}

void ApiBindingTest::waitPumpingBlocksForTheRestOfTheTime() {
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    core_->binding().WaitPumping(500);
    QVERIFY(ran);
    // One blocking wait bounded by the whole time, then one look at what is pending.
    QCOMPARE(clock_.waitedMs, 500u);
    QCOMPARE(clock_.dispatches, 2);
}

void ApiBindingTest::waitPumpingEndsEarlyOnWrap_data() {
    QTest::addColumn<quint32>("start");
    QTest::addColumn<quint32>("ms");
    QTest::addColumn<quint32>("waited");
    QTest::newRow("end_past_the_wrap") << quint32(0xFFFFFF00u) << 0x200u << 0u;
    QTest::newRow("end_just_before_the_wrap") << quint32(0xFFFFFF00u) << 0xFFu << 0xFFu;
    QTest::newRow("zero_ms") << quint32(5000u) << 0u << 0u;
}

void ApiBindingTest::waitPumpingEndsEarlyOnWrap() {
    QFETCH(quint32, start);
    QFETCH(quint32, ms);
    QFETCH(quint32, waited);
    clock_.tick = start;
    core_->binding().WaitPumping(ms);
    QCOMPARE(clock_.waitedMs, waited);
}

// The system's clock, counting how often the wait comes back to look at the time.
class CountingClock final : public MonitorClock {
  public:
    SystemClock system;
    int dispatches = 0;
    quint32 tickCount() override { return system.tickCount(); }
    QDateTime now() override { return system.now(); }
    qint64 counter() override { return system.counter(); }
    qint64 counterFrequency() override { return system.counterFrequency(); }
    void dispatchEvents(quint32 maxMs) override {
        ++dispatches;
        system.dispatchEvents(maxMs);
    }
    void sleep(quint32 ms) override { system.sleep(ms); }
};

void ApiBindingTest::waitPumpingUsesNoProcessorTime() {
    CountingClock clock;
    MonitorContext context;
    context.clock = &clock;
    ApiBinding binding(context);
    int fired = 0;
    QTimer::singleShot(50, [&] { ++fired; });
    const long cpuBefore = ProcessCpuMs();
    QElapsedTimer wall;
    wall.start();
    binding.WaitPumping(300);
    const long cpu = ProcessCpuMs() - cpuBefore;
    QCOMPARE(fired, 1);
    QVERIFY2(wall.elapsed() >= 299, qPrintable(QString::number(wall.elapsed())));
    // Blocked until the timer, then until the end: a polling wait would look thousands of times
    // and use about all of its 300 ms.
    QVERIFY2(clock.dispatches <= 10, qPrintable(QStringLiteral("%1 looks").arg(clock.dispatches)));
    QVERIFY2(cpu < 100, qPrintable(QStringLiteral("%1 ms of processor time").arg(cpu)));
}

void ApiBindingTest::loadTwiceWaitsOnce() {
    ApiBinding& binding = core_->binding();
    binding.FreeApiLibrary();
    QVERIFY(binding.LoadApiLibrary());
    QVERIFY(binding.isBound());
    QCOMPARE(clock_.waitedMs, 1000u);
    QVERIFY(!binding.LoadApiLibrary());
    QVERIFY(binding.isBound());
    QCOMPARE(clock_.waitedMs, 1000u);
}

void ApiBindingTest::remoteLoadDoesNotWait() {
    core_->context().remote = true;
    core_->binding().FreeApiLibrary();
    QVERIFY(core_->binding().LoadApiLibrary());
    QCOMPARE(clock_.waitedMs, 0u);
}

void ApiBindingTest::missingLibraryLeavesItUnbound() {
    MonitorContext context;
    context.clock = &clock_;
    ApiBinding binding(context, scratch_->path() + QStringLiteral("/lib/libnvapi32.so"));
    QVERIFY(!binding.LoadApiLibrary());
    QVERIFY(!binding.isBound());
    QVERIFY(!binding.LoadApiLibrary()); // tried again, still nothing
    QString answer;
    QCOMPARE(binding.NuvraComAnswer(QStringLiteral("GV "), &answer), 0);
    binding.SetHwnd(1);
    binding.Disconnect();
}

QTEST_GUILESS_MAIN(ApiBindingTest)
#include "api_binding_test.moc"
