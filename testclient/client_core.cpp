#include "testclient/client_core.h"

#include <QDBusConnection>
#include <QEventLoop>
#include <QLocale>
#include <QTimer>

#include "common/monitor_text.h"
#include "common/profile.h"

const QColor TClientCore::OUT_OF_TICKETS = QColor(240, 202, 166);

namespace {

const QChar ESCAPE = QChar(27);

int ColourOfStatus(int status) {
    return status > 0 ? CLIENT_BLUE : status < 0 ? CLIENT_RED : CLIENT_BLACK;
}

} // namespace

TClientCore::TClientCore(NuvraMon5Client& client, QObject* parent) : QObject(parent), client_(client) {
    for (int i = 0; i < LAMPS; ++i)
        lamps_.append(Lamp());
    wait = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
}

QString TClientCore::RemoteMachine(const QString& folder) {
    const std::string file = FindFileNoCase(folder.toStdString(), "Remote.ini");
    if (file.empty()) return {};
    return QString::fromStdString(ProfileGetString("GENERAL", "RemoteMachine", "", file)).trimmed();
}

bool TClientCore::IsTcpAddress(const QString& address) {
    // An address may list several transports, separated by ";".
    for (const QString& part : address.split(QLatin1Char(';'))) {
        const QString transport = part.section(QLatin1Char(':'), 0, 0).trimmed().toLower();
        if (transport == QLatin1String("tcp") || transport == QLatin1String("nonce-tcp")) return true;
    }
    return false;
}

bool TClientCore::connectObject() {
    if (!client_.attach() && !client_.create()) {
        console(client_.lastError(), CLIENT_RED);
        connected_ = false;
        return false;
    }
    QDBusConnection& bus = client_.bus();
    const QString service = QLatin1String(NuvraMon5Client::SERVICE);
    const QString events = QLatin1String(NuvraMon5Client::EVENTS);
    bus.connect(service, client_.path(), events, QStringLiteral("OnTicketPrinted"), this,
                SLOT(OnTicketPrinted(int, int, int, qlonglong, bool, bool, int, int)));
    bus.connect(service, client_.path(), events, QStringLiteral("OnPrintStatus"), this,
                SLOT(OnPrintStatus(int, int, QString)));
    connected_ = true;
    return true;
}

void TClientCore::activated() {
    bool loaded = false;
    if (connected_) {
        loaded = client_.IsNetworkLoaded();
        if (!ok()) loaded = false;
    }
    if (!loaded) {
        console(QStringLiteral("Attempting to connect to Nuvra Server..."));
        return;
    }
    console(QStringLiteral("Connected"));
    refreshLamps();
    printerCount();
}

void TClientCore::console(const QString& text, int colour) {
    Q_EMIT consoleLine(text, colour);
}

bool TClientCore::ok() {
    if (client_.lastError().isEmpty()) return true;
    console(client_.lastError(), CLIENT_RED);
    return false;
}

void TClientCore::orvikVersion() {
    const QString version = client_.GetOrvikVersion();
    if (ok()) console(version);
}

void TClientCore::printerVersion(int printer) {
    const QString version = client_.GetPrinterVersion(printer);
    if (ok()) console(version);
}

void TClientCore::printerModel(int printer) {
    const QString version = client_.GetPrinterVersion(printer);
    if (!ok()) return;
    // The test client does not read the monitor's settings: no Mk4 digit of its own.
    const int mk = MkGeneration(version, QLatin1Char('0'));
    console(mk > 0 ? QStringLiteral("Printer #%1 is a Mk%2 model").arg(printer).arg(mk)
                   : QStringLiteral("Printer #%1 is an unknown model").arg(printer));
}

void TClientCore::printerCount() {
    const int count = client_.GetPrinterCount();
    if (ok()) console(QStringLiteral("Printer count = %1").arg(count));
}

void TClientCore::networkLoaded() {
    const bool loaded = client_.IsNetworkLoaded();
    if (ok()) console(loaded ? QStringLiteral("Network is loaded") : QStringLiteral("Network is NOT loaded"));
}

void TClientCore::ticketPrice(int printer, int ticket) {
    const QString price = client_.TicketPrice(printer, ticket);
    if (ok()) console(price);
}

void TClientCore::ticketLine(int printer, int ticket, int line) {
    const QString text = client_.TicketLine(printer, ticket, line);
    if (ok()) console(EscapeToAt(text));
}

