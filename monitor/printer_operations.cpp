#include "monitor/printer_operations.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <QSet>

#include <stdexcept>

#include "common/monitor_text.h"
#include "monitor/api_binding.h"
#include "monitor/codepage.h"
#include "monitor/monitor_context.h"
#include "monitor/printer_network.h"

namespace {

QString Unsigned16(int n) {
    return QString::number(static_cast<quint16>(n));
}

bool EndsWithY(const QString& answer) {
    return answer.endsWith(QLatin1Char('Y'));
}

QString ClientKey(int printer, int ticket) {
    return QStringLiteral("%1,%2").arg(printer).arg(ticket);
}

} // namespace

PrinterOperations::PrinterOperations(MonitorContext& context, ApiBinding& binding, PrinterNetwork& network,
                                     const QString& reportsFolder)
    : context_(context), binding_(binding), network_(network), reportsFolder_(reportsFolder) {}

void PrinterOperations::PrintTicket(int printer, int ticket, int count, bool showPrice) {
    if (network_.table.autoDisplaySoftware) showPrice = true;
    if (printer < 1 || printer > MAX_PRINTERS || !network_.state[printer].online || ticket == 0 || count == 0)
        return;
    const QString price = TicketPrice(printer, ticket);
    if (count < 0) {
        TicketQueue.append(QStringLiteral("%1\t%2\t%3").arg(printer).arg(ticket).arg(count));
        return;
    }
    for (int i = 0; i < count; ++i) {
        TicketQueue.append(QStringLiteral("%1\t%2\t1").arg(printer).arg(ticket));
        if (ticket > 0 && showPrice) SetDisplay(network_.table.rows[printer].display, price, true);
    }
}

void PrinterOperations::SetDisplay(int display, const QString& text, bool flash) {
    const int model = network_.DisplayModel(display);
    const QString shown =
        model == DISPLAY_MATRIX && display < 0 ? ScrollFormat(text) : DisplayFormat(text, model);
    DisplayQueue.append(QStringLiteral("%1\t%2").arg(display).arg(shown));
    if (flash)
        FlashQueue.append(
            QStringLiteral("%1\t%2").arg(display < 0 ? -display : display).arg(FillerText(model)));
}

QString PrinterOperations::TicketPrice(int printer, int ticket) {
    QString answer;
    binding_.PrinterCommand(printer, QStringLiteral("GP ") + Unsigned16(ticket - 1), &answer);
    const int y = answer.indexOf(QLatin1Char('Y'));
    if (y < 0) return QStringLiteral("Error");
    QString price = answer.mid(y + 2);
    const int dot = price.indexOf(QLatin1Char('.'));
    if (dot >= 0) price.replace(dot, 1, QLocale().decimalPoint());
    return price;
}

bool PrinterOperations::SetTicketPrice(int printer, int ticket, const QString& price) {
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    locale.toDouble(price.trimmed(), &ok);
    if (!ok) return false;
    QString sent = price;
    const int separator = sent.indexOf(locale.decimalPoint());
    if (separator >= 0) sent.replace(separator, locale.decimalPoint().size(), QLatin1Char('.'));
    QString answer;
    binding_.PrinterCommand(printer, QStringLiteral("SP %1 %2").arg(Unsigned16(ticket - 1), sent), &answer);
    return EndsWithY(answer);
}

QString PrinterOperations::TicketLine(int printer, int ticket, int line) {
    QString answer;
    binding_.PrinterCommand(
        printer, QStringLiteral("GT %1 %2").arg(Unsigned16(ticket - 1), Unsigned16(line - 1)), &answer);
    if (!answer.startsWith(QLatin1Char('Y'))) return {};
    const QString text = answer.mid(2);
    const bool oem = printer >= 1 && printer <= MAX_PRINTERS && network_.state[printer].generation == 2;
    return oem ? OemToAnsi(text) : text;
}

