#include "monitor/gui/automation.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>
#include <exception>
#include <limits>

#include "monitor/gui/main_form.h"
#include "nuvramon5_adaptor.h"
#include "nuvramon5factory_adaptor.h"

namespace {

const char OBJECT_INTERFACE[] = "org.nuvra.INuvraMon5";

} // namespace

TNuvraMon5::TNuvraMon5(NuvraMon5Server& server, int number) : server_(server), number_(number) {
    new INuvraMon5Adaptor(this);
    new INuvraMon5EventsAdaptor(this);
}

TNuvraMon5::~TNuvraMon5() = default;

QString TNuvraMon5::path() const {
    return QStringLiteral("%1/%2").arg(QLatin1String(NuvraMon5Server::FACTORY_PATH)).arg(number_);
}

void TNuvraMon5::FireTicketPrinted(int printer, int ticket, int count, qint64 value, bool counted, bool client,
                                   int seqNo, int seqId) {
    Q_EMIT OnTicketPrinted(printer, ticket, count, value, counted, client, seqNo, seqId);
}

void TNuvraMon5::FirePrintStatus(int status, int printer, const QString& message) {
    Q_EMIT OnPrintStatus(status, printer, message);
}

template <typename T> T TNuvraMon5::guarded(const std::function<T()>& operation) {
    try {
        return operation();
    } catch (const std::exception& e) {
        if (calledFromDBus()) sendErrorReply(QLatin1String(ERROR_NAME), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        if (calledFromDBus()) sendErrorReply(QLatin1String(ERROR_NAME), QStringLiteral("Unknown exception"));
    }
    return T();
}

void TNuvraMon5::guarded(const std::function<void()>& operation) {
    guarded<int>([&] {
        operation();
        return 0;
    });
}

void TNuvraMon5::PrintTicket(int Printer, int TckNo, int NoTcks, bool DisplayPrice) {
    guarded([&] { server_.form().core().operations().PrintTicket(Printer, TckNo, NoTcks, DisplayPrice); });
}

QString TNuvraMon5::GetZReport(int Printer, const QDBusVariant& ZIndex) {
    return guarded<QString>([&] {
        TMainForm& form = server_.form();
        bool isNumber = false;
        const int index = ZIndex.variant().toInt(&isNumber);
        if (!isNumber && ZIndex.variant().isValid())
            throw std::runtime_error("ZIndex is not an integer");
        QString value;
        try {
            value = form.core().operations().GetZReport(Printer, index);
        } catch (const std::exception&) {
            form.console(QStringLiteral("Failed to retrieve Z-report for printer #%1").arg(Printer), CONSOLE_RED);
            return QStringLiteral("Error");
        }
        if (!value.isEmpty() && !value.toUpper().contains(QLatin1String("ERROR"))) {
            form.console((index == -1 ? QStringLiteral("Preview z-report for printer #%1")
                                      : QStringLiteral("Z-report for printer #%1"))
                             .arg(Printer));
            return value;
        }
        form.console(QStringLiteral("Failed to get Z-report for printer #%1").arg(Printer), CONSOLE_RED);
        return QStringLiteral("Error");
    });
}

QString TNuvraMon5::GetXReport(int Printer, int TckNo) {
    return guarded<QString>([&] {
        TMainForm& form = server_.form();
        QString value;
        try {
            value = form.core().operations().GetXReport(Printer, TckNo);
        } catch (const std::exception&) {
            form.console(QStringLiteral("Failed to retrieve X-report for printer #%1").arg(Printer), CONSOLE_RED);
            return QStringLiteral("Error");
        }
        if (!value.isEmpty() && !value.toUpper().contains(QLatin1String("ERROR"))) {
            form.console(QStringLiteral("X-report for Prn #%1, Tck #%2").arg(Printer).arg(TckNo));
        } else {
            form.console(QStringLiteral("Failed to get X-report for Prn #%1, Tck #%2").arg(Printer).arg(TckNo),
                         CONSOLE_RED);
            if (value.isEmpty()) value = QStringLiteral("Error");
        }
        return value;
    });
}

int TNuvraMon5::GetPrinterCount() {
    return guarded<int>([&] { return server_.form().core().network().GetPrinterCount(); });
}

bool TNuvraMon5::MakeConnection() {
    return guarded<bool>([&] { return server_.form().Reconnect(); });
}

void TNuvraMon5::SetDisplay(int Display, const QString& Text, bool WantFlash) {
    guarded([&] { server_.form().core().operations().SetDisplay(Display, Text, WantFlash); });
}

QString TNuvraMon5::GetTicketPrice(int Printer, int TckNo) {
    return guarded<QString>([&] { return server_.form().core().operations().TicketPrice(Printer, TckNo); });
}

void TNuvraMon5::SetTicketPrice(int Printer, int TckNo, const QString& NewValue) {
    guarded([&] { server_.form().core().operations().SetTicketPrice(Printer, TckNo, NewValue); });
}

QString TNuvraMon5::GetTicketLine(int Printer, int TckNo, int LineNo) {
    return guarded<QString>(
        [&] { return server_.form().core().operations().TicketLine(Printer, TckNo, LineNo); });
}

void TNuvraMon5::SetTicketLine(int Printer, int TckNo, int LineNo, const QString& NewValue) {
    guarded([&] { server_.form().core().operations().SetTicketLine(Printer, TckNo, LineNo, NewValue); });
}

void TNuvraMon5::ClearTicketText(int Printer, int TckNo) {
    guarded([&] { server_.form().core().operations().ClearTicketText(Printer, TckNo); });
}

bool TNuvraMon5::GetPrinterInfo(int Printer, bool IsOrvik, const QString& Desc, int DspID, int DspType,
                                QString& DescOut, int& DspIDOut, int& DspTypeOut) {
    Q_UNUSED(IsOrvik);
    DescOut = Desc;
    DspIDOut = DspID;
    DspTypeOut = DspType;
    return guarded<bool>([&] {
        const PrinterNetwork& network = server_.form().core().network();
        if (Printer >= 1 && Printer <= network.count()) {
            const PrinterRow& row = network.table.rows[Printer];
            DescOut = row.description;
            DspIDOut = row.display;
            DspTypeOut = network.DisplayModel(row.display);
            return row.model % 2 != 0;
        }
        // A display by its number; the lowest int has no positive counterpart.
        if (Printer < 0 && Printer != std::numeric_limits<int>::min()) {
            DescOut.clear();
            DspIDOut = -Printer;
            DspTypeOut = network.DisplayModel(DspIDOut);
            return true;
        }
        return false;
    });
}

QString TNuvraMon5::GetOrvikVersion() {
    return guarded<QString>(
        [&] { return PrinterNetwork::CleanText(server_.form().core().network().GetOrvikVersion()); });
}

QString TNuvraMon5::GetPrinterVersion(uchar Printer) {
    return guarded<QString>(
        [&] { return PrinterNetwork::CleanText(server_.form().core().network().GetPrinterVersion(Printer)); });
}

QList<int> TNuvraMon5::GetPrintersArray() {
    return guarded<QList<int>>([&] {
        const PrinterNetwork& network = server_.form().core().network();
        QList<int> states;
        for (int p = 1; p <= network.count(); ++p) {
            const PrinterState& s = network.state[p];
            const int value = (s.present ? 1 : 0) + (s.online ? 1 : 0);
            states << (value == 2 && s.outOfTickets ? -4 : value);
        }
        return states;
    });
}

bool TNuvraMon5::IsNetworkLoaded() {
    return server_.form().core().network().networkLoaded;
}

QDateTime TNuvraMon5::FromAutomationDate(double date) {
    if (!std::isfinite(date) || std::fabs(date) > 2958466.0) throw std::runtime_error("Invalid date");
    const double days = std::trunc(date);
    const qint64 ms = std::llround(std::fabs(date - days) * 86400000.0);
    return QDateTime(QDate(1899, 12, 30).addDays(static_cast<qint64>(days)), QTime(0, 0)).addMSecs(ms);
}

bool TNuvraMon5::SetDateTime(int Printer, double Value) {
    return guarded<bool>(
        [&] { return server_.form().core().operations().SetDateTime(Printer, FromAutomationDate(Value)); });
}

void TNuvraMon5::Release() {
    const QString client = calledFromDBus() ? message().service() : QString();
    // The reply goes out before the object (and its adaptor) ends.
    QMetaObject::invokeMethod(
        &server_, [server = &server_, self = QPointer<TNuvraMon5>(this), client] {
            if (self) server->release(self, client);
        },
        Qt::QueuedConnection);
}

NuvraMon5Server::NuvraMon5Server(TMainForm& form, const QDBusConnection& bus) : form_(form), bus_(bus) {
    new NuvraMon5FactoryAdaptor(this);
}

NuvraMon5Server::~NuvraMon5Server() {
    while (!objects_.isEmpty())
        destroyObject(objects_.last());
    if (started_) {
        bus_.unregisterObject(QLatin1String(FACTORY_PATH));
        bus_.unregisterService(QLatin1String(SERVICE));
    }
}

bool NuvraMon5Server::start() {
    if (!bus_.isConnected()) return false;
    if (!bus_.registerObject(QLatin1String(FACTORY_PATH), this)) return false;
    if (!bus_.registerService(QLatin1String(SERVICE))) {
        bus_.unregisterObject(QLatin1String(FACTORY_PATH));
        return false;
    }
    watcher_ = new QDBusServiceWatcher(this);
    watcher_->setConnection(bus_);
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &NuvraMon5Server::clientLeft);
    started_ = true;
    return true;
}

