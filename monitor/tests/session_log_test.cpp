// The session log on a manual clock: its lines, the elapsed milliseconds, rotation to ".old" and a
// file that cannot be opened.
#include <QDir>
#include <QFile>
#include <QTest>

#include "monitor/session_log.h"
#include "monitor/tests/support/test_support.h"

class SessionLogTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() {
        scratch_ = std::make_unique<Scratch>();
        clock_ = ManualClock();
    }
    void cleanup() { scratch_.reset(); }

    void firstOpenWritesTheSessionAndCounterLines();
    void elapsedHasSevenDigits();
    void withoutCounterTheClockCounts();
    void startSessionKeepsOnlyThisSession();
    void resetTimerStartsTheCountAgain();
    void rotation_data();
    void rotation();
    void unopenableFileIsReportedOnce();

  private:
    QString logPath() const { return scratch_->data() + QStringLiteral("/Log/nuvramon.txt"); }
    QStringList lines() const {
        QStringList all = QString::fromUtf8(Scratch::readFile(logPath())).split(QLatin1Char('\n'));
        all.removeAll(QString());
        return all;
    }

    std::unique_ptr<Scratch> scratch_;
    ManualClock clock_;
};

void SessionLogTest::firstOpenWritesTheSessionAndCounterLines() {
    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    QCOMPARE(log.filePath(), logPath());
    QVERIFY(log.open());
    QVERIFY(log.open());
    QCOMPARE(lines(), QStringList({"Session started at : 12/12/25 10:00:00.000",
                                   "High performance counter is ACTIVE", "Timer has been reset"}));
}

void SessionLogTest::elapsedHasSevenDigits() {
    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    QVERIFY(log.open());
    clock_.advance(1500);
    log.write(QStringLiteral("NuvraComAnswer(1), Cmd = GV "));
    QCOMPARE(lines().last(), QStringLiteral("10:00:01.500, 0001500 msecs : NuvraComAnswer(1), Cmd = GV "));
    clock_.advance(12345678);
    log.write(QStringLiteral("later"));
    QCOMPARE(lines().last(), QStringLiteral("13:25:47.178, 12347178 msecs : later"));
}

void SessionLogTest::withoutCounterTheClockCounts() {
    clock_.frequency = 0;
    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    QVERIFY(log.open());
    clock_.advance(250);
    log.write(QStringLiteral("x"));
    QCOMPARE(lines(), QStringList({"Session started at : 12/12/25 10:00:00.000",
                                   "High performance counter is NOT ACTIVE", "Timer has been reset",
                                   "10:00:00.250, 0000250 msecs : x"}));
}

void SessionLogTest::startSessionKeepsOnlyThisSession() {
    Scratch::writeFile(scratch_->data() + QStringLiteral("/Log/nuvramon.txt"), QByteArray());
    QDir().mkpath(scratch_->data() + QStringLiteral("/Log"));
    Scratch::writeFile(logPath(), "an earlier session\n");
    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    clock_.advance(3000);
    log.startSession();
    log.write(QStringLiteral("first"));
    QCOMPARE(lines(), QStringList({"Session started at : 12/12/25 10:00:03.000",
                                   "10:00:03.000, 0000000 msecs : first"}));
}

void SessionLogTest::resetTimerStartsTheCountAgain() {
    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    QVERIFY(log.open());
    clock_.advance(700);
    log.resetTimer();
    clock_.advance(40);
    log.write(QStringLiteral("y"));
    QCOMPARE(lines().mid(3), QStringList({"Timer has been reset", "10:00:00.040, 0000040 msecs : y"}));
}

void SessionLogTest::rotation_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("moved");
    QTest::newRow("6000_bytes_moved_aside") << 6000 << true;
    QTest::newRow("5121_bytes_moved_aside") << 5121 << true;
    QTest::newRow("5120_bytes_stay") << 5120 << false;
    QTest::newRow("5000_bytes_stay") << 5000 << false;
}

void SessionLogTest::rotation() {
    QFETCH(int, size);
    QFETCH(bool, moved);
    const QString old = scratch_->data() + QStringLiteral("/Log/nuvramon.old");
    QDir().mkpath(scratch_->data() + QStringLiteral("/Log"));
    Scratch::writeFile(old, "an older log\n");
    const QByteArray earlier(size, 'e');
    Scratch::writeFile(logPath(), earlier);

    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    log.startSession();
    QCOMPARE(Scratch::readFile(old), moved ? earlier : QByteArray("an older log\n"));
    QCOMPARE(lines(), QStringList({"Session started at : 12/12/25 10:00:00.000"}));
}

void SessionLogTest::unopenableFileIsReportedOnce() {
    Scratch::writeFile(scratch_->data() + QStringLiteral("/Log"), "a file where the folder would be");
    SessionLog log(clock_, scratch_->data(), QStringLiteral("nuvramon"));
    QStringList boxes;
    log.setErrorBox([&](const QString& text) { boxes << text; });
    log.write(QStringLiteral("a"));
    log.write(QStringLiteral("b"));
    log.startSession();
    QCOMPARE(boxes, QStringList({"Unable To open Log file.\r(Possible sharing violation?)"}));
    QVERIFY(log.isDisabled());
    QVERIFY(!log.isOpen());
}

QTEST_GUILESS_MAIN(SessionLogTest)
#include "session_log_test.moc"
