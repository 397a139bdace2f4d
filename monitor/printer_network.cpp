#include "monitor/printer_network.h"

#include <QStringList>

#include <exception>

#include "common/monitor_text.h"
#include "monitor/api_binding.h"
#include "monitor/monitor_context.h"

namespace {

bool HasY(const QString& answer) {
    return answer.contains(QLatin1Char('Y'));
}

int NextRecord(int record) {
    return record + 1 > PrinterNetwork::RECORDS ? 1 : record + 1;
}

} // namespace

PrinterNetwork::PrinterNetwork(MonitorContext& context, ApiBinding& binding)
    : table(PrinterTable::defaults(MAX_PRINTERS)), context_(context), binding_(binding) {}

int PrinterNetwork::ModelSign(int printer) const {
    if (printer < 1 || printer > count()) return 0;
    return table.rows[printer].model % 2 == 0 ? 1 : -1;
}

int PrinterNetwork::DisplayModel(int display) const {
    const int wanted = display < 0 ? -display : display;
    for (int p = 1; p <= MAX_PRINTERS; ++p)
        if (table.rows[p].display == wanted) return table.rows[p].displayModel;
    return 0;
}

bool PrinterNetwork::QueryPrinter(int printer) {
    try {
        bool answered = false;
        int queries = 0;
        do {
            QString answer;
            binding_.PrinterCommand(printer, QStringLiteral("QM "), &answer);
            ++queries;
            if (answer.contains(QLatin1String("Error2"))) return false;
            answered = HasY(answer);
        } while (!answered && queries < context_.maxConnects);
        if (answered) binding_.PrinterAnswered = true;
        return answered;
    } catch (const std::exception&) {
        return false;
    }
}

int PrinterNetwork::PollPresence() {
    binding_.PrinterAnswered = false;
    for (int p = 1; p <= count(); ++p)
        state[p].present = false;
    int answered = 0;
    try {
        for (int p = 1; p <= count(); ++p) {
            state[p].present = QueryPrinter(p);
            answered += state[p].present ? 1 : 0;
        }
    } catch (const std::exception&) {
    }
    return answered;
}

int PrinterNetwork::InitPrinters() {
    try {
        for (int p = 1; p <= count(); ++p) {
            state[p].present = false;
            state[p].online = false;
        }
        PollPresence();
        if (!binding_.PrinterAnswered || !binding_.PrinterCommandOk) return 0;
        for (int p = 1; p <= count(); ++p) {
            if (state[p].present) {
                state[p].online = true;
                InitSequence(p);
            }
        }
        allOffLine = false;
        return 2;
    } catch (const std::exception&) {
        return 3;
    }
}

void PrinterNetwork::InitSequence(int printer) {
    if (printer < 1 || printer > count() || !state[printer].present) return;
    const QString answer = ReadBuffer(printer, 1);
    if (!HasY(answer)) {
        state[printer].nextSeq = 1;
        state[printer].online = false;
        return;
    }
    state[printer].nextSeq = NextRecord(AnswerFieldInt(AnswerFields(answer), 5, 1));
    state[printer].online = true;
}

QString PrinterNetwork::ReadBuffer(int printer, int record) {
    if (!binding_.PrinterAnswered) return {};
    try {
        const QString command = QStringLiteral("FPRN %1 GB %2").arg(printer).arg(record > 0 ? record : 0);
        QString answer;
        binding_.NuvraComAnswer(command, &answer);
        const int zero = answer.indexOf(QChar(0));
        return zero < 0 ? answer : answer.left(zero);
    } catch (const std::exception&) {
        return QStringLiteral("N");
    }
}

