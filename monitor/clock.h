// The monitor's time: the 32-bit millisecond tick that response times and waits are counted on
// (it wraps to 0 after 49.7 days), the wall clock, the session log's high-resolution counter, and
// the two ways of waiting. Tests put a manual clock in its place.
#pragma once

#include <QDateTime>
#include <QtGlobal>

class MonitorClock {
  public:
    virtual ~MonitorClock() = default;

    virtual quint32 tickCount() = 0;
    virtual QDateTime now() = 0;
    // A monotonic counter and its counts per second; a frequency of 0 means there is none.
    virtual qint64 counter() = 0;
    virtual qint64 counterFrequency() = 0;
    // Dispatches the pending events of this thread; when there are none, blocks at most maxMs
    // for the next one. Never spins.
    virtual void dispatchEvents(quint32 maxMs) = 0;
    // Blocks without dispatching anything.
    virtual void sleep(quint32 ms) = 0;
};

class SystemClock final : public MonitorClock {
  public:
    quint32 tickCount() override;
    QDateTime now() override;
    qint64 counter() override;
    qint64 counterFrequency() override;
    void dispatchEvents(quint32 maxMs) override;
    void sleep(quint32 ms) override;
};