QColor TClientCore::LampColour(int state) {
    switch (state) {
    case 1:
    case -1:
        return Qt::yellow;
    case 2:
        return QColor(0, 255, 0); // lime
    case 4:
    case -4:
        return OUT_OF_TICKETS;
    case -2:
        return Qt::cyan; // aqua
    default:
        return Qt::gray;
    }
}

void TClientCore::refreshLamps() {
    const QList<int> states = client_.GetPrintersArray();
    if (!ok()) return;
    for (int i = 1; i <= LAMPS; ++i) {
        Lamp& lamp = lamps_[i - 1];
        if (i > states.size()) {
            lamp.visible = false;
            lamp.tooltip = QStringLiteral("Uncommited");
            continue;
        }
        NuvraMon5Client::PrinterInfo info;
        client_.GetPrinterInfo(i, &info);
        if (!ok()) return;
        lamp.visible = true;
        lamp.tooltip = QStringLiteral("Printer #%1: %2").arg(i).arg(info.desc);
        lamp.colour = LampColour(states[i - 1]);
    }
    Q_EMIT lampsChanged();
}

double TClientCore::AutomationDate(const QDateTime& when) {
    return static_cast<double>(QDate(1899, 12, 30).daysTo(when.date())) +
           when.time().msecsSinceStartOfDay() / 86400000.0;
}

void TClientCore::synchroniseTime(int printer) {
    const bool done = client_.SetDateTime(printer, AutomationDate(now()));
    if (!ok()) return;
    console(done ? QStringLiteral("SyncTime : OK") : QStringLiteral("SyncTime : not supported on this printer"));
}

void TClientCore::reconnect() {
    const bool made = client_.MakeConnection();
    if (!ok()) return;
    if (!made) {
        console(QStringLiteral("Failed to make connection."));
        return;
    }
    console(QStringLiteral("...connected to NuvraMon."));
    printerCount();
    refreshLamps();
}

void TClientCore::showReport(const QString& report) {
    QString text = report;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    memo_ += text.split(QLatin1Char('\n'));
    Q_EMIT memoChanged();
}

void TClientCore::setBusy(bool busy) {
    busy_ = busy;
    Q_EMIT busyChanged(busy);
}

bool TClientCore::IsErrorAnswer(const QString& answer) {
    const int at = answer.toUpper().indexOf(QLatin1String("ERROR"));
    return at >= 0 && at < 4;
}

// A "DOZ" printer takes its Z report in the background: the first call names the report ("Y",
// size, number) and the report is fetched by number, asked again every 3 s while the answer is an
// error, at most twelve more times.
void TClientCore::zReport(int printer) {
    memo_.clear();
    Q_EMIT memoChanged();
    setBusy(true);
    struct Idle {
        TClientCore* core;
        ~Idle() { core->setBusy(false); }
    } idle{this};

    const QString version = client_.GetPrinterVersion(printer);
    if (!ok()) return;
    if (!IsDozVersion(version)) {
        const QString report = client_.GetZReport(printer, 0);
        if (ok()) showReport(report);
        return;
    }
    memo_ << QStringLiteral("Waiting for Z-Report to be prepared...") << QStringLiteral(" ");
    Q_EMIT memoChanged();
    const QString head = client_.GetZReport(printer, 0);
    if (!ok()) return;
    if (IsErrorAnswer(head) || !head.startsWith(QLatin1Char('Y'))) {
        showReport(QStringLiteral("Error - 1"));
        return;
    }
    // "Y", size, number: the number is the answer's third field, the second after the "Y".
    const int number = AnswerFieldInt(AnswerFields(head), 2, 0);
    if (number < 1) {
        showReport(QStringLiteral("Error - 2"));
        return;
    }
    QString report = client_.GetZReport(printer, number);
    if (!ok()) return;
    for (int retry = 0; retry < Z_RETRIES && IsErrorAnswer(report); ++retry) {
        memo_[1] += QStringLiteral("...");
        Q_EMIT memoChanged();
        wait(Z_RETRY_MS);
        report = client_.GetZReport(printer, number);
        if (!ok()) return;
    }
    showReport(IsErrorAnswer(report) ? QStringLiteral("Failed to extract Z-Report %1").arg(number) : report);
}

void TClientCore::previewZ(int printer) {
    const QString report = client_.GetZReport(printer, -1);
    if (!ok()) return;
    memo_.clear();
    showReport(report);
}

void TClientCore::xReport(int printer, int ticket) {
    const QString report = client_.GetXReport(printer, ticket);
    if (!ok()) return;
    memo_.clear();
    showReport(report);
}

