// Installation settings: the printer configuration file, the connection line, the registry values
// with their write-backs, the server's port setting and the start-up.
#include <QDir>
#include <QSettings>
#include <QTest>

#include "monitor/settings.h"
#include "monitor/tests/support/test_support.h"
#include "monitor/zutils.h"

namespace {

QString Describe(const PrinterTable& table, int rows) {
    QString text = QStringLiteral("%1,%2,%3")
                       .arg(table.autoDisplayManual ? 1 : 0)
                       .arg(table.autoDisplaySoftware ? 1 : 0)
                       .arg(table.count);
    for (int p = 1; p <= rows; ++p) {
        const PrinterRow& r = table.rows[p];
        text += QStringLiteral(";%1|%2|%3|%4|%5")
                    .arg(r.description)
                    .arg(r.model)
                    .arg(r.display)
                    .arg(r.displayModel)
                    .arg(r.notCounted);
    }
    return text;
}

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() { scratch_ = std::make_unique<Scratch>(); }
    void cleanup() { scratch_.reset(); }

    void configRead_data();
    void configRead();
    void configWriteThenRead();
    void connectionRewrite_data();
    void connectionRewrite();
    void writeHostToTheFile();
    void writeHostWritesNothingWithoutAConnection();
    void tcpConnectionLine();
    void hostAndMode_data();
    void hostAndMode();
    void registryDefaultsAndWriteBacks();
    void registryValuesOfTheWrongType();
    void serverProgram_data();
    void serverProgram();
    void serverPort();
    void configPathStaysInTheProgramFolder();
    void oldConfigNameMigrates();
    void startUpFailsWithoutAProgramFolder();
    void startUpReadsEverything();

  private:
    QString cfg(const QString& host = QStringLiteral("LOCALHOST")) const {
        return scratch_->data() + QStringLiteral("/NVConfig(%1).cfg").arg(host);
    }
    std::unique_ptr<Scratch> scratch_;
};

void SettingsTest::configRead_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("table");

    QTest::newRow("switches_0_1_and_four_printers")
        << QByteArray("0,1,4\r\n") << "0,1,4;Unknown #1|0|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("switch_on_only_for_exactly_1")
        << QByteArray("2, 1,3\r\n") << "0,0,3;Unknown #1|0|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("missing_items") << QByteArray("1\r\n") << "1,0,7;Unknown #1|0|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("count_not_a_number")
        << QByteArray("1,1,x\r\n") << "1,1,7;Unknown #1|0|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("count_above_twelve")
        << QByteArray("1,1,40\r\n") << "1,1,12;Unknown #1|0|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("full_line") << QByteArray("1,1,2\r\nDesk A\t1\t3\t1\t*\t\r\n")
                               << "1,1,2;Desk A|1|3|1|*;Unknown #2|0|2|0|";
    QTest::newRow("missing_fields") << QByteArray("1,1,2\r\nDesk A\r\n")
                                    << "1,1,2;Desk A|0|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("not_an_integer_ends_the_line")
        << QByteArray("1,1,2\r\nDesk\t1\tx\t1\t3\t\r\n") << "1,1,2;Desk|1|1|0|;Unknown #2|0|2|0|";
    QTest::newRow("empty_number_ends_the_line")
        << QByteArray("1,1,2\r\nDesk\t1\t4\t\t3\t\r\n") << "1,1,2;Desk|1|4|0|;Unknown #2|0|2|0|";
    QTest::newRow("empty_description")
        << QByteArray("1,1,2\r\n\t0\t2\t0\t1,3\t\r\n") << "1,1,2;|0|2|0|1,3;Unknown #2|0|2|0|";
    QTest::newRow("line_feeds_alone")
        << QByteArray("1,1,2\nA\t1\t5\t0\t\t\nB\t0\t6\t1\t\t\n") << "1,1,2;A|1|5|0|;B|0|6|1|";
    QTest::newRow("empty_line_is_a_line")
        << QByteArray("1,1,2\r\n\r\nB\t1\t2\t1\t\t\r\n") << "1,1,2;|0|1|0|;B|1|2|1|";
}

void SettingsTest::configRead() {
    QFETCH(QByteArray, file);
    QFETCH(QString, table);
    Scratch::writeFile(cfg(), file);
    PrinterTable read;
    QVERIFY(MonitorSettings::readPrinterConfig(cfg(), 7, &read));
    QCOMPARE(Describe(read, 2), table);
}

