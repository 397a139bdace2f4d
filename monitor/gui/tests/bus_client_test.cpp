// NuvraMon5 seen by a client outside Qt: gdbus, run as a program against a private dbus-daemon,
// calls the factory and the object's members, listens to the signals and starts the monitor through
// bus activation. The monitor's window runs in this process on a manual clock over the real chain; a
// gdbus call is waited for while this thread serves the bus.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <future>

#include "common/nuvramon5_client.h"
#include "monitor/gui/automation.h"
#include "monitor/gui/main_form.h"
#include "monitor/gui/tests/support/private_bus.h"
#include "monitor/tests/support/test_support.h"

namespace {

const char CONFIG[] = "1,1,4\r\n"
                      "One\t0\t1\t0\t\t\r\n"
                      "Two\t1\t2\t1\t*\t\r\n"
                      "Three\t0\t3\t0\t\t\r\n"
                      "Four\t0\t4\t0\t\t\r\n";

const QString SERVICE = QStringLiteral("org.nuvra.NuvraMon");
const QString FACTORY = QStringLiteral("/org/nuvra/NuvraMon5");
const QString OBJECT_INTERFACE = QStringLiteral("org.nuvra.INuvraMon5");

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// One gdbus run, bounded; the event loop turns meanwhile, so this thread serves the calls.
Outcome Gdbus(const QStringList& arguments, const QProcessEnvironment& environment =
                                                QProcessEnvironment::systemEnvironment()) {
    QProcess gdbus;
    gdbus.setProcessEnvironment(environment);
    gdbus.start(QStringLiteral("gdbus"), arguments);
    if (!gdbus.waitForStarted(10000)) qFatal("gdbus did not start");
    if (!QTest::qWaitFor([&] { return gdbus.state() == QProcess::NotRunning; }, 60000)) {
        gdbus.kill();
        gdbus.waitForFinished(5000);
        qFatal("gdbus %s did not end", qPrintable(arguments.join(QLatin1Char(' '))));
    }
    return {gdbus.exitStatus() == QProcess::NormalExit ? gdbus.exitCode() : -1,
            QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed(),
            QString::fromUtf8(gdbus.readAllStandardError()).trimmed()};
}

QStringList CallArguments(const QString& address, const QString& path, const QString& method) {
    return {QStringLiteral("call"), QStringLiteral("--address"), address, QStringLiteral("--dest"), SERVICE,
            QStringLiteral("--object-path"), path, QStringLiteral("--method"), method, QStringLiteral("--timeout"),
            QStringLiteral("30")};
}

} // namespace

class BusClientTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void everyMemberAnswersAnOutsideClient();
    void signalsReachAnOutsideListener();
    void failuresAreErrorRepliesToAnOutsideClient();
    void objectOfAnOutsideClientEndsWhenItLeaves();
    void busActivationStartsTheMonitor();

  private:
    Outcome call(const QString& path, const QString& method, const QStringList& arguments = {}) {
        return Gdbus(CallArguments(bus_->address(), path, method) + arguments);
    }
    void connectForm();
    // Holds an object from a connection of this process, as a long-lived client would.
    QString holdObject();

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<ServerChain> chain_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
    std::unique_ptr<TMainForm> form_;
    std::unique_ptr<NuvraMon5Server> server_;
    std::unique_ptr<NuvraMon5Client> holder_;
};

void BusClientTest::initTestCase() {
    bus_ = std::make_unique<PrivateBus>();
    QVERIFY2(bus_->start(), "cannot start dbus-daemon");
}

void BusClientTest::init() {
    scratch_ = std::make_unique<Scratch>();
    clock_ = ManualClock();
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server"))
        .setValue("Location", scratch_->path() + QStringLiteral("/nowhere/"));
    chain_ = std::make_unique<ServerChain>();
    Scratch::writeFile(scratch_->data() + QStringLiteral("/NVConfig(localhost).cfg"), CONFIG);
    QVERIFY(chain_->start(*scratch_, nvsim::default_network(4, 2, 0)));
    core_ = std::make_unique<ZUtils>(&clock_, QStringLiteral("nuvramon"));
    QVERIFY(core_->startUp());
    TMainForm::Options options;
    options.realTimer = false;
    options.pinConnection = false;
    form_ = std::make_unique<TMainForm>(*core_, options);
    server_ = std::make_unique<NuvraMon5Server>(*form_, bus_->connect(QStringLiteral("monitor")));
    QVERIFY(server_->start());
}

void BusClientTest::cleanup() {
    holder_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("holder"));
    server_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("monitor"));
    form_.reset();
    core_.reset();
    chain_.reset();
    scratch_.reset();
}

void BusClientTest::connectForm() {
    form_->fireTimer(); // start-up: banner, connect
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Comms);
    form_->fireTimer();
}

