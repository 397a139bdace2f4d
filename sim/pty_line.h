// A simulated device line on a pty pair: the simulator serves the master end from its own thread,
// and the slave path is what a program under test opens as its serial port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pty.h"
#include "sim/runner.h"

namespace nvsim {

class PtyLine {
  public:
    // Null when the pty cannot be made or the runner does not start. The seed is the line's (noise
    // and customers).
    static std::unique_ptr<PtyLine> open(const NetworkConfig& network, RunnerOptions options = {},
                                         std::uint32_t seed = 1);
    // Stops the runner before the device and the pair go.
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    SimLine& line() { return line_; }
    LineRunner& runner() { return *runner_; }
    const std::string& slave_path() const { return pty_->slave_path(); }

  private:
    PtyLine(const NetworkConfig& network, std::uint32_t seed) : line_(network, seed) {}

    SimLine line_;
    std::unique_ptr<platform::PtyPair> pty_;
    std::unique_ptr<platform::SerialDevice> far_end_;
    std::unique_ptr<LineRunner> runner_;
};

} // namespace nvsim