QDBusObjectPath NuvraMon5Server::CreateObject() {
    auto* object = new TNuvraMon5(*this, nextNumber_++);
    if (!bus_.registerObject(object->path(), object)) {
        delete object;
        if (calledFromDBus())
            sendErrorReply(QLatin1String(TNuvraMon5::ERROR_NAME), QStringLiteral("Object factory error"));
        return {};
    }
    objects_.append(object);
    hooked_ = object;
    form_.OnTicketPrinted = [object](const TicketEvent& e) {
        object->FireTicketPrinted(e.Printer, e.TckNo, e.NumTcks, e.Value, e.IsCounted, e.IsClient, e.SeqNo,
                                  e.SeqID);
    };
    form_.OnPrintStatus = [object](int status, int printer, const QString& text) {
        object->FirePrintStatus(status, printer, text);
    };
    form_.automationActive = true;
    hold(object, calledFromDBus() ? message().service() : QString());
    return QDBusObjectPath(object->path());
}

QDBusObjectPath NuvraMon5Server::GetActiveObject() {
    if (objects_.isEmpty()) {
        if (calledFromDBus())
            sendErrorReply(QLatin1String(TNuvraMon5::ERROR_NAME), QStringLiteral("No NuvraMon5 object is active"));
        return {};
    }
    TNuvraMon5* object = objects_.last();
    hold(object, calledFromDBus() ? message().service() : QString());
    return QDBusObjectPath(object->path());
}

