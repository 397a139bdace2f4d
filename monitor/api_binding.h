// The client library, loaded at run time and bound by name, and the one routine every command of
// the monitor goes through.
//
// NuvraComAnswer sends a command with NuvraCommandAnswer and retries a failure at once, up to three
// attempts (one for a Z-report command). A first attempt that failed after more than the
// response-time limit is not retried: the result is -1. Answers of report commands get a
// 4000-character buffer, all others 255.
#pragma once

#include <QString>

#include <cstdint>

#include "api/nvapi32.h"
#include "platform/shared_library.h"

struct MonitorContext;

class ApiBinding {
  public:
    // The seven entry points, by their export names; all must be there for the binding to count.
    struct Entries {
        decltype(&::NuvraBegin) NuvraBegin = nullptr;
        decltype(&::NuvraCommandAnswer) NuvraCommandAnswer = nullptr;
        decltype(&::NuvraDisconnect) NuvraDisconnect = nullptr;
        decltype(&::NuvraEnd) NuvraEnd = nullptr;
        decltype(&::NuvraErrorShowMsgBox) NuvraErrorShowMsgBox = nullptr;
        decltype(&::NuvraSetHwnd) NuvraSetHwnd = nullptr;
        decltype(&::NuvraTcpIpEvent) NuvraTcpIpEvent = nullptr;
        bool complete() const;
    };

    static constexpr int ANSWER_CHARS = 255;
    static constexpr int REPORT_ANSWER_CHARS = 4000;
    static constexpr int ATTEMPTS = 3;

    // The library is looked up by its file name in the ordinary search order: the installed
    // monitor finds the installed library, the build tree's programs the build tree's through
    // their run path.
    explicit ApiBinding(MonitorContext& context,
                        const QString& libraryName = QStringLiteral("libnvapi32.so"));
    ~ApiBinding();
    ApiBinding(const ApiBinding&) = delete;
    ApiBinding& operator=(const ApiBinding&) = delete;

    // True only when this call loaded the library and bound all seven entry points; false when it
    // was loaded already or could not be loaded (then nothing stays loaded).
    bool LoadApiLibrary();
    void FreeApiLibrary();
    bool isBound() const { return bound_; }
    // Entry points given by the caller instead of a loaded library (tests, benchmarks); they count
    // as bound until FreeApiLibrary.
    void bindEntries(const Entries& entries);

    // 1 answered, 0 failed, -1 the first attempt failed after more than the response-time limit.
    // On anything but 1 the answer is "Error : " + command.
    int NuvraComAnswer(const QString& command, QString* answer);
    // The answer holds the server's answer, "Error" (failed) or "Error2" (too slow).
    void SendDeviceCommand(int number, const QString& prefix, const QString& text, QString* answer);
    // "FPRN <printer> <text>"; an "ST" command is followed by a 20 ms wait.
    void PrinterCommand(int printer, const QString& text, QString* answer);
    // "DISP <display> PC I <text>", or "DISP <|display|> <text>" for a negative number.
    void DisplayCommand(int display, const QString& text, QString* answer);
    // Keeps dispatching events for ms milliseconds on the 32-bit tick; a tick that wraps past
    // 0 ends the wait early. Blocks between events, so it costs no processor time.
    void WaitPumping(quint32 ms);

    // NuvraSetHwnd and NuvraDisconnect while bound; otherwise nothing happens.
    void SetHwnd(NuvraWindow window);
    void Disconnect();

    // Link flags.
    bool CommEstablished = false;  // some command was answered, or a server check found the server
    bool PrinterAnswered = false;  // a printer answered the presence query of the current poll
    bool PrinterCommandOk = false; // a command with "FPRN " was answered once
    QString LastAnswer;            // of SendDeviceCommand

  private:
    MonitorContext& context_;
    QString libraryName_;
    platform::SharedLibrary library_;
    bool loaded_ = false;
    bool bound_ = false;
    Entries entries_;
};
