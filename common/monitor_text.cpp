#include "common/monitor_text.h"

#include <QLocale>

#include <cmath>

namespace {

// "*d" and "*-": a digit alone, or a blank; right-aligned on the numeric display.
bool SpecialText(const QString& text, int model, QString* out) {
    if (text.size() != 2 || text[0] != QLatin1Char('*')) return false;
    const QString pad = model == DISPLAY_NUMERIC ? QString(8, QLatin1Char(' ')) : QString();
    if (text[1].isDigit() && text[1].unicode() < 128) {
        *out = pad + text[1];
        return true;
    }
    if (text[1] == QLatin1Char('-')) {
        *out = pad + QLatin1Char(' ');
        return true;
    }
    return false;
}

QString NumericFormat(const QString& text) {
    const QString zero = QStringLiteral("        0");
    if (text.trimmed().isEmpty()) return QString(9, QLatin1Char(' '));
    QString local = text;
    const int dot = local.indexOf(QLatin1Char('.'));
    QLocale locale;
    if (dot >= 0) local.replace(dot, 1, locale.decimalPoint());
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    double v = locale.toDouble(local.trimmed(), &ok);
    if (!ok || !std::isfinite(v) || v < -0.001) return zero;
    v += 0.001;
    const double whole = std::trunc(v);
    const int hundredths = static_cast<int>(std::trunc((v - whole) * 100.0));
    const QString digits = QString::number(whole, 'f', 0).left(3);
    return digits.rightJustified(5, QLatin1Char(' ')) + QStringLiteral("  ") +
           QString::number(hundredths).rightJustified(2, QLatin1Char('0'));
}

bool DecimalInt(const QString& text, int* value) {
    int i = 0;
    if (!text.isEmpty() && (text[0] == QLatin1Char('-') || text[0] == QLatin1Char('+'))) i = 1;
    if (i == text.size()) return false;
    for (int j = i; j < text.size(); ++j)
        if (text[j] < QLatin1Char('0') || text[j] > QLatin1Char('9')) return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

} // namespace

QStringList AnswerFields(const QString& answer) {
    const int y = answer.indexOf(QLatin1Char('Y'));
    if (y < 0) return {};
    return answer.mid(y + 2).split(QLatin1Char(' '));
}

int AnswerFieldInt(const QStringList& fields, int number, int fallback) {
    int value = 0;
    if (number < 1 || number > fields.size() || !DecimalInt(fields[number - 1], &value)) return fallback;
    return value;
}

QString AnswerFieldText(const QStringList& fields, int number) {
    return number >= 1 && number <= fields.size() ? fields[number - 1] : QString();
}

int MkGeneration(const QString& version, QChar mk4Digit) {
    const int z = version.indexOf(QLatin1Char('Z'));
    if (z < 0) return 0;
    for (int i = z; i + 1 < version.size(); ++i) {
        const QChar c = version[i];
        const QChar next = version[i + 1];
        if (c < QLatin1Char('1') || c > QLatin1Char('9') || next < QLatin1Char('0') ||
            next > QLatin1Char('9'))
            continue;
        if (c == QLatin1Char('7')) return 2;
        if (c == QLatin1Char('8')) return 3;
        return c == mk4Digit ? 4 : 0;
    }
    return 0;
}

bool IsDozVersion(const QString& version) {
    return version.contains(QLatin1String("DOZ"));
}

QString DisplayFormat(const QString& text, int model) {
    QString special;
    if (SpecialText(text, model, &special)) return special;
    if (model == DISPLAY_MATRIX) return text.isEmpty() ? QString(17, QLatin1Char('*')) : text;
    if (model == DISPLAY_NUMERIC) return text.isEmpty() ? QStringLiteral("  888  88") : NumericFormat(text);
    return {};
}

QString FillerText(int model) {
    return DisplayFormat(QString(), model);
}

QString ScrollFormat(const QString& text) {
    const int tab = text.indexOf(QLatin1Char('\t'));
    QString code = tab < 0 ? QString() : text.left(tab).toUpper();
    QString body = text.mid(tab + 1);
    if (code.size() != 2) code = QStringLiteral("C0");
    QChar letter = code[0];
    if (letter != QLatin1Char('C') && letter != QLatin1Char('L') && letter != QLatin1Char('M') &&
        letter != QLatin1Char('R'))
        letter = QLatin1Char('C');
    const QChar sign = code[1] == QLatin1Char('1') ? QLatin1Char('+') : QLatin1Char('-');
    QString special;
    if (SpecialText(body, DISPLAY_MATRIX, &special)) body = special;
    return QStringLiteral("P") + letter + QStringLiteral(" F") + sign + QStringLiteral(" I ") + body;
}

QString ScrollCode(QChar alignment, bool flashing) {
    return QString(alignment) + (flashing ? QLatin1Char('1') : QLatin1Char('0'));
}
