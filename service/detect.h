// `ecfd detect`: which serial ports have a printer behind them, and of
// which model.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace ecfd {

struct Probe {
    std::string port;
    std::string model;   // empty: nothing answered
    int status = 0;      // the printer's status byte
    std::string meaning; // or why nothing answered / why skipped
    bool skipped = false;
};

// The machine's serial ports: /dev/ttyS*, ttyUSB*, ttyACM* and the
// /dev/serial/by-id names (a by-id name stands for the port it points at).
std::vector<std::string> SerialPorts();

// Probes every port at once, each with each model's status command in
// turn; a port that a configured printer holds is never opened. Every
// exchange is given `callMs` (the worker is ended after that).
std::vector<Probe> DetectPrinters(const std::string& self, const std::vector<std::string>& ports,
                                  const std::vector<PrinterConfig>& configured, int callMs);

// The configuration block for what answered.
std::string DetectConfigBlock(const std::vector<Probe>& probes);

} // namespace ecfd
