// What every part of the monitor shares: its clock and session log, the settings read at start
// that the command routine and the printer polls obey, and the application's shutdown flag.
#pragma once

#include <QChar>
#include <QString>

#include <functional>

#include "monitor/clock.h"
#include "monitor/session_log.h"

// Colour codes of console lines: positive blue, negative red, zero black.
constexpr int CONSOLE_NORMAL = 0;
constexpr int CONSOLE_BLUE = 1;
constexpr int CONSOLE_RED = -1;

struct MonitorContext {
    MonitorClock* clock = nullptr;
    SessionLog* log = nullptr;

    bool debug = false;  // registry "Debug" = 1: diagnostic lines go to the session log
    bool remote = false; // the server runs on another computer
    bool shuttingDown = false;
    quint32 timeoutMs = 5000; // registry "Timeout": the response-time limit of a command
    int maxConnects = 1;      // registry "MaxConnects": presence queries per printer
    QChar mk4Digit = QLatin1Char('0');
    bool lastServerState = false; // whether the previous communication tick reached the server

    // The main window's console.
    std::function<void(const QString& text, int colour)> console;

    void diagnostic(const QString& line) const {
        if (debug && log) log->write(line);
    }
    void consoleLine(const QString& text, int colour = CONSOLE_NORMAL) const {
        if (console) console(text, colour);
    }
};