void SettingsTest::configWriteThenRead() {
    PrinterTable table = PrinterTable::defaults(4);
    table.autoDisplayManual = false;
    table.rows[1] = PrinterRow{QStringLiteral("  Front desk  "), 1, 3, 1, QStringLiteral(" 1,3 ")};
    table.rows[12].description.clear();
    QVERIFY(MonitorSettings::writePrinterConfig(cfg(), table));
    QByteArray expected = "0,1,4\r\nFront desk\t1\t3\t1\t1,3\t\r\n";
    for (int p = 2; p <= 11; ++p)
        expected += QStringLiteral("Unknown #%1\t0\t%1\t0\t\t\r\n").arg(p).toLatin1();
    expected += "\t0\t12\t0\t\t\r\n";
    QCOMPARE(Scratch::readFile(cfg()), expected);

    PrinterTable read;
    QVERIFY(MonitorSettings::readPrinterConfig(cfg(), 12, &read));
    QCOMPARE(Describe(read, 12), Describe(
                                     [&] {
                                         PrinterTable t = table;
                                         t.rows[1].description = QStringLiteral("Front desk");
                                         t.rows[1].notCounted = QStringLiteral("1,3");
                                         return t;
                                     }(),
                                     12));
}

void SettingsTest::connectionRewrite_data() {
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("rewritten");
    QTest::newRow("tcp_ip") << "TCP_IP,10.0.0.2,500,501"
                            << " TCP_IP,10.0.0.9,500,501";
    QTest::newRow("text_after_semicolon_kept") << "TCP_IP,old,500,501; Events not suported from Nuvra"
                                               << " TCP_IP,10.0.0.9,500,501; Events not suported from Nuvra";
    QTest::newRow("no_host_item") << "TCP_IP"
                                  << " TCP_IP,10.0.0.9";
    QTest::newRow("stops_at_the_first_empty_item") << "TCP_IP,old,,501"
                                                   << " TCP_IP,10.0.0.9";
    QTest::newRow("ten_items_at_most") << "a,b,c,d,e,f,g,h,i,j,k,l"
                                       << " a,10.0.0.9,c,d,e,f,g,h,i,j";
    QTest::newRow("blank_added_again") << " TCP_IP,old"
                                       << "  TCP_IP,10.0.0.9";
}

void SettingsTest::connectionRewrite() {
    QFETCH(QString, connection);
    QFETCH(QString, rewritten);
    QCOMPARE(MonitorSettings::replaceHost(connection, QStringLiteral("10.0.0.9")), rewritten);
}

void SettingsTest::writeHostToTheFile() {
    Scratch::writeFile(scratch_->windows() + QStringLiteral("/NUVRAAPI.INI"),
                       "[SETUP]\r\nSAVE_LOG=0\r\nCONNECTION=TCP_IP,old,500,501\r\n");
    MonitorSettings::WriteHost(QStringLiteral("10.1.1.1"));
    QCOMPARE(Scratch::readFile(scratch_->windows() + QStringLiteral("/NUVRAAPI.INI")),
             QByteArray("[SETUP]\r\nSAVE_LOG=0\r\nCONNECTION= TCP_IP,10.1.1.1,500,501\r\n"));
    QCOMPARE(MonitorSettings::ReadHost(), QStringLiteral("10.1.1.1"));
}

void SettingsTest::writeHostWritesNothingWithoutAConnection() {
    MonitorSettings::WriteHost(QStringLiteral("10.1.1.1"));
    QVERIFY(QDir(scratch_->windows()).isEmpty());
    const QByteArray empty = "[SETUP]\r\nConnection=\r\n";
    Scratch::writeFile(scratch_->windows() + QStringLiteral("/nuvraapi.ini"), empty);
    MonitorSettings::WriteHost(QStringLiteral("10.1.1.1"));
    QCOMPARE(Scratch::readFile(scratch_->windows() + QStringLiteral("/nuvraapi.ini")), empty);
}

void SettingsTest::tcpConnectionLine() {
    MonitorSettings::WriteTcpConnection();
    QVERIFY(QDir(scratch_->windows()).isEmpty());
    scratch_->writeApiSettings(QStringLiteral("NET, Desk-PC ,ZDLL"));
    MonitorSettings::WriteTcpConnection();
    QVERIFY(Scratch::readFile(scratch_->windows() + QStringLiteral("/nuvraapi.ini"))
                .contains("\r\nConnection=TCP_IP,Desk-PC,500,501; Events not suported from Nuvra\r\n"));
    scratch_->writeApiSettings(QStringLiteral("NET"));
    MonitorSettings::WriteTcpConnection();
    QVERIFY(Scratch::readFile(scratch_->windows() + QStringLiteral("/nuvraapi.ini"))
                .contains("\r\nConnection=NET\r\n"));
}

void SettingsTest::hostAndMode_data() {
    QTest::addColumn<QString>("connection"); // "-": no file
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("remote");
    QTest::newRow("no_file_is_local") << "-"
                                      << "" << false;
    QTest::newRow("localhost_any_case") << "TCP_IP, LocalHost ,500,501"
                                        << "LocalHost" << false;
    QTest::newRow("address_is_remote") << "TCP_IP,127.0.0.1,500,501"
                                       << "127.0.0.1" << true;
    QTest::newRow("name_is_remote") << "TCP_IP,desk-pc"
                                    << "desk-pc" << true;
}

