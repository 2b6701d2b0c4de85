// scanner_peer: the simulated scanner as a program, for trying the host
// program without a scanner. See README, "Scanner devices".

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "peers/scanner/ScannerPeer.h"

namespace {

// The type a signal handler may portably write; volatile makes the loop in main() read it afresh.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

// Returns the exit code, so that main() can print the text and leave in one statement.
int usage()
{
    std::fprintf(stderr,
                 "usage: scanner_peer [--bind ADDR] [--port N] [--name T] [--model T] [--firmware T]\n"
                 "                    [--serial T] [--step-ms N] [--fail STEP] [--slow STEP:MS] [--hang STEP]\n"
                 "                    [--malformed STEP] [--drop]\n"
                 "steps: scanner-infos connect state orientation compensation parameters disconnect\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    scannerpeer::ScannerPeer::Options options;
    // Fixed port and slower steps than the class defaults, for use by hand: a compensation of 12
    // targets takes about 2.4 seconds.
    options.port = 8080;
    options.stepMs = 200;
    // Collected first, because the peer can be built only once all options are known.
    std::vector<std::pair<std::string, scannerpeer::Fault>> faults;
    bool drop = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It exits directly when none is left, since a lambda cannot return from main().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--bind")
            options.bindAddress = value();
        else if (arg == "--port")
            options.port = static_cast<uint16_t>(std::atoi(value().c_str()));
        else if (arg == "--name")
            options.name = value();
        else if (arg == "--model")
            options.model = value();
        else if (arg == "--firmware")
            options.firmwareVersion = value();
        else if (arg == "--serial")
            options.serialNumber = value();
        else if (arg == "--step-ms")
            options.stepMs = std::atoi(value().c_str());
        else if (arg == "--fail")
            faults.push_back({value(), scannerpeer::Fault::fail()});
        else if (arg == "--hang")
            faults.push_back({value(), scannerpeer::Fault::hang()});
        else if (arg == "--malformed")
            faults.push_back({value(), scannerpeer::Fault::reply(200, "{not json")});
        else if (arg == "--slow") {
            // "compensation:3000" gives the step "compensation" and a delay of 3000 ms.
            const std::string stepAndDelay = value();
            const size_t colon = stepAndDelay.find(':');
            if (colon == std::string::npos)
                return usage();
            faults.push_back({stepAndDelay.substr(0, colon),
                              scannerpeer::Fault::slow(std::atoi(stepAndDelay.c_str() + colon + 1))});
        } else if (arg == "--drop")
            drop = true;
        else
            return usage();
    }
    scannerpeer::ScannerPeer peer(options);
    // Construction does not report a failure to listen, for example on a port in use, so it is
    // asked for here.
    if (!peer.running()) {
        std::fprintf(stderr, "scanner_peer: cannot listen on %s:%u\n", options.bindAddress.c_str(), options.port);
        return 1;
    }
    // If a step was named more than once, its last fault wins.
    for (auto& [step, fault] : faults)
        peer.setFault(step, fault);
    peer.setDropConnections(drop);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Prints the port in use, which differs from the option when that is 0. The flush matters when
    // output goes to a pipe, where the line would otherwise stay buffered while the program waits.
    std::printf("listening on http://%s:%u\n", options.bindAddress.c_str(), peer.port());
    std::fflush(stdout);
    while (!stopRequested)
        pause();
    // Leaving main() destroys the peer, which wakes waiting handlers and stops the server.
    return 0;
}
