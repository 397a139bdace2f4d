#include "common/nuvramon5_client.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

NuvraMon5Client::NuvraMon5Client(const QDBusConnection& bus) : bus_(bus) {}

bool NuvraMon5Client::getObject(const QString& method) {
    QDBusMessage request = QDBusMessage::createMethodCall(QLatin1String(SERVICE), QLatin1String(FACTORY_PATH),
                                                          QStringLiteral("org.nuvra.NuvraMon5Factory"), method);
    const QDBusMessage reply = bus_.call(request);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        lastError_ = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
        return false;
    }
    lastError_.clear();
    path_ = reply.arguments().first().value<QDBusObjectPath>().path();
    return true;
}

bool NuvraMon5Client::create() {
    return getObject(QStringLiteral("CreateObject"));
}

bool NuvraMon5Client::attach() {
    return getObject(QStringLiteral("GetActiveObject"));
}

QDBusMessage NuvraMon5Client::call(const QString& method, const QList<QVariant>& args) {
    QDBusMessage request =
        QDBusMessage::createMethodCall(QLatin1String(SERVICE), path_, QLatin1String(INTERFACE), method);
    request.setArguments(args);
    const QDBusMessage reply = bus_.call(request);
    if (reply.type() == QDBusMessage::ReplyMessage)
        lastError_.clear();
    else
        lastError_ = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return reply;
}

namespace {

// An error reply carries its message as the first argument: it is no value.
template <typename T> T First(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return T();
    return reply.arguments().first().value<T>();
}

} // namespace

void NuvraMon5Client::PrintTicket(int printer, int ticket, int count, bool displayPrice) {
    call(QStringLiteral("PrintTicket"), {printer, ticket, count, displayPrice});
}

QString NuvraMon5Client::GetZReport(int printer, int zIndex) {
    return First<QString>(
        call(QStringLiteral("GetZReport"), {printer, QVariant::fromValue(QDBusVariant(zIndex))}));
}

QString NuvraMon5Client::GetXReport(int printer, int ticket) {
    return First<QString>(call(QStringLiteral("GetXReport"), {printer, ticket}));
}

int NuvraMon5Client::GetPrinterCount() {
    return First<int>(call(QStringLiteral("GetPrinterCount")));
}

bool NuvraMon5Client::MakeConnection() {
    return First<bool>(call(QStringLiteral("MakeConnection")));
}

void NuvraMon5Client::SetDisplay(int display, const QString& text, bool wantFlash) {
    call(QStringLiteral("SetDisplay"), {display, text, wantFlash});
}

QString NuvraMon5Client::TicketPrice(int printer, int ticket) {
    return First<QString>(call(QStringLiteral("GetTicketPrice"), {printer, ticket}));
}

void NuvraMon5Client::SetTicketPrice(int printer, int ticket, const QString& price) {
    call(QStringLiteral("SetTicketPrice"), {printer, ticket, price});
}

QString NuvraMon5Client::TicketLine(int printer, int ticket, int line) {
    return First<QString>(call(QStringLiteral("GetTicketLine"), {printer, ticket, line}));
}

void NuvraMon5Client::SetTicketLine(int printer, int ticket, int line, const QString& text) {
    call(QStringLiteral("SetTicketLine"), {printer, ticket, line, text});
}

void NuvraMon5Client::ClearTicketText(int printer, int ticket) {
    call(QStringLiteral("ClearTicketText"), {printer, ticket});
}

void NuvraMon5Client::GetPrinterInfo(int printer, PrinterInfo* info) {
    const QDBusMessage reply =
        call(QStringLiteral("GetPrinterInfo"), {printer, info->isOrvik, info->desc, info->dspId, info->dspType});
    const QList<QVariant> out = reply.arguments();
    if (reply.type() != QDBusMessage::ReplyMessage || out.size() != 4) return;
    info->isOrvik = out[0].toBool();
    info->desc = out[1].toString();
    info->dspId = out[2].toInt();
    info->dspType = out[3].toInt();
}

QString NuvraMon5Client::GetOrvikVersion() {
    return First<QString>(call(QStringLiteral("GetOrvikVersion")));
}

QString NuvraMon5Client::GetPrinterVersion(int printer) {
    return First<QString>(
        call(QStringLiteral("GetPrinterVersion"), {QVariant::fromValue(static_cast<uchar>(printer))}));
}

QList<int> NuvraMon5Client::GetPrintersArray() {
    const QDBusMessage reply = call(QStringLiteral("GetPrintersArray"));
    QList<int> states;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const QVariant value = reply.arguments().first();
        if (value.canConvert<QDBusArgument>())
            value.value<QDBusArgument>() >> states;
        else
            states = value.value<QList<int>>();
    }
    return states;
}

bool NuvraMon5Client::IsNetworkLoaded() {
    return First<bool>(call(QStringLiteral("IsNetworkLoaded")));
}

bool NuvraMon5Client::SetDateTime(int printer, double automationDate) {
    return First<bool>(call(QStringLiteral("SetDateTime"), {printer, automationDate}));
}

void NuvraMon5Client::Release() {
    call(QStringLiteral("Release"));
}
