// NuvraMon5 through the D-Bus session bus, one client: GetPrinterCount calls per second beside a
// minimal QtDBus echo method (int in, int out) served by another process on the same bus, in
// alternating rounds; and the latency from a ticket printed in the simulator to OnTicketPrinted at
// the client, beside the monitor's 700 ms tick.
//
// The system is scripts/run.sh on this build's binaries: nuvra-sim, orvsrv32 (TCP/IP host on
// 127.0.0.1), nvcmd and NuvraMon headless on a private dbus-daemon; simulated customers are off.
// A ticket is pressed through the simulator's control socket at a random moment of the tick.
//
// usage: automation_bus [calls per round, default 5000] [rounds, default 5] [tickets, default 40]
// Run it pinned (taskset -c 0): the bus, the monitor and this client share one processor.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

const QString ECHO_SERVICE = QStringLiteral("org.nuvra.BenchEcho");

class EchoService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nuvra.BenchEcho")

  public Q_SLOTS:
    int Echo(int value) { return value; }
};

// The echo side: its own process, as the monitor is.
int ServeEcho(const QString& address) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("echo"));
    EchoService echo;
    if (!bus.registerObject(QStringLiteral("/echo"), &echo, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(ECHO_SERVICE)) {
        std::fprintf(stderr, "automation_bus: the echo service did not register\n");
        return 1;
    }
    return QCoreApplication::exec();
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

bool Control(const QString& socketPath, const QByteArray& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.constData());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::write(fd, line.constData(), line.size()) == line.size();
    char answer[256];
    ok = ok && ::read(fd, answer, sizeof answer) > 0 && std::string_view(answer, 2) == "OK";
    ::close(fd);
    return ok;
}

class Tickets : public QObject {
    Q_OBJECT

  public:
    std::vector<std::pair<int, int>> seen; // printer, ticket

  public Q_SLOTS:
    void printed(const QDBusMessage& m) {
        seen.emplace_back(m.arguments().value(0).toInt(), m.arguments().value(1).toInt());
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--echo") return ServeEcho(QString::fromLocal8Bit(argv[2]));
    const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int tickets = argc > 3 ? std::atoi(argv[3]) : 40;

    QTemporaryDir work;
    const QString bin = QStringLiteral(NUVRA_BIN_DIR);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("NUVRA_HOME"), work.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("NUVRA_WINDOW_NAMESPACE"),
                       QStringLiteral("automation-bench-%1").arg(QCoreApplication::applicationPid()));
    environment.insert(QStringLiteral("NUVRA_ORVSRV32"), bin + QStringLiteral("/server/orvsrv32"));
    environment.insert(QStringLiteral("NUVRA_SIM"), bin + QStringLiteral("/sim/nuvra-sim"));
    environment.insert(QStringLiteral("NUVRA_NVCMD"), bin + QStringLiteral("/tools/nvcmd"));
    environment.insert(QStringLiteral("NUVRA_NUVRAMON"), bin + QStringLiteral("/monitor/gui/NuvraMon"));

    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    const int port = 24000 + QCoreApplication::applicationPid() % 4000 * 2;
    run.start(QStringLiteral(NUVRA_SOURCE_DIR "/scripts/run.sh"),
              {QStringLiteral("--port"), QString::number(port), QStringLiteral("--customers"), QStringLiteral("0")});
    QString address, control, log;
    bool counted = false;
    QElapsedTimer waited;
    waited.start();
    while (!(counted && !address.isEmpty() && !control.isEmpty()) && waited.elapsed() < 60000) {
        if (!run.waitForReadyRead(1000) && run.state() == QProcess::NotRunning) break;
        log += QString::fromLocal8Bit(run.readAll());
        static const QRegularExpression bus(QStringLiteral("session bus (unix:\\S+)"));
        static const QRegularExpression sock(QStringLiteral("UNIX-CONNECT:(\\S+)"));
        if (auto m = bus.match(log); m.hasMatch()) address = m.captured(1);
        if (auto m = sock.match(log); m.hasMatch()) control = m.captured(1);
        counted = log.contains(QStringLiteral("Responding printers = 4"));
    }
    const auto stop = [&] {
        run.terminate();
        if (!run.waitForFinished(30000)) run.kill();
    };
    if (!counted || address.isEmpty() || control.isEmpty()) {
        std::fprintf(stderr, "automation_bus: the run did not come up:\n%s\n", qPrintable(log));
        stop();
        return 1;
    }