void TClientCore::zReportNumber(int printer, int number) {
    const QString report = client_.GetZReport(printer, number);
    if (!ok()) return;
    memo_.clear();
    showReport(report);
    if (report.startsWith(QLatin1Char('N'))) showReport(QStringLiteral("Z-Report %1 is not available").arg(number));
}

void TClientCore::printTicket(int printer, int ticket, int count, bool showPrice) {
    client_.PrintTicket(printer, ticket, count, showPrice);
    ok();
}

// A matrix display is addressed with its number negated and a text that starts with the
// alignment code and a TAB; a numeric display gets the text alone.
void TClientCore::display(const DisplayRequest& request) {
    NuvraMon5Client::PrinterInfo info;
    client_.GetPrinterInfo(request.usePrinterDisplay ? request.printer : -request.display, &info);
    if (!ok()) return;
    int number = info.dspId;
    QString text = request.text;
    if (info.dspType != 0) {
        QChar letter = QLatin1Char('C');
        switch (request.alignment) {
        case Alignment::Left:
            letter = QLatin1Char('L');
            break;
        case Alignment::Right:
            letter = QLatin1Char('R');
            break;
        case Alignment::Scroll:
            letter = QLatin1Char('M');
            break;
        case Alignment::Centre:
            break;
        }
        number = -number;
        text = ScrollCode(letter, request.flashing) + QLatin1Char('\t') + request.text;
    }
    client_.SetDisplay(number, text, request.preFlash);
    ok();
}

QString TClientCore::EscapeToAt(const QString& text) {
    QString out = text;
    return out.replace(ESCAPE, QLatin1Char('@'));
}

QString TClientCore::AtToEscape(const QString& text) {
    QString out = text;
    return out.replace(QLatin1Char('@'), ESCAPE);
}

void TClientCore::setTicketPrice(int printer, int ticket, const QString& price) {
    client_.SetTicketPrice(printer, ticket, price);
    ok();
}

void TClientCore::setTicketLine(int printer, int ticket, int line, const QString& text) {
    client_.SetTicketLine(printer, ticket, line, AtToEscape(text));
    ok();
}

void TClientCore::clearText(int printer, int ticket) {
    client_.ClearTicketText(printer, ticket);
    ok();
}

// Lines are read from the last up, so that the blank lines below the last written one (a cleared
// line holds a blank) are dropped.
void TClientCore::getAllTicketText(int printer, int ticket) {
    memo_.clear();
    Q_EMIT memoChanged();
    QStringList lines;
    for (int line = TICKET_LINES; line >= 1; --line) {
        const QString text = EscapeToAt(client_.TicketLine(printer, ticket, line));
        if (!ok()) return;
        if (lines.isEmpty() && text.trimmed().isEmpty()) continue;
        lines.prepend(text);
    }
    memo_ = lines;
    Q_EMIT memoChanged();
    beep();
}

void TClientCore::setAllTicketText(int printer, int ticket, const QStringList& lines) {
    if (!confirmSetAll()) return;
    for (int line = 1; line <= TICKET_LINES; ++line) {
        client_.SetTicketLine(printer, ticket, line, QString());
        if (!ok()) return;
    }
    for (int line = 1; line <= TICKET_LINES && line <= lines.size(); ++line) {
        client_.SetTicketLine(printer, ticket, line, AtToEscape(lines[line - 1]));
        if (!ok()) return;
    }
    console(QStringLiteral("Text transfer completed"), CLIENT_BLUE);
    beep();
}

void TClientCore::OnTicketPrinted(int printer, int ticket, int count, qlonglong value, bool isCounted,
                                  bool isClient, int seqNo, int seqId) {
    // The value is currency: 1/10000 units.
    console(QString::asprintf("P:%d  T:%d  N:%d  %s:%f  BC:%s  CL:%s  SN:%d  SD:%d", printer, ticket, count,
                              qUtf8Printable(QLocale().currencySymbol()), static_cast<double>(value) / 10000.0,
                              isCounted ? "T" : "F", isClient ? "T" : "F", seqNo, seqId));
}

void TClientCore::OnPrintStatus(int status, int printer, const QString& message) {
    Q_UNUSED(printer);
    console(message, ColourOfStatus(status));
    if (status == 99) {
        const int count = client_.GetPrinterCount();
        if (ok()) console(QStringLiteral("Active printers = %1").arg(count), ColourOfStatus(status));
    }
    refreshLamps();
}