bool PrinterOperations::SetTicketLine(int printer, int ticket, int line, const QString& text) {
    const QString t = Unsigned16(ticket - 1);
    const QString l = Unsigned16(line - 1);
    QString s = text;
    if (printer >= 1 && printer <= MAX_PRINTERS && network_.state[printer].generation == 2) s = AnsiToOem(s);
    const QString trimmed = s.trimmed();
    QString command;
    if (trimmed.isEmpty() || !trimmed[0].isDigit() || trimmed[0].unicode() > 127) {
        command = QStringLiteral("ST %1 %2 %3").arg(t, l, s);
    } else {
        // A leading number would be taken for the length; some printers add a blank of their own
        // in front of a text that starts with one, which the probe finds out.
        if (s.startsWith(QLatin1Char(' '))) {
            QString answer;
            binding_.PrinterCommand(
                printer, QStringLiteral("ST %1 %2 %3 %4").arg(t, l, QStringLiteral("1"), QStringLiteral("1")),
                &answer);
            if (!EndsWithY(answer)) return false;
            const QString back = TicketLine(printer, ticket, line);
            if (back.size() == 2 && back[0] == QLatin1Char(' ')) s.remove(0, 1);
        }
        command = QStringLiteral("ST %1 %2 %3 %4").arg(t, l).arg(s.size()).arg(s);
    }
    QString answer;
    binding_.PrinterCommand(printer, command, &answer);
    return EndsWithY(answer);
}

void PrinterOperations::ClearTicketText(int printer, int ticket) {
    for (int line = 1; line <= TICKET_LINES; ++line)
        SetTicketLine(printer, ticket, line, QStringLiteral(" "));
}

QString PrinterOperations::ReportFile(int printer) const {
    return reportsFolder_ + QStringLiteral("/ZReportPrn%1.zrp").arg(printer);
}

QStringList PrinterOperations::ReportLines(int printer, const QString& answer,
                                           const QString& secondLine) const {
    QString text = answer;
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    const PrinterRow& row = network_.table.rows[printer];
    const QString maker = row.model % 2 != 0 ? QStringLiteral("Orvik") : QStringLiteral("Penna");
    const QString when =
        QLocale().toString(context_.clock->now(), QStringLiteral("dddd dd/MM/yyyy, hh:mm:ss ap"));
    const QStringList header = {
        QStringLiteral("Programmatic extraction of:"),
        secondLine.isNull() ? QStringLiteral("    ") + lines.value(0) : secondLine,
        QStringLiteral("from:"),
        QStringLiteral("    Printer ID: %1/(%2) - %3").arg(printer).arg(printer + 88).arg(maker),
        QStringLiteral("    ") + row.description,
        QStringLiteral("on:"),
        QStringLiteral("    ") + when,
        QString(),
        QString(36, QLatin1Char('-')),
        QString(),
    };
    lines = header + lines;
    for (QString& line : lines)
        line.replace(QChar(0xFF), QLatin1Char(' '));
    return lines;
}

QString PrinterOperations::GetZReport(int printer, int index) {
    if (printer < 1 || printer > MAX_PRINTERS) return {};
    if (index == -1 && network_.PrinterGeneration(printer) < 3) {
        QFile file(ReportFile(printer));
        if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("Error");
        return QString::fromUtf8(file.readAll());
    }
    const PrinterState& s = network_.state[printer];
    if (!s.present || !s.online) return {};
    QString command;
    if (index == -1) {
        command = QStringLiteral("SZ 0 ");
    } else if (index == 0) {
        command = IsDozVersion(network_.GetPrinterVersion(printer)) ? QStringLiteral("PRODZ")
                                                                    : QStringLiteral("SZ ");
    } else if (index > 0) {
        const int generation = network_.PrinterGeneration(printer);
        if (generation != 3 && generation != 4) return QStringLiteral("Error");
        command = QStringLiteral("SZ %1 ").arg(index);
    } else {
        return {};
    }
    QString answer;
    binding_.PrinterCommand(printer, command, &answer);
    if (answer.contains(QLatin1String("Error")) || answer.size() < 40) return answer;

    const QStringList lines = ReportLines(printer, answer, QString());
    QString joined;
    for (const QString& line : lines)
        joined += line + QStringLiteral("\r\n");
    QSaveFile file(ReportFile(printer));
    if (!file.open(QIODevice::WriteOnly) || file.write(joined.toUtf8()) < 0 || !file.commit())
        throw std::runtime_error("cannot write the report file " + ReportFile(printer).toStdString());
    return joined;
}

