#include "monitor/api_binding.h"

#include <QByteArray>

#include <exception>
#include <stdexcept>

#include "monitor/codepage.h"
#include "monitor/monitor_context.h"

bool ApiBinding::Entries::complete() const {
    return NuvraBegin && NuvraCommandAnswer && NuvraDisconnect && NuvraEnd && NuvraErrorShowMsgBox &&
           NuvraSetHwnd && NuvraTcpIpEvent;
}

ApiBinding::ApiBinding(MonitorContext& context, const QString& libraryName)
    : context_(context), libraryName_(libraryName) {}

ApiBinding::~ApiBinding() {
    FreeApiLibrary();
}

bool ApiBinding::LoadApiLibrary() {
    if (loaded_) return false;
    try {
        bound_ = false;
        loaded_ = library_.open(libraryName_.toStdString());
        Entries found;
        if (loaded_) {
            found.NuvraBegin = reinterpret_cast<decltype(found.NuvraBegin)>(library_.symbol("NuvraBegin"));
            found.NuvraCommandAnswer =
                reinterpret_cast<decltype(found.NuvraCommandAnswer)>(library_.symbol("NuvraCommandAnswer"));
            found.NuvraDisconnect =
                reinterpret_cast<decltype(found.NuvraDisconnect)>(library_.symbol("NuvraDisconnect"));
            found.NuvraEnd = reinterpret_cast<decltype(found.NuvraEnd)>(library_.symbol("NuvraEnd"));
            found.NuvraErrorShowMsgBox = reinterpret_cast<decltype(found.NuvraErrorShowMsgBox)>(
                library_.symbol("NuvraErrorShowMsgBox"));
            found.NuvraSetHwnd =
                reinterpret_cast<decltype(found.NuvraSetHwnd)>(library_.symbol("NuvraSetHwnd"));
            found.NuvraTcpIpEvent =
                reinterpret_cast<decltype(found.NuvraTcpIpEvent)>(library_.symbol("NuvraTcpIpEvent"));
        }
        if (!loaded_ || !found.complete()) {
            FreeApiLibrary();
            return false;
        }
        entries_ = found;
        bound_ = true;
        context_.diagnostic(QStringLiteral("DLL loaded - now wait for 1s"));
        if (!context_.remote) WaitPumping(1000);
        return true;
    } catch (...) {
        loaded_ = false;
        bound_ = false;
        entries_ = Entries();
        return false;
    }
}

void ApiBinding::FreeApiLibrary() {
    library_.close();
    loaded_ = false;
    bound_ = false;
    entries_ = Entries();
}

void ApiBinding::bindEntries(const Entries& entries) {
    FreeApiLibrary();
    entries_ = entries;
    bound_ = entries.complete();
    loaded_ = bound_;
}