void SettingsTest::hostAndMode() {
    QFETCH(QString, connection);
    QFETCH(QString, host);
    QFETCH(bool, remote);
    if (connection != QLatin1String("-")) scratch_->writeApiSettings(connection);
    QCOMPARE(MonitorSettings::ReadHost(), host);
    QCOMPARE(MonitorSettings::isRemote(host), remote);
}

void SettingsTest::registryDefaultsAndWriteBacks() {
    MonitorSettings settings;
    QVERIFY(settings.registryOpen());
    QCOMPARE(settings.tcpipLink(), false);
    QCOMPARE(settings.timeoutMs(), 5000);
    QCOMPARE(settings.mailTo(), QStringLiteral("sales@brantel.example"));
    QCOMPARE(settings.maxConnects(), 1);
    QCOMPARE(settings.maxPrinters(), 12);
    QCOMPARE(settings.mk4Version(), QStringLiteral("0"));
    QCOMPARE(settings.debug(), false);
    QCOMPARE(settings.location(), QString());

    QSettings registry(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"));
    QStringList written = registry.allKeys();
    written.sort();
    QCOMPARE(written, QStringList({"MailTo", "TCPIPLink", "Timeout"}));
    QCOMPARE(registry.value("Timeout").toInt(), 5000);

    settings.writeTcpipLink(true);
    settings.writeVersion();
    settings.writeMaxPrinters(4);
    QSettings again(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"));
    QCOMPARE(again.value("TCPIPLink").toBool(), true);
    QCOMPARE(again.value("Version").toString(), QStringLiteral("2.05"));
    QCOMPARE(MonitorSettings().maxPrinters(), 4);
}

void SettingsTest::registryValuesOfTheWrongType() {
    {
        QSettings registry(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"));
        registry.setValue("Timeout", "soon");
        registry.setValue("TCPIPLink", "maybe");
        registry.setValue("Debug", "1");
        registry.setValue("MaxConnects", "3");
        registry.setValue("Mk4-Version", "9x");
    }
    MonitorSettings settings;
    QCOMPARE(settings.timeoutMs(), 5000);
    QCOMPARE(settings.tcpipLink(), false);
    QCOMPARE(settings.debug(), true);
    QCOMPARE(settings.maxConnects(), 3);
    QCOMPARE(settings.mk4Version(), QStringLiteral("9x"));
    QSettings registry(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"));
    QCOMPARE(registry.value("Timeout").toString(), QStringLiteral("5000"));
    QCOMPARE(registry.value("TCPIPLink").toString(), QStringLiteral("false"));
    registry.setValue("Debug", "2");
    registry.sync();
    QCOMPARE(MonitorSettings().debug(), false);
}

void SettingsTest::serverProgram_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("program");
    QTest::newRow("empty_is_found_on_the_path") << ""
                                                << "orvsrv32";
    QTest::newRow("folder") << "/opt/nuvra/bin"
                            << "/opt/nuvra/bin/orvsrv32";
    QTest::newRow("folder_with_separator") << "/opt/nuvra/bin/"
                                           << "/opt/nuvra/bin/orvsrv32";
    QTest::newRow("windows_folder") << "C:\\Nuvra\\Server"
                                    << "/Nuvra/Server/orvsrv32";
}

void SettingsTest::serverProgram() {
    QFETCH(QString, location);
    QFETCH(QString, program);
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server")).setValue("Location", location);
    QCOMPARE(MonitorSettings().serverProgram(), program);
}

void SettingsTest::serverPort() {
    QCOMPARE(MonitorSettings::ReadServerPort(), 0);
    Scratch::writeFile(scratch_->data() + QStringLiteral("/ZSYS.INI"),
                       "[IO]\r\nPORT = 3\r\n\r\n[PRINTER]\r\nMAX = 4\r\n");
    QCOMPARE(MonitorSettings::ReadServerPort(), 3);
    MonitorSettings::WriteServerPort(5);
    QCOMPARE(QDir(scratch_->data()).entryList(QDir::Files), QStringList({"ZSYS.INI"}));
    QCOMPARE(Scratch::readFile(scratch_->data() + QStringLiteral("/ZSYS.INI")),
             QByteArray("[IO]\r\nPORT =5\r\n\r\n[PRINTER]\r\nMAX = 4\r\n"));
    QCOMPARE(MonitorSettings::ReadServerPort(), 5);
    Scratch::writeFile(scratch_->data() + QStringLiteral("/ZSYS.INI"), "[io]\r\nPort=two\r\n");
    QCOMPARE(MonitorSettings::ReadServerPort(), 0);
}

void SettingsTest::configPathStaysInTheProgramFolder() {
    const QString data = QDir(scratch_->data()).canonicalPath();
    QCOMPARE(MonitorSettings::printerConfigPath(QStringLiteral("LOCALHOST")),
             data + QStringLiteral("/NVConfig(LOCALHOST).cfg"));
    QCOMPARE(MonitorSettings::printerConfigPath(QStringLiteral("../../etc/x")),
             data + QStringLiteral("/NVConfig(.._.._etc_x).cfg"));
    QCOMPARE(MonitorSettings::printerConfigPath(QStringLiteral("..\\..\\x")),
             data + QStringLiteral("/NVConfig(.._.._x).cfg"));
    Scratch::writeFile(data + QStringLiteral("/nvconfig(localhost).CFG"), "1,1,1\r\n");
    QCOMPARE(MonitorSettings::printerConfigPath(QStringLiteral("LOCALHOST")),
             data + QStringLiteral("/nvconfig(localhost).CFG"));
}

void SettingsTest::oldConfigNameMigrates() {
    const QString old = scratch_->data() + QStringLiteral("/orvsrv32.exeNVConfig.cfg");
    Scratch::writeFile(old, "0,0,3\r\n");
    MonitorSettings::migrateOldConfig(cfg());
    QVERIFY(!QFile::exists(old));
    QCOMPARE(Scratch::readFile(cfg()), QByteArray("0,0,3\r\n"));

    Scratch::writeFile(old, "1,1,9\r\n");
    MonitorSettings::migrateOldConfig(cfg());
    QCOMPARE(Scratch::readFile(cfg()), QByteArray("0,0,3\r\n"));
    QVERIFY(QFile::exists(old));
}

void SettingsTest::startUpFailsWithoutAProgramFolder() {
    Scratch::writeFile(scratch_->path() + QStringLiteral("/file"), "not a folder");
    qputenv("NUVRA_HOME", (scratch_->path() + QStringLiteral("/file/data")).toLocal8Bit());
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    QVERIFY(!core.startUp());
    QCOMPARE(
        core.fatalMessage(),
        QStringLiteral(
            "Fatal Error:Initialisation failed in ZUtils\rUnable to create %1/file/data/Reports directory")
            .arg(scratch_->path()));
}

void SettingsTest::startUpReadsEverything() {
    {
        QSettings registry(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"));
        registry.setValue("MaxPrinters", 5);
        registry.setValue("Timeout", 1234);
        registry.setValue("MaxConnects", 2);
        registry.setValue("Mk4-Version", "9");
        registry.setValue("TCPIPLink", true);
    }
    scratch_->writeApiSettings(QStringLiteral("TCP_IP,Desk-PC,500,501"));
    Scratch::writeFile(scratch_->data() + QStringLiteral("/orvsrv32.exeNVConfig.cfg"),
                       "1,0,3\r\nFront\t1\t2\t1\t*\t\r\n");
    ManualClock clock;
    ZUtils core(&clock, QStringLiteral("nuvramon"));
    core.setEcho([](const QString&, int) { return false; });
    QVERIFY(core.startUp());
    QVERIFY(QDir(scratch_->data() + QStringLiteral("/Reports")).exists());
    QVERIFY(core.remote());
    QCOMPARE(core.host(), QStringLiteral("Desk-PC"));
    QVERIFY(core.binding().isBound()); // loaded at once in remote mode
    QCOMPARE(clock.waitedMs, 0u);
    QCOMPARE(core.context().timeoutMs, 1234u);
    QCOMPARE(core.context().maxConnects, 2);
    QCOMPARE(core.context().mk4Digit, QChar('9'));
    QCOMPARE(core.printerConfigPath(),
             QDir(scratch_->data()).canonicalPath() + QStringLiteral("/NVConfig(Desk-PC).cfg"));
    QCOMPARE(Describe(core.network().table, 1), QStringLiteral("1,0,3;Front|1|2|1|*"));

    QFile::remove(core.printerConfigPath());
    core.ReloadPrinterTable();
    QCOMPARE(Describe(core.network().table, 1), QStringLiteral("1,1,5;Unknown #1|0|1|0|"));

    // The first connect after start writes "TCPIPLink" again, whatever it held.
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server")).setValue("TCPIPLink", false);
    core.RecordConnected();
    QSettings registry(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"));
    QCOMPARE(registry.value("TCPIPLink").toBool(), true);
    QCOMPARE(registry.value("Version").toString(), QStringLiteral("2.05"));
    registry.setValue("TCPIPLink", false);
    registry.sync();
    core.RecordConnected();
    QCOMPARE(QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server")).value("TCPIPLink").toBool(),
             false);
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
