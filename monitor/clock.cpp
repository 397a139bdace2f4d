#include "monitor/clock.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {
using Steady = std::chrono::steady_clock;
}

quint32 SystemClock::tickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch());
    return static_cast<quint32>(ms.count());
}

QDateTime SystemClock::now() {
    return QDateTime::currentDateTime();
}

qint64 SystemClock::counter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

qint64 SystemClock::counterFrequency() {
    return 1000000000;
}

// The timer is what ends the blocking wait when nothing else arrives; every other event ends it
// earlier, and the caller decides whether to wait again.
void SystemClock::dispatchEvents(quint32 maxMs) {
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    if (!dispatcher) {
        sleep(maxMs);
        return;
    }
    if (maxMs == 0) {
        dispatcher->processEvents(QEventLoop::AllEvents);
        return;
    }
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(static_cast<int>(qMin<quint32>(maxMs, 24u * 3600 * 1000)));
    dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void SystemClock::sleep(quint32 ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