    QProcess echoServer;
    echoServer.setProcessChannelMode(QProcess::ForwardedChannels);
    echoServer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo"), address});
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("client"));
    for (int i = 0; i < 100 && !bus.interface()->isServiceRegistered(ECHO_SERVICE); ++i)
        QThread::msleep(100);

    QDBusMessage created = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.nuvra.NuvraMon"), QStringLiteral("/org/nuvra/NuvraMon5"),
        QStringLiteral("org.nuvra.NuvraMon5Factory"), QStringLiteral("CreateObject")));
    if (created.type() != QDBusMessage::ReplyMessage || !bus.interface()->isServiceRegistered(ECHO_SERVICE)) {
        std::fprintf(stderr, "automation_bus: no object or no echo: %s\n", qPrintable(created.errorMessage()));
        echoServer.kill();
        echoServer.waitForFinished();
        stop();
        return 1;
    }
    const QString path = created.arguments().value(0).value<QDBusObjectPath>().path();

    const QDBusMessage count = QDBusMessage::createMethodCall(QStringLiteral("org.nuvra.NuvraMon"), path,
                                                             QStringLiteral("org.nuvra.INuvraMon5"),
                                                             QStringLiteral("GetPrinterCount"));
    QDBusMessage echo = QDBusMessage::createMethodCall(ECHO_SERVICE, QStringLiteral("/echo"), ECHO_SERVICE,
                                                       QStringLiteral("Echo"));
    echo << 4;
    const auto rate = [&](const QDBusMessage& message, int expected) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < calls; ++i) {
            const QDBusMessage reply = bus.call(message);
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().value(0).toInt() != expected) {
                std::fprintf(stderr, "automation_bus: a call failed: %s\n", qPrintable(reply.errorMessage()));
                return 0.0;
            }
        }
        return calls * 1e9 / clock.nsecsElapsed();
    };
    std::printf("%d calls per round, %d rounds, one client, bus %s\n", calls, rounds, qPrintable(address));
    std::printf("%-6s %18s %18s %8s\n", "round", "GetPrinterCount/s", "echo/s", "ratio");
    std::vector<double> automation, echoes, ratios;
    for (int r = 1; r <= rounds; ++r) {
        const double a = rate(count, 4);
        const double e = rate(echo, 4);
        if (a == 0 || e == 0) break;
        automation.push_back(a);
        echoes.push_back(e);
        ratios.push_back(a / e);
        std::printf("%-6d %18.0f %18.0f %8.2f\n", r, a, e, a / e);
    }

    // Ticket to signal.
    Tickets signalled;
    bus.connect(QStringLiteral("org.nuvra.NuvraMon"), path, QStringLiteral("org.nuvra.INuvraMon5Events"),
                QStringLiteral("OnTicketPrinted"), &signalled, SLOT(printed(QDBusMessage)));
    bus.call(count); // the match rule is in place before the first ticket
    std::mt19937 random(7);
    std::uniform_int_distribution<int> printer(1, 4), ticket(1, 9), pause(0, 700);
    std::vector<double> latencies;
    int lost = 0;
    for (int t = 0; t < tickets; ++t) {
        QThread::msleep(pause(random));
        const std::pair<int, int> pressed(printer(random), ticket(random));
        signalled.seen.clear();
        const auto arrived = [&] {
            return std::find(signalled.seen.begin(), signalled.seen.end(), pressed) != signalled.seen.end();
        };
        QElapsedTimer clock;
        clock.start();
        if (!Control(control, QStringLiteral("PRESS %1 %2\n").arg(pressed.first).arg(pressed.second).toLatin1())) {
            std::fprintf(stderr, "automation_bus: the simulator refused a PRESS\n");
            break;
        }
        while (!arrived() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        if (!arrived()) {
            ++lost;
            continue;
        }
        latencies.push_back(clock.nsecsElapsed() / 1e6);
        QThread::msleep(800); // apart from the next one by more than a tick
        QCoreApplication::processEvents();
    }

    if (!automation.empty())
        std::printf("median GetPrinterCount %.0f/s, echo %.0f/s, ratio %.2f (target >= 0.70)\n", Median(automation),
                    Median(echoes), Median(ratios));
    if (!latencies.empty())
        std::printf("ticket to OnTicketPrinted, %zu tickets (%d not signalled within 10 s): p50 %.0f ms, p99 %.0f ms, "
                    "max %.0f ms; tick 700 ms\n",
                    latencies.size(), lost, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                    *std::max_element(latencies.begin(), latencies.end()));

    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    echoServer.terminate();
    if (!echoServer.waitForFinished(5000)) echoServer.kill();
    stop();
    return automation.empty() || latencies.empty() ? 1 : 0;
}

#include "automation_bus.moc"
