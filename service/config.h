// ecfd's configuration: a JSON file a person edits, and the same settings
// from the command line.
#pragma once

#include <string>
#include <vector>

#include "core.h"

namespace ecfd {

// Where this platform keeps them: /etc/ecfd/ecfd.conf and
// /var/lib/ecfd/journal.db; on Windows both in %ProgramData%\ecfd.
std::string DefaultConfigFile();
std::string DefaultJournal();

struct Config {
    std::vector<std::string> listen; // host:port, [v6]:port; empty: loopback on 8765
    std::string journal = DefaultJournal();
    std::string tokenFile; // required to listen beyond loopback
    int keepDays = 400;    // final receipts older than this are pruned
    size_t queueLimit = 64;
    size_t maxBodyBytes = 256 * 1024;
    int maxJsonDepth = 16;
    int readTimeoutSeconds = 10; // a client slower than this is cut
    // Clients that would hold the service: a request (its line, headers and
    // body) arrives whole within requestTimeoutSeconds of its first byte,
    // its line and headers within maxHeaderBytes; one client address (an
    // IPv6 /64) keeps at most maxConnectionsPerClient connections waiting
    // for or sending a request, all together at most half of
    // maxConnections (connections served at once; more wait their turn).
    int requestTimeoutSeconds = 20;
    size_t maxHeaderBytes = 64 * 1024;
    int maxConnectionsPerClient = 64;
    int maxConnections = 256;
    int callTimeoutSeconds = 300; // a worker silent for longer is ended (the
                                  // longest library time-out is 240 s)
    std::string apiDir;           // api/*.json; empty: this installation's
    std::vector<PrinterConfig> printers;

    // Web POS pages allowed to call from a browser ("https://pos.example").
    std::vector<std::string> allowOrigins;
    // Set by --emulate: where the emulated printers' paper and line logs are.
    std::string emulatorDir;
};

// Reads FILE into `cfg` (keeping what it does not set); false with a
// message naming the file and the field.
bool LoadConfig(const std::string& file, Config* cfg, std::string* err);
// ID=MODEL:PORT
bool ParsePrinterArg(const std::string& arg, PrinterConfig* p, std::string* err);
// Splits host:port ("[::1]:8765", "127.0.0.1:8765", "0.0.0.0"); false when bad.
bool ParseListen(const std::string& s, std::string* host, int* port);
bool IsLoopback(const std::string& host);
// A printer's id: letters, digits, '-' and '_', at most kPrinterIdMax; the
// configuration and the HTTP paths hold ids to this one rule.
constexpr size_t kPrinterIdMax = 32;
bool ValidPrinterId(const std::string& id);
// An origin as browsers send it ("https://pos.example", "http://127.0.0.1:8080"):
// scheme, host, optional port, nothing else.
bool ValidOrigin(const std::string& origin);

} // namespace ecfd