QString PrinterOperations::GetXReport(int printer, int ticket) {
    if (printer < 1 || printer > MAX_PRINTERS) return {};
    const PrinterState& s = network_.state[printer];
    if (!s.present || !s.online) return {};
    const int sent = ticket >= 1 && ticket <= 15 ? ticket - 1 : 15;
    QString answer;
    binding_.PrinterCommand(printer, QStringLiteral("SX %1").arg(sent), &answer);
    if (answer.contains(QLatin1String("Error"))) return answer;
    QString joined;
    for (const QString& line : ReportLines(printer, answer, QStringLiteral("    X Report")))
        joined += line + QStringLiteral("\r\n");
    return joined;
}

bool PrinterOperations::SetDateTime(int printer, const QDateTime& when) {
    QString answer;
    binding_.PrinterCommand(
        printer, QStringLiteral("DT ") + when.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")), &answer);
    return answer.contains(QLatin1Char('Y'));
}

bool PrinterOperations::SendPrint(int printer, int ticket, int count) {
    if (!binding_.PrinterAnswered || !network_.state[printer].present) return false;
    if (count < 0 && network_.PrinterGeneration(printer) < 3) return false;
    QString answer;
    binding_.PrinterCommand(printer, QStringLiteral("PB %1 %2").arg(ticket).arg(count), &answer);
    return answer.startsWith(QLatin1Char('Y'));
}

void PrinterOperations::ProcessTicketQueue() {
    try {
        QSet<int> served;
        for (int i = 0; i < TicketQueue.size() && !context_.shuttingDown;) {
            const QStringList entry = TicketQueue[i].split(QLatin1Char('\t'));
            const int printer = entry.value(0).toInt();
            const int ticket = entry.value(1).toInt();
            const int count = entry.value(2).toInt();
            if (served.contains(printer) || printer < 1 || printer > MAX_PRINTERS ||
                !network_.state[printer].online || ticket == 0) {
                ++i;
                continue;
            }
            served.insert(printer);
            if (ticket > 0 && count > 0) {
                SendPrint(printer, ticket, 1);
                if (ClientTickets.size() > CLIENT_TICKETS_MAX - 1) ClientTickets.removeFirst();
                ClientTickets.append(ClientTicket{ClientKey(printer, ticket), context_.clock->tickCount()});
            } else if (ticket > 0 && count < 0) {
                SendPrint(printer, ticket, count);
            }
            TicketQueue.removeAt(i);
        }
    } catch (const std::exception&) {
    }
}

int PrinterOperations::ProcessDisplayEntries(QStringList* queue) {
    int sent = 0;
    QSet<int> served;
    for (int i = 0; i < queue->size() && !context_.shuttingDown;) {
        const QString& entry = (*queue)[i];
        const int tab = entry.indexOf(QLatin1Char('\t'));
        const int display = entry.left(tab).toInt();
        if (served.contains(display)) {
            ++i;
            continue;
        }
        served.insert(display);
        const QString text = entry.mid(tab + 1);
        queue->removeAt(i);
        QString answer;
        binding_.DisplayCommand(display, text, &answer);
        ++sent;
    }
    return sent;
}

int PrinterOperations::ProcessFlashQueue() {
    try {
        return ProcessDisplayEntries(&FlashQueue);
    } catch (const std::exception&) {
        return 0;
    }
}

void PrinterOperations::ProcessDisplayQueue() {
    try {
        ProcessDisplayEntries(&DisplayQueue);
    } catch (const std::exception&) {
    }
}

bool PrinterOperations::TakeClientTicket(int printer, int ticket) {
    const QString key = ClientKey(printer, ticket);
    for (int i = 0; i < ClientTickets.size(); ++i) {
        if (ClientTickets[i].key != key) continue;
        const bool fresh = context_.clock->tickCount() - ClientTickets[i].made < CLIENT_TICKET_MS;
        ClientTickets.removeAt(i);
        return fresh;
    }
    return false;
}
