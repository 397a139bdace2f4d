#include "monitor/tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "common/profile.h"
#include "platform/socket.h"

void ManualClock::dispatchEvents(quint32 maxMs) {
    ++dispatches;
    waitedMs += maxMs;
    QCoreApplication::processEvents();
    advance(maxMs);
}

Scratch::Scratch() {
    previousFolder_ = QDir::currentPath();
    QDir().mkpath(data());
    QDir().mkpath(windows());
    qputenv("NUVRA_HOME", data().toLocal8Bit());
    qputenv("NUVRA_WINDIR", windows().toLocal8Bit());
    qputenv("NUVRA_WINDOW_NAMESPACE", QStringLiteral("monitor-test-%1-%2")
                                          .arg(getpid())
                                          .arg(QFileInfo(dir_.path()).fileName())
                                          .toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path() + QStringLiteral("/registry"));
    QDir::setCurrent(path());
}

Scratch::~Scratch() {
    QDir::setCurrent(previousFolder_);
}

void Scratch::writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text);
}

QByteArray Scratch::readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Scratch::writeApiSettings(const QString& connection) const {
    writeFile(windows() + QStringLiteral("/nuvraapi.ini"),
              ("[SETUP]\r\nSAVE_LOG=0\r\nConnection=" + connection +
               "\r\n\r\n[PROTOCOL]\r\n"
               "CONNECT_TIME_OUT=2000\r\nANSWER_TIME_OUT=5000\r\n")
                  .toLatin1());
}

FakeApi::Handler FakeApi::handler;
int FakeApi::calls = 0;
std::vector<std::string> FakeApi::commands;
std::int32_t FakeApi::lastSize = 0;
std::uint64_t FakeApi::window = 0;
int FakeApi::disconnects = 0;

namespace {

std::int16_t FakeBegin() {
    return 1;
}
std::int16_t FakeEnd() {
    return 1;
}
std::int16_t FakeDisconnect() {
    ++FakeApi::disconnects;
    return 1;
}
std::int16_t FakeShowBox(std::int32_t) {
    return 1;
}
std::int16_t FakeSetHwnd(NuvraWindow window) {
    FakeApi::window = window;
    return 1;
}
void FakeTcpIpEvent(std::int32_t, std::int32_t) {}

std::int16_t FakeCommandAnswer(const char* command, std::int32_t length, char* answer, std::int32_t size) {
    ++FakeApi::calls;
    FakeApi::lastSize = size;
    std::string text(command, static_cast<std::size_t>(length > 0 ? length - 1 : 0));
    FakeApi::commands.push_back(text);
    std::string reply;
    int result = FakeApi::handler ? FakeApi::handler(text, &reply) : 0;
    if (result == 1) {
        std::size_t n = std::min(reply.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(answer, reply.data(), n);
        answer[n] = '\0';
    }
    return static_cast<std::int16_t>(result);
}

int FreeTcpPort() {
    platform::Socket s = platform::socket_stream();
    platform::socket_bind(s, platform::IPV4_LOOPBACK, 0);
    int port = platform::socket_local_port(s);
    platform::socket_close(s);
    return port;
}

} // namespace

ApiBinding::Entries FakeApi::entries() {
    ApiBinding::Entries e;
    e.NuvraBegin = FakeBegin;
    e.NuvraCommandAnswer = FakeCommandAnswer;
    e.NuvraDisconnect = FakeDisconnect;
    e.NuvraEnd = FakeEnd;
    e.NuvraErrorShowMsgBox = FakeShowBox;
    e.NuvraSetHwnd = FakeSetHwnd;
    e.NuvraTcpIpEvent = FakeTcpIpEvent;
    return e;
}

void FakeApi::reset() {
    handler = nullptr;
    calls = 0;
    lastSize = 0;
    commands.clear();
    window = 0;
    disconnects = 0;
}

QString ServerChain::serverProgram() {
    return QStringLiteral(NUVRA_BIN_DIR "/server/orvsrv32");
}

ServerChain::~ServerChain() {
    stop();
}

bool ServerChain::prepare(const Scratch& scratch, const nvsim::NetworkConfig& network, const QString& host) {
    sim_ = nvsim::PtyLine::open(network);
    if (!sim_) return false;
    int printers = 0;
    int displays = 0;
    for (const auto& device : network.devices) {
        printers += device.kind == nvsim::DeviceKind::printer ? 1 : 0;
        displays += device.kind == nvsim::DeviceKind::display ? 1 : 0;
    }
    port_ = FreeTcpPort();
    const std::string zsys =
        "[PORTS]\r\nCOM1 = " + sim_->slave_path() +
        "\r\n\r\n[IO]\r\nPORT = 1\r\n\r\n[PRINTER]\r\nMAX = " + std::to_string(printers) +
        "\r\n\r\n[DISPLAY]\r\nMAX = " + std::to_string(displays) +
        "\r\n\r\n[CARD_READER]\r\nMAX = 0\r\n\r\n[PROTOCOL]\r\nCONNECT_TIME_OUT = 500\r\n\r\n[HOST]\r\nMAX = "
        "1\r\nEVENTS = 1-7\r\nHOST1 = TCP_IP," +
        std::to_string(port_) + "," + std::to_string(port_ + 1) + ",5,0,127.255.255.255\r\n";
    Scratch::writeFile(scratch.data() + QStringLiteral("/ZSYS.INI"), QByteArray::fromStdString(zsys));
    scratch.writeApiSettings(QStringLiteral("TCP_IP,%1,%2,0").arg(host).arg(port_));
    return true;
}

bool ServerChain::start(const Scratch& scratch, const nvsim::NetworkConfig& network, const QString& host) {
    if (!prepare(scratch, network, host)) return false;
    if (!server_.start({serverProgram().toStdString(), "--data", scratch.data().toStdString()}, {},
                       (scratch.path() + QStringLiteral("/server.out")).toStdString()))
        return false;
    running_ = true;
    return waitForHost();
}

bool ServerChain::waitForHost() const {
    // The host is open once a connection is taken.
    for (int i = 0; i < 200; ++i) {
        platform::Socket s = platform::socket_stream();
        bool up = platform::socket_connect(s, platform::IPV4_LOOPBACK, port_) == 0;
        platform::socket_close(s);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void ServerChain::stopServer() {
    if (!running_) return;
    server_.send_signal(SIGTERM);
    server_.wait(20000);
    running_ = false;
}

bool ServerChain::restartServer(const Scratch& scratch) {
    if (running_ || !sim_) return false;
    if (!server_.start({serverProgram().toStdString(), "--data", scratch.data().toStdString()}, {},
                       (scratch.path() + QStringLiteral("/server.out")).toStdString()))
        return false;
    running_ = true;
    return waitForHost();
}

void ServerChain::stop() {
    if (running_) {
        server_.send_signal(SIGTERM);
        server_.wait(20000);
        running_ = false;
    }
    sim_.reset();
}

std::string ServerChain::control(const std::string& line) {
    return sim_->line().control(line);
}

void StopDetachedServer(const QString& dataFolder) {
    QFile lock(dataFolder + QStringLiteral("/orvsrv32.lock"));
    if (!lock.open(QIODevice::ReadOnly)) return;
    const pid_t pid = static_cast<pid_t>(lock.readAll().trimmed().toLong());
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
    // Gone, or a zombie that init has not reaped yet.
    auto alive = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = stat.readAll();
        return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
    };
    for (int i = 0; i < 400 && alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
