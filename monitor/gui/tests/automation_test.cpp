// The NuvraMon5 object on a private dbus-daemon: the monitor's factory on one connection, clients on
// connections of their own, the window over the real chain on a manual clock. A client's blocking
// call runs on a worker thread so that this thread can serve it.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <limits>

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

// Runs `call` on a worker thread while this thread serves the bus; bounded.
template <typename F> auto OnClientThread(F call) {
    auto result = std::async(std::launch::async, call);
    const bool done =
        QTest::qWaitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        60000);
    if (!done) qFatal("a bus call did not end");
    return result.get();
}

} // namespace

class Events : public QObject {
    Q_OBJECT

  public:
    QList<QList<QVariant>> tickets;

  public Q_SLOTS:
    void ticket(const QDBusMessage& message) { tickets.append(message.arguments()); }
};

class AutomationTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void createdObjectAnswersMembers();
    void failuresComeBackAsErrorReplies();
    void objectEndsWhenItsClientLeavesTheBus();
    void objectEndsWithItsLastHolder();
    void ticketPrintedReachesTheClient();

  private:
    void connectForm();
    QDBusConnection clientBus(const QString& name);

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<ServerChain> chain_;
    ManualClock clock_;
    std::unique_ptr<ZUtils> core_;
    std::unique_ptr<TMainForm> form_;
    std::unique_ptr<NuvraMon5Server> server_;
    QStringList connections_;
};

void AutomationTest::initTestCase() {
    bus_ = std::make_unique<PrivateBus>();
    QVERIFY2(bus_->start(), "cannot start dbus-daemon");
}

void AutomationTest::init() {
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

void AutomationTest::cleanup() {
    for (const QString& name : connections_)
        QDBusConnection::disconnectFromBus(name);
    connections_.clear();
    server_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("monitor"));
    form_.reset();
    core_.reset();
    chain_.reset();
    scratch_.reset();
}

QDBusConnection AutomationTest::clientBus(const QString& name) {
    connections_ << name;
    return bus_->connect(name);
}

void AutomationTest::connectForm() {
    form_->fireTimer(); // start-up: banner, connect
    QCOMPARE(form_->timerHandler(), TMainForm::Handler::Comms);
    form_->fireTimer();
}

void AutomationTest::createdObjectAnswersMembers() {
    connectForm();
    NuvraMon5Client client(clientBus(QStringLiteral("a")));
    QVERIFY2(OnClientThread([&] { return client.create(); }), qPrintable(client.lastError()));
    QCOMPARE(client.path(), QStringLiteral("/org/nuvra/NuvraMon5/1"));
    QCOMPARE(server_->objectCount(), 1);
    QVERIFY(form_->automationActive);

    QCOMPARE(OnClientThread([&] { return client.GetPrinterCount(); }), 4);
    QVERIFY(client.lastError().isEmpty());
    QCOMPARE(OnClientThread([&] { return client.GetPrintersArray(); }), QList<int>({2, 2, 2, 2}));
    QVERIFY(OnClientThread([&] { return client.IsNetworkLoaded(); }));

    NuvraMon5Client::PrinterInfo info;
    info.desc = QStringLiteral("unchanged?");
    OnClientThread([&] { client.GetPrinterInfo(2, &info); });
    QVERIFY2(client.lastError().isEmpty(), qPrintable(client.lastError()));
    QCOMPARE(info.desc, QStringLiteral("Two"));
    QCOMPARE(info.dspId, 2);
    OnClientThread([&] { client.GetPrinterInfo(-3, &info); }); // display 3 alone
    QVERIFY(info.desc.isEmpty());
    QCOMPARE(info.dspId, 3);
    info.desc = QStringLiteral("kept");
    OnClientThread([&] { client.GetPrinterInfo(std::numeric_limits<int>::min(), &info); });
    QVERIFY2(client.lastError().isEmpty(), qPrintable(client.lastError()));
    QCOMPARE(info.desc, QStringLiteral("kept"));
    QCOMPARE(info.dspId, 3);

    OnClientThread([&] { client.SetTicketLine(1, 3, 2, QStringLiteral("Soup of the day")); });
    QVERIFY2(client.lastError().isEmpty(), qPrintable(client.lastError()));
    QCOMPARE(OnClientThread([&] { return client.TicketLine(1, 3, 2); }), QStringLiteral("Soup of the day"));

    // A second object is a new one, and the newest.
    NuvraMon5Client other(clientBus(QStringLiteral("b")));
    QVERIFY(OnClientThread([&] { return other.create(); }));
    QCOMPARE(other.path(), QStringLiteral("/org/nuvra/NuvraMon5/2"));
    NuvraMon5Client third(clientBus(QStringLiteral("c")));
    QVERIFY(OnClientThread([&] { return third.attach(); }));
    QCOMPARE(third.path(), other.path());
}

