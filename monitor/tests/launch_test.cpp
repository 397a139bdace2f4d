// The server check: the local server found by its window or started detached in the data folder,
// a client library that turns up later, and the remote check with its echo and version question,
// made on every fifth check only while the server keeps answering.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

#include "monitor/tests/support/test_support.h"
#include "monitor/zutils.h"
#include "platform/icmp_echo.h"
#include "platform/window_endpoint.h"

namespace {

QStringList LogMessages(const QString& path) {
    QStringList messages;
    for (const QString& line : QString::fromUtf8(Scratch::readFile(path)).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(QLatin1String(" msecs : "));
        if (at >= 0) messages << line.mid(at + 9);
    }
    return messages;
}

void SetLocation(const QString& folder) {
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server")).setValue("Location", folder);
}

bool ServerWindowThere() {
    return platform::find_window(ZUtils::SERVER_TITLE) != 0;
}

} // namespace

class LaunchTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() {
        scratch_ = std::make_unique<Scratch>();
        FakeApi::reset();
    }
    void cleanup() {
        StopDetachedServer(scratch_->data());
        FakeApi::reset();
        scratch_.reset();
    }

    void localCheckStartsTheServerFromLocation();
    void localCheckStartsTheServerFromThePath();
    void localCheckStartsNoneWhenOneRuns();
    void serverThatCannotStart();
    void missingLibraryBindsOnALaterCheck();
    void remoteCheckEveryFifthCall();
    void remoteCheckCountsItsQuestions();
    void remoteServerNotAnswering();
    void remoteCheckOverTheRealChain();

  private:
    std::unique_ptr<Scratch> scratch_;
};

void LaunchTest::localCheckStartsTheServerFromLocation() {
    ServerChain chain;
    QVERIFY(chain.prepare(*scratch_, nvsim::default_network(1, 0, 0)));
    SetLocation(QStringLiteral(NUVRA_BIN_DIR "/server"));
    QVERIFY(!ServerWindowThere());
    {
        ZUtils core(nullptr, QStringLiteral("nuvramon"));
        QVERIFY(core.startUp());
        QVERIFY(!core.remote());
        QCOMPARE(core.serverProgram(), QStringLiteral(NUVRA_BIN_DIR "/server/orvsrv32"));
        QVERIFY(core.LaunchOrvikServer());
        QCOMPARE(core.serverStarts(), 1);
        QVERIFY(ServerWindowThere());
        QVERIFY(core.binding().CommEstablished);
        QVERIFY(core.binding().isBound());
        // Its working folder is the data folder.
        QVERIFY(QFile::exists(scratch_->data() + QStringLiteral("/orvsrv32.lock")));
        QVERIFY(chain.waitForHost());
        QVERIFY(core.network().GetOrvikVersion().startsWith(QLatin1String("Orvik System Server")));

        QVERIFY(core.LaunchOrvikServer());
        QCOMPARE(core.serverStarts(), 1);
        core.binding().Disconnect();
    }
    // Detached: it outlives the monitor.
    QVERIFY(ServerWindowThere());
}

void LaunchTest::localCheckStartsTheServerFromThePath() {
    ServerChain chain;
    QVERIFY(chain.prepare(*scratch_, nvsim::default_network(1, 0, 0)));
    SetLocation(QString());
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray(NUVRA_BIN_DIR "/server:") + path);
    ZUtils core(nullptr, QStringLiteral("nuvramon"));
    QVERIFY(core.startUp());
    QCOMPARE(core.serverProgram(), QStringLiteral("orvsrv32"));
    const bool launched = core.LaunchOrvikServer();
    qputenv("PATH", path);
    QVERIFY(launched);
    QCOMPARE(core.serverStarts(), 1);
    QVERIFY(ServerWindowThere());
}

void LaunchTest::localCheckStartsNoneWhenOneRuns() {
    ServerChain chain;
    QVERIFY(chain.start(*scratch_, nvsim::default_network(1, 0, 0)));
    SetLocation(QStringLiteral(NUVRA_BIN_DIR "/server"));
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    core.context().debug = true;
    QVERIFY(core.startUp());
    QVERIFY(core.LaunchOrvikServer());
    QVERIFY(core.LaunchOrvikServer());
    QCOMPARE(core.serverStarts(), 0);
    QVERIFY(core.binding().isBound());
    // The library was loaded once, with its waits of 1 s and 0.5 s.
    QCOMPARE(clock.waitedMs, 1500u);
    QCOMPARE(LogMessages(core.log().filePath()),
             QStringList({"OrvikServer running = True", "DLL loaded - now wait for 1s",
                          "OrvikServer running = True"}));
}

void LaunchTest::serverThatCannotStart() {
    SetLocation(scratch_->path() + QStringLiteral("/nowhere"));
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    core.context().debug = true;
    QVERIFY(core.startUp());
    int code = 0;
    QString message;
    QVERIFY(!core.StartPrinters(&code, &message));
    QCOMPARE(code, -99);
    QCOMPARE(message, QStringLiteral("Orvik Server failed to start"));
    QCOMPARE(LogMessages(core.log().filePath()), QStringList({"Exception in \"LaunchOrvikServer\""}));
    QVERIFY(!core.binding().isBound());
}