bool PrinterNetwork::PollTicketEvents(PollRecords* records) {
    bool retryOffLine = false;
    if (++offlinePollCounter > 1) {
        offlinePollCounter = 0;
        retryOffLine = true;
    }
    records->fill(TPrnRec());
    allOffLine = true;
    bool anyY = false;

    for (int p = 1; p <= count() && !context_.shuttingDown; ++p) {
        if (allOffLine) context_.clock->dispatchEvents(0);
        PrinterState& s = state[p];
        TPrnRec& rec = (*records)[p];
        if (!s.present || (!s.online && !retryOffLine)) continue;

        QString answer = ReadBuffer(p, s.nextSeq);
        if (!HasY(answer)) {
            if (context_.shuttingDown) break;
            binding_.WaitPumping(RETRY_WAIT_MS);
            answer = ReadBuffer(p, s.nextSeq);
        }
        rec.RawAnswer = answer;

        if (!HasY(answer)) {
            if (s.online) rec.Status = STATUS_OFF_LINE;
            s.generation = 0;
            s.online = false;
            if (GetPrinterCount() == 0) allOffLine = true;
            continue;
        }

        anyY = true;
        if (s.generation == 0) s.generation = PrinterGeneration(p);
        rec.OutOfTickets = OutOfTickets(p);
        allOffLine = false;
        const QStringList fields = AnswerFields(answer);
        rec.PrinterSeq = AnswerFieldInt(fields, 4, 0);
        rec.RecordSeq = AnswerFieldInt(fields, 5, 1);

        if (!s.online) {
            s.online = true;
            rec.Status = STATUS_BACK_ON_LINE;
            if (rec.RecordSeq == 0) {
                s.nextSeq = 1;
                rec.Status = STATUS_RESTARTED;
            }
        }
        if (rec.PrinterSeq - rec.RecordSeq == 1 || (rec.PrinterSeq == 1 && rec.RecordSeq == RECORDS) ||
            rec.RecordSeq == 0)
            continue;

        rec.TckNo = AnswerFieldInt(fields, 1, 0);
        rec.NumTcks = AnswerFieldInt(fields, 2, 1);
        rec.ValueText = AnswerFieldText(fields, 3);
        rec.SeqNo = AnswerFieldInt(fields, 6, 0);
        rec.SeqID = AnswerFieldInt(fields, 7, 0);
        rec.Printer = p;
        s.nextSeq = NextRecord(s.nextSeq);
    }
    return anyY;
}

bool PrinterNetwork::DetectNewPrinter() {
    for (int p = 1; p <= count(); ++p) {
        const QString version = GetPrinterVersion(p);
        if (version.contains(QLatin1Char('Z')) && !state[p].present) {
            state[p].present = true;
            state[p].online = true;
            InitSequence(p);
            return true;
        }
    }
    return false;
}

QString PrinterNetwork::GetPrinterVersion(int printer) {
    QString answer;
    binding_.PrinterCommand(printer, QStringLiteral("GV "), &answer);
    return answer.toUpper().contains(QLatin1String("ERROR")) ? QStringLiteral("Error") : answer;
}

QString PrinterNetwork::GetOrvikVersion() {
    QString answer;
    switch (binding_.NuvraComAnswer(QStringLiteral("GV "), &answer)) {
    case 1:
        return answer;
    case -1:
        return {};
    default:
        return QStringLiteral("Error");
    }
}

int PrinterNetwork::PrinterGeneration(int printer) {
    return MkGeneration(GetPrinterVersion(printer), context_.mk4Digit);
}

int PrinterNetwork::GetPrinterCount() const {
    int online = 0;
    for (int p = 1; p <= count(); ++p)
        online += state[p].online ? 1 : 0;
    return online;
}

bool PrinterNetwork::OutOfTickets(int printer) {
    QString answer;
    binding_.PrinterCommand(printer, QStringLiteral("GS "), &answer);
    const int x = answer.indexOf(QLatin1Char('x'));
    if (x < 0) return false;
    bool ok = false;
    const int bits = answer.mid(x + 1).toInt(&ok, 16);
    return ok && (bits & 0x40) != 0;
}

QString PrinterNetwork::CleanText(const QString& text) {
    QString clean = text;
    for (QChar& c : clean)
        if (c.unicode() < 32 || c.unicode() > 125) c = QLatin1Char(' ');
    return clean;
}

bool PrinterNetwork::IsCounted(const QString& notCounted, int ticket) {
    const QStringList items = notCounted.split(QLatin1Char(','));
    for (int i = 0; i < items.size(); ++i) {
        if (items[i].isEmpty()) break;
        if (i == 0 && items[i].contains(QLatin1Char('*'))) return false;
        bool ok = false;
        if (items[i].trimmed().toInt(&ok) == ticket && ok) return false;
    }
    return true;
}
