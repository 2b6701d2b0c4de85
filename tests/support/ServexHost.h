#pragma once

// Starts the whole host in-process the way the host program does (host
// runtime with its UI thread, library load, the set-up functions, the HTTP
// server on a free loopback port) and tears it down again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Host/app/HostRuntime.h"

namespace testsupport {

class ServexHost {
public:
    struct Options {
        std::string appName = "KAVEN";
        std::filesystem::path resources; // empty: a fresh empty folder
        std::filesystem::path configDir; // empty: a fresh folder, removed with the host
        std::filesystem::path project{}; // a project (entry file or directory) opened at start
    };

    // `hostOptions` sets the host runtime's further options (such as its log
    // file); its name and data directory come from `options` and the host.
    explicit ServexHost(Options options, Yx::HostRuntime::Options hostOptions = {});
    ServexHost() : ServexHost(Options{}) {}
    ~ServexHost();
    ServexHost(const ServexHost&) = delete;
    ServexHost& operator=(const ServexHost&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    Yx::HostRuntime& runtime() { return *runtime_; }

    // Runs the tear-down functions (jobs, services) without stopping the server.
    void tearDownLibrary();

private:
    std::filesystem::path dataDir_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
    uint16_t port_ = 0;
    bool tornDown_ = false;
};

} // namespace testsupport