QString BusClientTest::holdObject() {
    holder_ = std::make_unique<NuvraMon5Client>(bus_->connect(QStringLiteral("holder")));
    auto created = std::async(std::launch::async, [this] { return holder_->create(); });
    if (!QTest::qWaitFor([&] { return created.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         60000))
        qFatal("CreateObject did not end");
    return created.get() ? holder_->path() : QString();
}

void BusClientTest::everyMemberAnswersAnOutsideClient() {
    connectForm();
    const QString path = holdObject();
    QCOMPARE(path, QStringLiteral("/org/nuvra/NuvraMon5/1"));

    // In order: each row's effect is what a later row reads. `out` is the whole answer as gdbus
    // prints it, or a pattern where the simulated devices choose the text.
    struct Row {
        QString method;
        QStringList arguments;
        QString out;
        bool pattern = false;
    };
    const QList<Row> rows = {
        {QStringLiteral("GetPrinterCount"), {}, QStringLiteral("(4,)")},
        {QStringLiteral("GetPrintersArray"), {}, QStringLiteral("([2, 2, 2, 2],)")},
        {QStringLiteral("IsNetworkLoaded"), {}, QStringLiteral("(true,)")},
        {QStringLiteral("MakeConnection"), {}, QStringLiteral("(true,)")},
        {QStringLiteral("GetOrvikVersion"), {}, QStringLiteral("^\\('Orvik System Server Ver [^']+',\\)$"), true},
        {QStringLiteral("GetPrinterVersion"), {QStringLiteral("2")}, QStringLiteral("^\\('[^']+',\\)$"), true},
        {QStringLiteral("GetPrinterInfo"),
         {QStringLiteral("2"), QStringLiteral("false"), QStringLiteral("''"), QStringLiteral("0"),
          QStringLiteral("0")},
         QStringLiteral("^\\(true, 'Two', 2, -?\\d+\\)$"),
         true},
        {QStringLiteral("SetTicketPrice"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("'2.50'")},
         QStringLiteral("()")},
        {QStringLiteral("GetTicketPrice"), {QStringLiteral("1"), QStringLiteral("2")}, QStringLiteral("('2.50',)")},
        {QStringLiteral("SetTicketLine"),
         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("'Soup of the day'")},
         QStringLiteral("()")},
        {QStringLiteral("GetTicketLine"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1")},
         QStringLiteral("('Soup of the day',)")},
        {QStringLiteral("ClearTicketText"), {QStringLiteral("1"), QStringLiteral("2")}, QStringLiteral("()")},
        {QStringLiteral("GetTicketLine"), {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1")},
         QStringLiteral("^\\(' *',\\)$"), true},
        {QStringLiteral("GetXReport"), {QStringLiteral("1"), QStringLiteral("2")}, QStringLiteral("^\\('.+',\\)$"),
         true},
        {QStringLiteral("GetZReport"), {QStringLiteral("1"), QStringLiteral("<-1>")},
         QStringLiteral("^\\('.+',\\)$"), true},
        {QStringLiteral("SetDisplay"), {QStringLiteral("3"), QStringLiteral("'HELLO'"), QStringLiteral("false")},
         QStringLiteral("()")},
        {QStringLiteral("PrintTicket"),
         {QStringLiteral("2"), QStringLiteral("4"), QStringLiteral("1"), QStringLiteral("false")},
         QStringLiteral("()")},
        {QStringLiteral("SetDateTime"), {QStringLiteral("1"), QStringLiteral("46003.5")}, QStringLiteral("(true,)")},
        // A client that holds nothing: answered, and the object stays.
        {QStringLiteral("Release"), {}, QStringLiteral("()")},
    };

    QSet<QString> called;
    for (const Row& row : rows) {
        const Outcome outcome = call(path, OBJECT_INTERFACE + QLatin1Char('.') + row.method, row.arguments);
        QVERIFY2(outcome.exitCode == 0, qPrintable(row.method + QStringLiteral(": ") + outcome.err));
        if (row.pattern)
            QVERIFY2(QRegularExpression(row.out).match(outcome.out).hasMatch(),
                     qPrintable(row.method + QStringLiteral(" answered ") + outcome.out));
        else
            QVERIFY2(outcome.out == row.out, qPrintable(row.method + QStringLiteral(" answered ") + outcome.out));
        called << row.method;
    }
    QCOMPARE(server_->objectCount(), 1);

    // What the queued calls did on the line, once the window's tick has sent them.
    for (int tick = 0; tick < 20; ++tick) {
        form_->fireTimer();
        QTest::qWait(50);
    }

    // Every method the object introspects was called above.
    const Outcome introspection = Gdbus({QStringLiteral("introspect"), QStringLiteral("--address"), bus_->address(),
                                         QStringLiteral("--dest"), SERVICE, QStringLiteral("--object-path"), path});
    QCOMPARE(introspection.exitCode, 0);
    const qsizetype start = introspection.out.indexOf(QStringLiteral("interface ") + OBJECT_INTERFACE + QLatin1Char(' '));
    QVERIFY(start >= 0);
    const QString block = introspection.out.mid(start, introspection.out.indexOf(QStringLiteral("};"), start) - start);
    QSet<QString> members;
    static const QRegularExpression method(QStringLiteral("^\\s+(\\w+)\\("), QRegularExpression::MultilineOption);
    for (auto it = method.globalMatch(block); it.hasNext();)
        members << it.next().captured(1);
    QVERIFY2(members.contains(QStringLiteral("GetPrinterCount")), qPrintable(introspection.out));
    QCOMPARE(called, members);
}

void BusClientTest::signalsReachAnOutsideListener() {
    connectForm();
    const QString path = holdObject();
    QVERIFY(!path.isEmpty());

    struct Listener : QProcess {
        ~Listener() override {
            kill();
            waitForFinished(5000);
        }
    } monitor;
    monitor.start(QStringLiteral("gdbus"), {QStringLiteral("monitor"), QStringLiteral("--address"), bus_->address(),
                                            QStringLiteral("--dest"), SERVICE, QStringLiteral("--object-path"), path});
    QVERIFY(monitor.waitForStarted(10000));
    QString seen;
    // gdbus says so once its match rule is in place.
    QVERIFY(QTest::qWaitFor(
        [&] {
            seen += QString::fromUtf8(monitor.readAllStandardOutput());
            return seen.contains(QStringLiteral("Monitoring signals"));
        },
        30000));

    const auto tickUntil = [&](const QString& text) {
        for (int tick = 0; tick < 200; ++tick) {
            seen += QString::fromUtf8(monitor.readAllStandardOutput());
            if (seen.contains(text)) return true;
            form_->fireTimer();
            QTest::qWait(50);
        }
        return false;
    };
    QVERIFY(chain_->control("PRESS P3 5").rfind("OK", 0) == 0);
    // Printer 3, ticket 5, one ticket, its value 5.00 in ten-thousandths, counted, not a client's.
    QVERIFY2(tickUntil(path + QStringLiteral(": org.nuvra.INuvraMon5Events.OnTicketPrinted "
                                             "(3, 5, 1, int64 50000, true, false, ")),
             qPrintable(seen));
    QVERIFY(chain_->control("EMPTY P2").rfind("OK", 0) == 0);
    QVERIFY2(tickUntil(path + QStringLiteral(": org.nuvra.INuvraMon5Events.OnPrintStatus (")), qPrintable(seen));
    static const QRegularExpression status(QStringLiteral("OnPrintStatus \\((-?\\d+), 2, '[^']*'\\)"));
    QVERIFY2(status.match(seen).hasMatch(), qPrintable(seen));
    QCOMPARE(status.match(seen).captured(1).toInt(), int(STATUS_OUT_OF_TICKETS));
}

void BusClientTest::failuresAreErrorRepliesToAnOutsideClient() {
    connectForm();
    Outcome outcome = call(FACTORY, QStringLiteral("org.nuvra.NuvraMon5Factory.GetActiveObject"));
    QVERIFY(outcome.exitCode != 0);
    QVERIFY2(outcome.err.contains(QStringLiteral("org.nuvra.NuvraMon5.Error: No NuvraMon5 object is active")),
             qPrintable(outcome.err));

    const QString path = holdObject();
    outcome = call(path, OBJECT_INTERFACE + QStringLiteral(".SetDateTime"), {QStringLiteral("1"), QStringLiteral("1e9")});
    QVERIFY(outcome.exitCode != 0);
    QVERIFY2(outcome.err.contains(QStringLiteral("org.nuvra.NuvraMon5.Error: Invalid date")), qPrintable(outcome.err));
    outcome = call(path, OBJECT_INTERFACE + QStringLiteral(".GetZReport"), {QStringLiteral("1"), QStringLiteral("<'last'>")});
    QVERIFY(outcome.exitCode != 0);
    QVERIFY2(outcome.err.contains(QStringLiteral("org.nuvra.NuvraMon5.Error: ZIndex is not an integer")),
             qPrintable(outcome.err));
    // The object answers after its errors.
    outcome = call(path, OBJECT_INTERFACE + QStringLiteral(".GetPrinterCount"));
    QCOMPARE(outcome.out, QStringLiteral("(4,)"));
}

void BusClientTest::objectOfAnOutsideClientEndsWhenItLeaves() {
    connectForm();
    Outcome outcome = call(FACTORY, QStringLiteral("org.nuvra.NuvraMon5Factory.CreateObject"));
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out, QStringLiteral("(objectpath '/org/nuvra/NuvraMon5/1',)"));
    // gdbus has left the bus with its answer: the object goes with it.
    QTRY_COMPARE_WITH_TIMEOUT(server_->objectCount(), 0, 30000);
    QVERIFY(!form_->automationActive);
    outcome = call(QStringLiteral("/org/nuvra/NuvraMon5/1"), OBJECT_INTERFACE + QStringLiteral(".GetPrinterCount"));
    QVERIFY(outcome.exitCode != 0);
    QVERIFY2(outcome.err.contains(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject")), qPrintable(outcome.err));

    // An object a live client holds outlasts the one-shot client that attaches to it.
    const QString held = holdObject();
    outcome = call(FACTORY, QStringLiteral("org.nuvra.NuvraMon5Factory.GetActiveObject"));
    QCOMPARE(outcome.out, QStringLiteral("(objectpath '%1',)").arg(held));
    QTest::qWait(300);
    QCOMPARE(server_->objectCount(), 1);
}

void BusClientTest::busActivationStartsTheMonitor() {
    // A session bus whose services folder is where -REGSERVER writes the activation file.
    PrivateBus activating;
    const QString home = scratch_->path() + QStringLiteral("/home");
    const QString runtime = scratch_->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(home + QStringLiteral("/share")) && QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // Its own client library settings: it pins the connection line, which the chain's would lose.
    environment.insert(QStringLiteral("NUVRA_WINDIR"), home + QStringLiteral("/windows"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + activating.socket());

    QProcess registration;
    registration.setProcessEnvironment(environment);
    registration.start(QStringLiteral(NUVRAMON_BIN), {QStringLiteral("-REGSERVER")});
    QVERIFY(registration.waitForFinished(60000));
    QCOMPARE(registration.exitCode(), 0);
    const QString services = home + QStringLiteral("/share/dbus-1/services");
    QVERIFY(QFile::exists(services + QStringLiteral("/org.nuvra.NuvraMon.service")));

    const QString config = scratch_->path() + QStringLiteral("/bus.conf");
    Scratch::writeFile(config, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                              "Configuration 1.0//EN\"\n"
                                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                              "<busconfig>\n"
                                              "  <type>session</type>\n"
                                              "  <listen>unix:path=%1</listen>\n"
                                              "  <servicedir>%2</servicedir>\n"
                                              "  <policy context=\"default\">\n"
                                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                              "    <allow eavesdrop=\"true\"/>\n"
                                              "    <allow own=\"*\"/>\n"
                                              "  </policy>\n"
                                              "</busconfig>\n")
                                   .arg(activating.socket(), services)
                                   .toUtf8());
    QVERIFY2(activating.start(config, environment), "cannot start the activating dbus-daemon");

    // Nothing owns the name until a call needs it.
    const QStringList owner = {QStringLiteral("call"), QStringLiteral("--address"), activating.address(),
                               QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
                               QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"),
                               QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                               SERVICE};
    QVERIFY(Gdbus(owner).exitCode != 0);

    const Outcome created = Gdbus(CallArguments(activating.address(), FACTORY,
                                                QStringLiteral("org.nuvra.NuvraMon5Factory.CreateObject")));
    const Outcome pid = Gdbus(owner);
    const int monitorPid = QRegularExpression(QStringLiteral("^\\(uint32 (\\d+),\\)$")).match(pid.out).captured(1).toInt();
    const QByteArray commandLine = Scratch::readFile(QStringLiteral("/proc/%1/cmdline").arg(monitorPid));
    if (monitorPid > 0) {
        ::kill(monitorPid, SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(monitorPid, 0) != 0 || Scratch::readFile(QStringLiteral("/proc/%1/stat").arg(monitorPid)).contains(") Z "), 30000);
    }
    QVERIFY2(created.exitCode == 0, qPrintable(created.err));
    QCOMPARE(created.out, QStringLiteral("(objectpath '/org/nuvra/NuvraMon5/1',)"));
    QVERIFY2(monitorPid > 0, qPrintable(pid.out + pid.err));
    // The bus started the registered program with the automation switch.
    QVERIFY2(commandLine.startsWith(QByteArray(NUVRAMON_BIN) + '\0'), commandLine.constData());
    QVERIFY2(commandLine.split('\0').contains("-AUTOMATION"), commandLine.constData());

    QProcess unregistration;
    unregistration.setProcessEnvironment(environment);
    unregistration.start(QStringLiteral(NUVRAMON_BIN), {QStringLiteral("-UNREGSERVER")});
    QVERIFY(unregistration.waitForFinished(60000));
    QCOMPARE(unregistration.exitCode(), 0);
    QVERIFY(!QFile::exists(services + QStringLiteral("/org.nuvra.NuvraMon.service")));
}

QTEST_MAIN(BusClientTest)
#include "bus_client_test.moc"