void LaunchTest::missingLibraryBindsOnALaterCheck() {
    ServerChain chain;
    QVERIFY(chain.start(*scratch_, nvsim::default_network(1, 0, 0)));
    const QString library = scratch_->path() + QStringLiteral("/lib/libnvapi32.so");
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"), library);
    QVERIFY(core.startUp());
    QVERIFY(core.LaunchOrvikServer());
    QVERIFY(!core.binding().isBound());
    QCOMPARE(core.network().GetOrvikVersion(), QStringLiteral("Error"));
    int code = 0;
    QString message;
    QVERIFY(!core.StartPrinters(&code, &message));
    QCOMPARE(message, QStringLiteral("Nuvra error - no connection"));

    QVERIFY(QDir().mkpath(scratch_->path() + QStringLiteral("/lib")));
    QVERIFY(QFile::copy(QStringLiteral(NVAPI32_SO), library));
    QVERIFY(core.LaunchOrvikServer());
    QVERIFY(core.binding().isBound());
    QVERIFY(core.network().GetOrvikVersion().startsWith(QLatin1String("Orvik System Server")));
    QVERIFY(core.StartPrinters(&code, &message));
    QCOMPARE(core.network().GetPrinterCount(), 1);
    core.binding().Disconnect();
}

void LaunchTest::remoteCheckEveryFifthCall() {
    scratch_->writeApiSettings(QStringLiteral("TCP_IP,Desk-PC,500,501"));
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    QStringList pinged;
    core.setEcho([&](const QString& host, int timeoutMs) {
        pinged << QStringLiteral("%1 %2").arg(host).arg(timeoutMs);
        return true;
    });
    QVERIFY(core.startUp());
    QVERIFY(core.remote());
    core.binding().bindEntries(FakeApi::entries());
    FakeApi::handler = [](const std::string& command, std::string* answer) {
        *answer = command == "GV " ? "Orvik System Server Ver 76.01j\nDec 12 2025 / NV" : "N";
        return 1;
    };

    QList<bool> checked;
    for (int call = 1; call <= 3; ++call) {
        const int before = pinged.size();
        QVERIFY(core.LaunchOrvikServer());
        checked << (pinged.size() > before);
    }
    core.context().lastServerState = true;
    for (int call = 4; call <= 12; ++call) {
        const int before = pinged.size();
        QVERIFY(core.LaunchOrvikServer());
        checked << (pinged.size() > before);
    }
    QCOMPARE(checked,
             QList<bool>({true, true, true, false, false, true, false, false, false, false, true, false}));
    QCOMPARE(pinged.first(), QStringLiteral("Desk-PC 1000"));
    QCOMPARE(FakeApi::commands, std::vector<std::string>(5, "GV "));
    QVERIFY(core.binding().CommEstablished);

    core.context().lastServerState = false;
    QVERIFY(core.LaunchOrvikServer());
    QCOMPARE(pinged.size(), 6);
}

void LaunchTest::remoteCheckCountsItsQuestions() {
    scratch_->writeApiSettings(QStringLiteral("TCP_IP,Desk-PC,500,501"));
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    core.context().debug = true;
    core.setEcho([](const QString&, int) { return true; });
    QVERIFY(core.startUp());
    core.binding().bindEntries(FakeApi::entries());
    FakeApi::handler = [](const std::string&, std::string* answer) {
        *answer = FakeApi::calls < 4 ? "Busy" : "Orvik System Server";
        return FakeApi::calls == 1 ? 0 : 1;
    };
    QVERIFY(core.LaunchOrvikServer());
    QCOMPARE(
        LogMessages(core.log().filePath()).filter(QRegularExpression("^(Getting|Remote|\\d+ attempts to)")),
        QStringList({"Getting remote GV:", "Remote GV = Busy", "Remote GV = Busy",
                     "Remote GV = Orvik System Server", "3 attempts to launch Orvik Server"}));

    // Three answers without "Orvik": not running.
    FakeApi::reset();
    FakeApi::handler = [](const std::string&, std::string* answer) {
        *answer = "N";
        return 1;
    };
    QVERIFY(!core.LaunchOrvikServer());
    QCOMPARE(FakeApi::calls, 3);
    // A first question slower than the limit ends the questions.
    FakeApi::reset();
    FakeApi::handler = [&](const std::string&, std::string*) {
        clock.advance(6000);
        return 0;
    };
    QVERIFY(!core.LaunchOrvikServer());
    QCOMPARE(FakeApi::calls, 1);
}

void LaunchTest::remoteServerNotAnswering() {
    scratch_->writeApiSettings(QStringLiteral("TCP_IP,Desk-PC,500,501"));
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    core.setEcho([](const QString&, int) { return false; });
    QVERIFY(core.startUp());
    core.binding().bindEntries(FakeApi::entries());
    int code = 0;
    QString message;
    QVERIFY(!core.StartPrinters(&code, &message));
    QCOMPARE(code, -99);
    QCOMPARE(message, QStringLiteral("Remote Orvik System Server is not running"));
    QCOMPARE(FakeApi::calls, 0);
}

void LaunchTest::remoteCheckOverTheRealChain() {
    if (!platform::icmp_echo("127.0.0.1", 1000)) QSKIP("no way to send an ICMP echo here");
    ServerChain chain;
    QVERIFY(chain.start(*scratch_, nvsim::default_network(2, 0, 0), QStringLiteral("127.0.0.1")));
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    QVERIFY(core.startUp());
    QVERIFY(core.remote());
    QVERIFY(core.binding().isBound());
    QCOMPARE(clock.waitedMs, 0u);
    int code = 0;
    QString message;
    QVERIFY(core.StartPrinters(&code, &message));
    QCOMPARE(code, 0);
    QCOMPARE(core.network().GetPrinterCount(), 2);
    QCOMPARE(core.serverStarts(), 0);
    core.binding().Disconnect();
}

QTEST_GUILESS_MAIN(LaunchTest)
#include "launch_test.moc"
