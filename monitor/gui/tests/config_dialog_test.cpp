// What "OK" in the configuration dialog writes: the server's port, the library's host, and the
// printer table only when the Local/Remote choice is the one the dialog opened with.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <stdexcept>

#include "monitor/gui/config_dialog.h"
#include "monitor/settings.h"
#include "monitor/tests/support/test_support.h"
#include "monitor/zutils.h"

namespace {

const char CONFIG[] = "1,1,4\r\n"
                      "One\t0\t1\t0\t\t\r\n"
                      "Two\t1\t2\t1\t*\t\r\n"
                      "Three\t0\t3\t0\t\t\r\n"
                      "Four\t0\t4\t0\t\t\r\n";

} // namespace

class ConfigDialogTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();

    void save_data();
    void save();
    void unwritableTableThrows();

  private:
    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<ServerChain> chain_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
    QString configFile_;
};

void ConfigDialogTest::init() {
    scratch_ = std::make_unique<Scratch>();
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"))
        .setValue("Location", scratch_->path() + QStringLiteral("/nowhere/"));
    chain_ = std::make_unique<ServerChain>();
    QVERIFY(chain_->prepare(*scratch_, nvsim::default_network(4, 2, 0)));
    configFile_ = MonitorSettings::printerConfigPath(QStringLiteral("localhost"));
    Scratch::writeFile(configFile_, CONFIG);
    core_ = std::make_unique<ZUtils>(&clock_, QStringLiteral("nuvramon"));
    QVERIFY(core_->startUp());
    QVERIFY(!core_->remote());
}

void ConfigDialogTest::cleanup() {
    core_.reset();
    chain_.reset();
    scratch_.reset();
}

void ConfigDialogTest::save_data() {
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("host");     // the library's host afterwards
    QTest::addColumn<bool>("tableWritten");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("local stays local") << false << "" << 4 << "localhost" << true << QStringList();
    QTest::newRow("printer count changed")
        << false << "" << 6 << "localhost" << true
        << QStringList{QStringLiteral("Close all Nuvra Clients/Server for changes to take effect")};
    QTest::newRow("local to remote")
        << true << "127.0.0.9" << 4 << "127.0.0.9" << false
        << QStringList{QStringLiteral("Nuvra Server must be restarted for changes to take effect.")};
    QTest::newRow("remote without an address keeps the host")
        << true << "  " << 4 << "localhost" << false
        << QStringList{QStringLiteral("Nuvra Server must be restarted for changes to take effect.")};
}

void ConfigDialogTest::save() {
    QFETCH(bool, remote);
    QFETCH(QString, address);
    QFETCH(int, count);
    QFETCH(QString, host);
    QFETCH(bool, tableWritten);
    QFETCH(QStringList, messages);

    TFrmConfig dialog(*core_);
    QStringList shown;
    dialog.message = [&](const QString& text) { shown << text; };
    QCOMPARE(dialog.grid()->item(1, 1)->text(), QStringLiteral("Two"));
    dialog.grid()->item(1, 1)->setText(QStringLiteral("  Bar  "));
    dialog.grid()->item(2, 3)->setText(QStringLiteral("x"));
    dialog.manualBox()->setChecked(false);
    dialog.maxPrinters()->setValue(count);
    dialog.comPort()->setValue(7);
    (remote ? dialog.remoteButton() : dialog.localButton())->setChecked(true);
    dialog.address()->setText(address);
    const QByteArray before = Scratch::readFile(configFile_);

    dialog.Save();

    QCOMPARE(shown, messages);
    QCOMPARE(MonitorSettings::ReadServerPort(), 7);
    QCOMPARE(MonitorSettings::ReadHost(), host);
    if (tableWritten) {
        PrinterTable table;
        QVERIFY(MonitorSettings::readPrinterConfig(configFile_, 12, &table));
        QCOMPARE(table.rows[2].description, QStringLiteral("Bar"));
        QCOMPARE(table.rows[3].display, 0); // not a number
        QCOMPARE(table.rows[1].description, QStringLiteral("One"));
        QVERIFY(!table.autoDisplayManual);
        QCOMPARE(table.count, count);
        // Reloaded into the running monitor.
        QCOMPARE(core_->network().table.rows[2].description, QStringLiteral("Bar"));
        if (count != 4) QCOMPARE(core_->settings().maxPrinters(), count);
    } else {
        QCOMPARE(Scratch::readFile(configFile_), before);
        QCOMPARE(core_->network().table.rows[2].description, QStringLiteral("Two"));
    }
}

void ConfigDialogTest::unwritableTableThrows() {
    TFrmConfig dialog(*core_);
    dialog.message = [](const QString&) {};
    QFile::remove(configFile_);
    QVERIFY(QDir().mkdir(configFile_)); // a folder where the file goes
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, dialog.Save());
}

QTEST_MAIN(ConfigDialogTest)
#include "config_dialog_test.moc"
