// The test client's own text rules and its window's size and page lock, without a monitor.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "monitor/gui/password_dialog.h"
#include "testclient/main_form2.h"

class ClientCoreTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void errorAnswers_data();
    void errorAnswers();
    void escapesAndAts();
    void remoteMachine_data();
    void remoteMachine();
    void tcpAddressesAreRefused();
    void lampColours();
    void automationDate();
    void unreachableObjectLeavesTheWaitingLine();
    void sizeToggleAndPageLock();
};

void ClientCoreTest::errorAnswers_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("error");
    QTest::newRow("monitor's Error") << "Error" << true;
    QTest::newRow("upper case") << "ERROR: no report" << true;
    QTest::newRow("lower case") << "error" << true;
    QTest::newRow("at the fourth character") << "N: Error" << true;
    QTest::newRow("at the fifth character") << "Z 12 Error" << false;
    QTest::newRow("inside a report") << "Z REPORT 0001\nno error" << false;
    QTest::newRow("report number") << "Y 1200 5" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("cut short") << "ERRO" << false;
}

void ClientCoreTest::errorAnswers() {
    QFETCH(QString, answer);
    QFETCH(bool, error);
    QCOMPARE(TClientCore::IsErrorAnswer(answer), error);
}

void ClientCoreTest::escapesAndAts() {
    const QString escaped = QStringLiteral("\x1b" "E Soup \x1b" "F");
    QCOMPARE(TClientCore::EscapeToAt(escaped), QStringLiteral("@E Soup @F"));
    QCOMPARE(TClientCore::AtToEscape(QStringLiteral("@E Soup @F")), escaped);
    QCOMPARE(TClientCore::AtToEscape(QStringLiteral("plain")), QStringLiteral("plain"));
}

void ClientCoreTest::remoteMachine_data() {
    QTest::addColumn<QByteArray>("file"); // null: no file
    QTest::addColumn<QString>("machine");
    QTest::newRow("no file") << QByteArray() << "";
    QTest::newRow("empty value") << QByteArray("[GENERAL]\r\nRemoteMachine=\r\n") << "";
    QTest::newRow("other section") << QByteArray("[OTHER]\r\nRemoteMachine=unix:path=/x\r\n") << "";
    QTest::newRow("bus address") << QByteArray("[GENERAL]\r\nRemoteMachine=unix:path=/tmp/nuvra-remote.sock\r\n")
                                 << "unix:path=/tmp/nuvra-remote.sock";
}

void ClientCoreTest::remoteMachine() {
    QFETCH(QByteArray, file);
    QFETCH(QString, machine);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!file.isNull()) {
        QFile ini(dir.path() + QStringLiteral("/Remote.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(file);
    }
    QCOMPARE(TClientCore::RemoteMachine(dir.path()), machine);
}

void ClientCoreTest::tcpAddressesAreRefused() {
    const QList<QPair<QString, bool>> cases = {
        {QStringLiteral("unix:path=/tmp/nuvra-remote.sock"), false},
        {QStringLiteral("unix:abstract=nuvra"), false},
        {QStringLiteral("tcp:host=10.0.0.5,port=4000"), true},
        {QStringLiteral("nonce-tcp:host=localhost,port=4000,noncefile=/tmp/n"), true},
        {QStringLiteral("unix:path=/tmp/a;tcp:host=h,port=1"), true}, // a fallback counts too
        {QStringLiteral("TCP:host=h,port=1"), true},
    };
    for (const auto& [address, tcp] : cases)
        QVERIFY2(TClientCore::IsTcpAddress(address) == tcp, qPrintable(address));
}

void ClientCoreTest::lampColours() {
    const QList<QPair<int, QColor>> cases = {
        {1, Qt::yellow},          {2, QColor(0, 255, 0)}, {4, QColor(240, 202, 166)}, {-4, QColor(240, 202, 166)},
        {-2, QColor(0, 255, 255)}, {-1, Qt::yellow},       {0, Qt::gray},              {3, Qt::gray},
    };
    for (const auto& [state, colour] : cases)
        QVERIFY2(TClientCore::LampColour(state) == colour, qPrintable(QString::number(state)));
}

void ClientCoreTest::automationDate() {
    QCOMPARE(TClientCore::AutomationDate(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
    QCOMPARE(TClientCore::AutomationDate(QDateTime(QDate(1900, 1, 1), QTime(18, 0))), 2.75);
    QCOMPARE(TClientCore::AutomationDate(QDateTime(QDate(2026, 12, 13), QTime(6, 0))), 46369.25);
}

// No bus at all: the client says it is waiting and every button ends in one red line.
void ClientCoreTest::unreachableObjectLeavesTheWaitingLine() {
    NuvraMon5Client client(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("nowhere")));
    TMainForm2 form(client);
    QVERIFY(!form.core().connectObject());
    form.core().activated();
    QCOMPARE(form.consoleLines().last().text, QStringLiteral("Attempting to connect to Nuvra Server..."));
    const int before = form.consoleLines().size();
    form.button(QStringLiteral("Number of printers"))->click();
    QCOMPARE(form.consoleLines().size(), before + 1);
    QCOMPARE(form.consoleLines().last().colour, CLIENT_RED);
    QVERIFY(form.isEnabled());
    form.button(QStringLiteral("ZReport"))->click();
    QCOMPARE(form.consoleLines().last().colour, CLIENT_RED);
    QVERIFY(form.isEnabled()); // the procedure gave the window back
}

void ClientCoreTest::sizeToggleAndPageLock() {
    NuvraMon5Client client(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("nowhere2")));
    TMainForm2 form(client);
    form.show();
    QVERIFY(!form.expanded());
    const int compactHeight = form.sizeHint().height();
    QCOMPARE(form.pages()->currentIndex(), int(TMainForm2::PAGE_REPORTS));

    QString typed;
    bool pressedOk = true;
    form.passwordDialog()->answer = [&](QString* text) {
        *text = typed;
        return pressedOk;
    };
    form.passwordDialog()->today = [] { return QDate(2026, 12, 13); };
    struct Case {
        const char* name;
        QString typed;
        bool ok;
        bool allPages;
    };
    const Case cases[] = {
        {"wrong word", QStringLiteral("abc"), true, false},
        {"master word in any case", QStringLiteral("vaj"), true, true},
        {"day code", QStringLiteral("430"), true, true},
        {"yesterday's code", QStringLiteral("429"), true, false},
        {"cancel with the master word", QStringLiteral("VAJ"), false, false},
    };
    for (const Case& c : cases) {
        typed = c.typed;
        pressedOk = c.ok;
        form.toggleSize();
        QVERIFY2(form.expanded(), c.name);
        QVERIFY2(form.sizeHint().height() > compactHeight, c.name);
        QVERIFY2(form.pageVisible(TMainForm2::PAGE_BASIC), c.name);
        for (int page = TMainForm2::PAGE_REPORTS; page < TMainForm2::PAGES; ++page)
            QVERIFY2(form.pageVisible(TMainForm2::Page(page)) == c.allPages, c.name);
        QVERIFY2(form.passwordDialog()->edit()->text().isEmpty(), c.name);
        form.toggleSize(); // expanded to compact at once, without a question
        QVERIFY2(!form.expanded(), c.name);
        QCOMPARE(form.sizeHint().height(), compactHeight);
    }
}

QTEST_MAIN(ClientCoreTest)
#include "client_core_test.moc"
