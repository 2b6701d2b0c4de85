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
        // The program's folder (languages, apps, help beside it); empty: a
        // fresh folder, see programDir().
        std::filesystem::path programDir = {};
        std::filesystem::path project{}; // a project (entry file or directory) opened at start
    };

    // `hostOptions` sets the host runtime's further options (such as its log
    // file); its name comes from `options`. Without a data directory there,
    // the host makes a fresh one and removes it at the end; a given one is
    // kept, so that a second host can start on it (settings, recent files).
    explicit ServexHost(Options options, Yx::HostRuntime::Options hostOptions = {});
    ServexHost() : ServexHost(Options{}) {}
    ~ServexHost();
    ServexHost(const ServexHost&) = delete;
    ServexHost& operator=(const ServexHost&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    Yx::HostRuntime& runtime() { return *runtime_; }
    const std::filesystem::path& dataDir() const { return dataDir_; }
    const std::filesystem::path& programDir() const { return programDir_; }

    // Runs the tear-down functions (jobs, services) without stopping the server.
    void tearDownLibrary();

private:
    std::filesystem::path dataDir_;
    bool ownDataDir_ = true;
    std::filesystem::path programDir_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
    uint16_t port_ = 0;
    bool tornDown_ = false;
};

} // namespace testsupport