int ApiBinding::NuvraComAnswer(const QString& command, QString* answer) {
    const bool zReport = command.contains(QLatin1String("SZ ")) || command.contains(QLatin1String("PRODZ"));
    const bool xReport = command.contains(QLatin1String("SX "));
    const int size = zReport || xReport ? REPORT_ANSWER_CHARS : ANSWER_CHARS;
    const QByteArray bytes = WireEncode(command);

    int attempt = 0;
    int result = 0;
    bool first = true;
    quint32 started = 0;
    for (;;) {
        ++attempt;
        context_.diagnostic(QStringLiteral("NuvraComAnswer(%1), Cmd = %2").arg(attempt).arg(command));
        // One byte more than the answer's characters for the terminating zero.
        QByteArray buffer(size, ' ');
        *answer = QString(size, QLatin1Char(' '));
        if (context_.shuttingDown) return 0;
        if (attempt == 1) started = context_.clock->tickCount();
        QString failure;
        try {
            if (!bound_) throw std::runtime_error("the client library is not loaded");
            result =
                entries_.NuvraCommandAnswer(bytes.constData(), static_cast<std::int32_t>(bytes.size() + 1),
                                            buffer.data(), static_cast<std::int32_t>(buffer.size() + 1)) == 1;
        } catch (const std::exception& e) {
            failure = QString::fromLocal8Bit(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown exception");
        }
        if (!failure.isNull()) {
            context_.diagnostic(QStringLiteral("Exception thrown for command: ") + command);
            context_.diagnostic(QStringLiteral("  Exception message: ") + failure);
            const QString address = QStringLiteral("%1").arg(
                reinterpret_cast<quintptr>(entries_.NuvraCommandAnswer), 8, 16, QLatin1Char('0'));
            context_.diagnostic(QStringLiteral("  Address of NuvraCommandAnswer = ") + address.toUpper());
            context_.diagnostic(QStringLiteral("End of Exception."));
            result = 0;
            *answer = QStringLiteral("Error : ") + command;
        }
        if (result == 1) {
            *answer = WireDecode(
                QByteArray(buffer.constData(), static_cast<int>(qstrnlen(buffer.constData(), size + 1))));
            context_.diagnostic(QStringLiteral("Answer(%1) = %2").arg(attempt).arg(*answer));
            CommEstablished = true;
            break;
        }
        if (first) {
            first = false;
            const quint32 elapsed = context_.clock->tickCount() - started;
            if (elapsed > context_.timeoutMs) {
                context_.diagnostic(QStringLiteral("Response time = %1 msecs").arg(elapsed));
                result = -1;
                break;
            }
        }
        if (zReport || attempt == ATTEMPTS) break;
    }
    if (result == 0)
        context_.diagnostic(
            QStringLiteral("Failed to execute (%1 attempts) command: %2").arg(attempt).arg(command));
    else if (attempt > 1)
        context_.diagnostic(
            QStringLiteral("%1 attempts required to execute command: %2").arg(attempt).arg(command));
    if (result != 1) *answer = QStringLiteral("Error : ") + command;
    return result;
}

void ApiBinding::SendDeviceCommand(int number, const QString& prefix, const QString& text, QString* answer) {
    *answer = QStringLiteral("Error");
    QString command;
    if (prefix == QLatin1String("FPRN "))
        command = prefix + QString::number(number) + QLatin1Char(' ') + text;
    else if (number < 0)
        command = prefix + QString::number(-static_cast<qint64>(number)) + QLatin1Char(' ') + text;
    else
        command = prefix + QString::number(number) + QStringLiteral(" PC I ") + text;
    QString reply;
    switch (NuvraComAnswer(command, &reply)) {
    case 1:
        *answer = reply;
        if (command.contains(QLatin1String("FPRN "))) PrinterCommandOk = true;
        break;
    case -1:
        *answer = QStringLiteral("Error2");
        break;
    default:
        *answer = QStringLiteral("Error");
        break;
    }
    LastAnswer = *answer;
}

void ApiBinding::PrinterCommand(int printer, const QString& text, QString* answer) {
    SendDeviceCommand(printer, QStringLiteral("FPRN "), text, answer);
    if (text.startsWith(QLatin1String("ST"))) WaitPumping(20);
}

void ApiBinding::DisplayCommand(int display, const QString& text, QString* answer) {
    SendDeviceCommand(display, QStringLiteral("DISP "), text, answer);
}

// The end is start + ms on the 32-bit tick. When that sum wraps, or the tick itself wraps during
// the wait, the tick is below the start or never below the end, and the wait ends early.
void ApiBinding::WaitPumping(quint32 ms) {
    MonitorClock& clock = *context_.clock;
    const quint32 start = clock.tickCount();
    const quint32 end = start + ms;
    for (;;) {
        const quint32 now = clock.tickCount();
        if (now >= end || now < start) {
            clock.dispatchEvents(0);
            return;
        }
        clock.dispatchEvents(end - now);
    }
}

void ApiBinding::SetHwnd(NuvraWindow window) {
    if (bound_) entries_.NuvraSetHwnd(window);
}

void ApiBinding::Disconnect() {
    if (bound_) entries_.NuvraDisconnect();
}