void AutomationTest::failuresComeBackAsErrorReplies() {
    connectForm();
    NuvraMon5Client client(clientBus(QStringLiteral("a")));
    QVERIFY(!OnClientThread([&] { return client.attach(); }));
    QCOMPARE(client.lastError(), QStringLiteral("org.nuvra.NuvraMon5.Error: No NuvraMon5 object is active"));

    QVERIFY(OnClientThread([&] { return client.create(); }));
    // Beyond the last automation date (31 December 9999).
    QVERIFY(!OnClientThread([&] { return client.SetDateTime(1, 1e9); }));
    QCOMPARE(client.lastError(), QStringLiteral("org.nuvra.NuvraMon5.Error: Invalid date"));
    // The object lives on after an error.
    OnClientThread([&] { client.GetPrinterCount(); });
    QVERIFY2(client.lastError().isEmpty(), qPrintable(client.lastError()));

    // A ZIndex the object cannot read as a number.
    QDBusMessage request = QDBusMessage::createMethodCall(QLatin1String(NuvraMon5Client::SERVICE), client.path(),
                                                          QLatin1String(NuvraMon5Client::INTERFACE),
                                                          QStringLiteral("GetZReport"));
    request << 1 << QVariant::fromValue(QDBusVariant(QStringLiteral("last")));
    const QDBusMessage reply = OnClientThread([&] { return client.bus().call(request); });
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), QStringLiteral("org.nuvra.NuvraMon5.Error"));
    QCOMPARE(reply.errorMessage(), QStringLiteral("ZIndex is not an integer"));
}

void AutomationTest::objectEndsWhenItsClientLeavesTheBus() {
    connectForm();
    {
        NuvraMon5Client client(clientBus(QStringLiteral("a")));
        QVERIFY(OnClientThread([&] { return client.create(); }));
        QCOMPARE(server_->objectCount(), 1);
        QVERIFY(form_->OnTicketPrinted);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("a"));
    connections_.removeAll(QStringLiteral("a"));
    QTRY_COMPARE_WITH_TIMEOUT(server_->objectCount(), 0, 30000);
    QVERIFY(!form_->automationActive);
    QVERIFY(!form_->OnTicketPrinted);

    NuvraMon5Client later(clientBus(QStringLiteral("b")));
    QVERIFY(!OnClientThread([&] { return later.attach(); }));
    // The old path answers no more.
    QDBusMessage request = QDBusMessage::createMethodCall(QLatin1String(NuvraMon5Client::SERVICE),
                                                          QStringLiteral("/org/nuvra/NuvraMon5/1"),
                                                          QLatin1String(NuvraMon5Client::INTERFACE),
                                                          QStringLiteral("GetPrinterCount"));
    const QDBusMessage reply = OnClientThread([&] { return later.bus().call(request); });
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
}

void AutomationTest::objectEndsWithItsLastHolder() {
    connectForm();
    NuvraMon5Client maker(clientBus(QStringLiteral("a")));
    NuvraMon5Client user(clientBus(QStringLiteral("b")));
    NuvraMon5Client stranger(clientBus(QStringLiteral("c")));
    QVERIFY(OnClientThread([&] { return maker.create(); }));
    QVERIFY(OnClientThread([&] { return user.attach(); }));
    QCOMPARE(user.path(), maker.path());

    // A client that holds nothing cannot end the object.
    QDBusMessage release = QDBusMessage::createMethodCall(QLatin1String(NuvraMon5Client::SERVICE), maker.path(),
                                                          QLatin1String(NuvraMon5Client::INTERFACE),
                                                          QStringLiteral("Release"));
    QCOMPARE(OnClientThread([&] { return stranger.bus().call(release); }).type(), QDBusMessage::ReplyMessage);
    QTest::qWait(200);
    QCOMPARE(server_->objectCount(), 1);

    OnClientThread([&] {
        maker.Release();
        return 0;
    });
    QTest::qWait(200);
    QCOMPARE(server_->objectCount(), 1); // the user still holds it
    QVERIFY(OnClientThread([&] { return user.GetPrinterCount() >= 0 && user.lastError().isEmpty(); }));

    // A second Release of the maker's, which holds nothing now, does not end the user's object.
    OnClientThread([&] {
        maker.Release();
        return 0;
    });
    QTest::qWait(200);
    QCOMPARE(server_->objectCount(), 1);

    OnClientThread([&] {
        user.Release();
        return 0;
    });
    QTRY_COMPARE_WITH_TIMEOUT(server_->objectCount(), 0, 30000);
}

void AutomationTest::ticketPrintedReachesTheClient() {
    connectForm();
    QDBusConnection bus = clientBus(QStringLiteral("a"));
    NuvraMon5Client client(bus);
    QVERIFY(OnClientThread([&] { return client.create(); }));
    Events events;
    QVERIFY(bus.connect(QLatin1String(NuvraMon5Client::SERVICE), client.path(),
                        QLatin1String(NuvraMon5Client::EVENTS), QStringLiteral("OnTicketPrinted"), &events,
                        SLOT(ticket(QDBusMessage))));
    // The rule reaches the daemon before the ticket is printed.
    OnClientThread([&] { return client.GetPrinterCount(); });

    QVERIFY(chain_->control("PRESS P3 5").rfind("OK", 0) == 0);
    for (int tick = 0; tick < 100 && events.tickets.isEmpty(); ++tick) {
        form_->fireTimer();
        QTest::qWait(50);
    }
    QCOMPARE(events.tickets.size(), 1);
    const QList<QVariant> ticket = events.tickets.first();
    QCOMPARE(ticket.size(), 8);
    QCOMPARE(ticket[0].toInt(), 3); // Printer
    QCOMPARE(ticket[1].toInt(), 5); // TckNo
    QCOMPARE(ticket[2].toInt(), 1); // NumTcks
}

QTEST_MAIN(AutomationTest)
#include "automation_test.moc"
