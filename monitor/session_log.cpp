#include "monitor/session_log.h"

#include <QDir>
#include <QFileInfo>

#include "monitor/clock.h"

SessionLog::SessionLog(MonitorClock& clock, const QString& programFolder, const QString& programName)
    : clock_(clock), folder_(programFolder + QStringLiteral("/Log")),
      baseName_(QFileInfo(programName).completeBaseName()), frequency_(clock.counterFrequency()),
      startTime_(clock.now()) {}

QString SessionLog::filePath() const {
    return folder_ + QLatin1Char('/') + baseName_ + QStringLiteral(".txt");
}

bool SessionLog::open() {
    if (file_.isOpen()) return true;
    const QString path = filePath();
    if (QDir().mkpath(folder_) && QFileInfo(path).size() > ROTATE_BYTES) {
        const QString old = folder_ + QLatin1Char('/') + baseName_ + QStringLiteral(".old");
        QFile::remove(old);
        QFile::rename(path, old);
    }
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
        disabled_ = true;
        return false;
    }
    disabled_ = false;
    startTime_ = clock_.now();
    writeSessionLine();
    if (firstOpen_) {
        writeLine(QStringLiteral("High performance counter is%1 ACTIVE")
                      .arg(frequency_ > 0 ? QString() : QStringLiteral(" NOT")));
        resetTimer();
        firstOpen_ = false;
    }
    return true;
}

void SessionLog::startSession() {
    if (!open() || disabled_) return;
    file_.close();
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        disabled_ = true;
        return;
    }
    startTime_ = clock_.now();
    writeSessionLine();
}

void SessionLog::write(const QString& message) {
    if (disabled_) return;
    if (!open()) {
        if (errorBox_) errorBox_(QStringLiteral("Unable To open Log file.\r(Possible sharing violation?)"));
        return;
    }
    const qint64 elapsed = elapsedMs();
    const QString stamp = startTime_.addMSecs(elapsed).toString(QStringLiteral("hh:mm:ss.zzz")) +
                          QStringLiteral(", %1 msecs").arg(elapsed, 7, 10, QLatin1Char('0'));
    writeLine(stamp + QStringLiteral(" : ") + message);
}

void SessionLog::resetTimer() {
    if (!file_.isOpen() || disabled_) return;
    writeLine(QStringLiteral("Timer has been reset"));
    if (frequency_ > 0)
        counterStart_ = clock_.counter();
    else
        startTime_ = clock_.now();
}

qint64 SessionLog::elapsedMs() {
    if (frequency_ > 0) return (clock_.counter() - counterStart_) * 1000 / frequency_;
    return startTime_.msecsTo(clock_.now());
}

QDateTime SessionLog::elapsedTime() {
    return startTime_.addMSecs(elapsedMs());
}

void SessionLog::writeSessionLine() {
    writeLine(QStringLiteral("Session started at : ") +
              startTime_.toString(QStringLiteral("dd/MM/yy hh:mm:ss.zzz")));
}

void SessionLog::writeLine(const QString& line) {
    file_.write(line.toUtf8() + '\n');
    file_.flush();
}