void NuvraMon5Server::hold(TNuvraMon5* object, const QString& client) {
    holders_[object].append(client);
    if (watcher_ && !client.isEmpty() && !watcher_->watchedServices().contains(client))
        watcher_->addWatchedService(client);
}

void NuvraMon5Server::release(TNuvraMon5* object, const QString& client) {
    auto it = holders_.find(object);
    if (it == holders_.end()) return;
    // A client that holds nothing cannot end another client's object.
    if (!it->removeOne(client)) return;
    if (it->isEmpty()) destroyObject(object);
}

void NuvraMon5Server::clientLeft(const QString& client) {
    const QList<TNuvraMon5*> objects = objects_;
    for (TNuvraMon5* object : objects) {
        QStringList& holders = holders_[object];
        holders.removeAll(client);
        if (holders.isEmpty()) destroyObject(object);
    }
    if (watcher_) watcher_->removeWatchedService(client);
}

void NuvraMon5Server::destroyObject(TNuvraMon5* object) {
    objects_.removeOne(object);
    holders_.remove(object);
    bus_.unregisterObject(object->path());
    // One flag for all objects: until the next object is made no ticket events are fired.
    form_.automationActive = false;
    if (hooked_ == object) {
        form_.OnTicketPrinted = nullptr;
        form_.OnPrintStatus = nullptr;
        hooked_ = nullptr;
    }
    delete object;
}

QString NuvraMon5Registration::serviceFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/dbus-1/services/org.nuvra.NuvraMon.service");
}

bool NuvraMon5Registration::install(const QString& program) {
    Q_INIT_RESOURCE(dbus);
    const QString file = serviceFile();
    const QString folder = QFileInfo(file).path();
    const QString interfaces = QFileInfo(folder).path() + QStringLiteral("/interfaces");
    if (!QDir().mkpath(folder) || !QDir().mkpath(interfaces)) return false;
    for (const char* name : {"org.nuvra.NuvraMon5.xml", "org.nuvra.NuvraMon5Factory.xml"}) {
        const QString target = interfaces + QLatin1Char('/') + QLatin1String(name);
        QFile::remove(target);
        if (!QFile::copy(QStringLiteral(":/dbus/") + QLatin1String(name), target)) return false;
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    QFile service(file);
    if (!service.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // The bus starts the monitor headless: it may be started where no one looks at a screen.
    const QString exec = QStringLiteral("\"%1\" -AUTOMATION --headless").arg(program);
    service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n")
                      .arg(QLatin1String(NuvraMon5Server::SERVICE), exec)
                      .toUtf8());
    return service.flush();
}

bool NuvraMon5Registration::remove() {
    const QString folder = QFileInfo(serviceFile()).path();
    const QString interfaces = QFileInfo(folder).path() + QStringLiteral("/interfaces");
    bool ok = !QFile::exists(serviceFile()) || QFile::remove(serviceFile());
    for (const char* name : {"org.nuvra.NuvraMon5.xml", "org.nuvra.NuvraMon5Factory.xml"}) {
        const QString target = interfaces + QLatin1Char('/') + QLatin1String(name);
        if (QFile::exists(target)) ok &= QFile::remove(target);
    }
    return ok;
}
