// The session log: diagnostic lines of the command routine, the connect step and the server check,
// written only while debug logging is on, into "Log/<program>.txt" in the program folder. Each
// line carries its time of day and the milliseconds since the session (or the last timer reset)
// began:
//
//   Session started at : 12/12/25 10:15:02.123
//   High performance counter is ACTIVE
//   Timer has been reset
//   10:15:03.623, 0001500 msecs : NuvraComAnswer(1), Cmd = GV
//
// A log larger than 5120 bytes is moved to "<program>.old" before it is opened. Every line is
// flushed at once, so it survives an abrupt end of the program.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>

#include <functional>

class MonitorClock;

class SessionLog {
  public:
    static constexpr qint64 ROTATE_BYTES = 5120;

    // programName: the program file's name; the log is that name with ".txt".
    SessionLog(MonitorClock& clock, const QString& programFolder, const QString& programName);

    // Opens the file; only the first successful call does anything. False when it is not open.
    bool open();
    // Empties the log so that it holds only this session from here on.
    void startSession();
    // One diagnostic line. A file that cannot be opened is reported once through the error box;
    // after that the log stays silent.
    void write(const QString& message);
    void resetTimer();
    // Milliseconds since the session's start, and that instant as a time of day.
    qint64 elapsedMs();
    QDateTime elapsedTime();

    QString filePath() const;
    bool isOpen() const { return file_.isOpen(); }
    bool isDisabled() const { return disabled_; }
    // Called (with the text to show) when the file cannot be opened; by default nothing is shown.
    void setErrorBox(std::function<void(const QString&)> box) { errorBox_ = std::move(box); }

  private:
    void writeLine(const QString& line);
    void writeSessionLine();

    MonitorClock& clock_;
    QString folder_;
    QString baseName_;
    QFile file_;
    bool disabled_ = false;
    bool firstOpen_ = true;
    qint64 frequency_ = 0; // counts per second, 0 without a counter
    qint64 counterStart_ = 0;
    QDateTime startTime_;
    std::function<void(const QString&)> errorBox_;
};
