#pragma once

// A simulated laser scanner on the project's HTTP server: it answers the
// scanner web API's identity query and the on-site compensation protocol of
// the host's compensation controller (README, "Scanner devices"), keeps a
// scanner state, and can be told to fail a step, answer slowly, never
// answer, answer with a reply of its caller's choice, or drop connections.
// Tests start it in-process; scanner_peer (main.cpp) runs it by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Reqhub {
class HttpServer;
class RequestCallback;
}

namespace scannerpeer {

// One compensation target as the scanner sees it. Residuals are the angular
// errors measured on the target, in millidegrees: before the compensation
// they carry the scanner's current offsets, after it only what no parameter
// explains (the target's own noise).
struct Target {
    int id = 0;
    bool valid = true;      // found and measured
    bool used = true;       // taken into the optimisation (valid and no outlier)
    double noisePhi = 0.0;  // residual left after the compensation
    double noiseTheta = 0.0;
    double elevationDeg = 0.0;
};

// What a step does instead of its normal work.
struct Fault {
    enum class Kind {
        None,
        Fail,  // answers 500 {"Error": message}
        Slow,  // waits delayMs, then works as usual
        Hang,  // never answers; ends when the client goes away or the peer stops
        Reply, // answers status and body exactly as given (malformed replies)
    };
    Kind kind = Kind::None;
    int delayMs = 0;
    int status = 200;
    std::string body;
    std::string message = "simulated failure";

    static Fault fail(std::string message = "simulated failure")
    {
        Fault f;
        f.kind = Kind::Fail;
        f.message = std::move(message);
        return f;
    }
    static Fault slow(int delayMs)
    {
        Fault f;
        f.kind = Kind::Slow;
        f.delayMs = delayMs;
        return f;
    }
    static Fault hang()
    {
        Fault f;
        f.kind = Kind::Hang;
        return f;
    }
    static Fault reply(int status, std::string body)
    {
        Fault f;
        f.kind = Kind::Reply;
        f.status = status;
        f.body = std::move(body);
        return f;
    }
};

class ScannerPeer {
public:
    struct Options {
        // Address and port to listen on (port 0: a free one).
        std::string bindAddress = "127.0.0.1";
        uint16_t port = 0;
        std::string name = "Simulated scanner";
        std::string model = "SIM-X1";
        std::string firmwareVersion = "2.4.1";
        std::string serialNumber = "SIM000001";
        // Pause per target of a compensation run and per orientation step.
        int stepMs = 5;
        // Offsets of the scanner's angles (millidegrees) before a compensation.
        double phiOffset = 9.0;
        double thetaOffset = -6.0;
    };

    // The step names that faults are set for.
    static constexpr const char* INFO = "scanner-infos";
    static constexpr const char* CONNECT = "connect";
    static constexpr const char* STATE = "state";
    static constexpr const char* ORIENTATION = "orientation";
    static constexpr const char* COMPENSATION = "compensation";
    static constexpr const char* PARAMETERS = "parameters";
    static constexpr const char* DISCONNECT = "disconnect";

    explicit ScannerPeer(Options options);
    ScannerPeer() : ScannerPeer(Options{}) {}
    ~ScannerPeer();
    ScannerPeer(const ScannerPeer&) = delete;
    ScannerPeer& operator=(const ScannerPeer&) = delete;

    bool running() const;
    uint16_t port() const;
    const Options& options() const { return options_; }

    void setFault(const std::string& step, Fault fault);
    void clearFaults();
    // While on, every new connection is closed as soon as it is accepted.
    void setDropConnections(bool drop);

    // The scanner's state.
    void setBattery(int percent, bool charging);
    void setSdCard(bool inserted, bool accessible, int64_t freeBytes);
    void setTemperature(double celsius, int status);
    // Seconds since 1970 (UTC) of the last on-site compensation; -1: never.
    void setLastCompensation(double seconds);
    void setOnSiteLevel(int level);
    double lastCompensation() const;
    int onSiteLevel() const;
    double phiOffset() const;
    double thetaOffset() const;

    // The targets of a compensation run and the residuals of one target
    // before the compensation at the current offsets.
    std::vector<Target> targets() const;
    static double residualPhiBefore(const Target& target, double phiOffset);
    static double residualThetaBefore(const Target& target, double thetaOffset);

    // "METHOD /path" of every request served, in arrival order.
    std::vector<std::string> requests() const;
    // What happened ("connected", "oriented", "compensated", "compensation cancelled",
    // "parameters applied", "disconnected", "connection dropped").
    std::vector<std::string> events() const;
    bool waitForEvent(const std::string& event, std::chrono::milliseconds timeout) const;
    // Whether a session is open.
    bool connected() const;

private:
    class Router;
    void handle(const std::string& step, Reqhub::RequestCallback& request, const std::string& body);
    bool applyFault(const std::string& step, Reqhub::RequestCallback& request);
    bool checkSession(Reqhub::RequestCallback& request);
    void record(const std::string& event);
    // Sleeps, waking early when the run is cancelled or the peer stops; false then.
    bool pause(int ms, Reqhub::RequestCallback& request);

    void info(Reqhub::RequestCallback& request);
    void connect(Reqhub::RequestCallback& request, const std::string& body);
    void state(Reqhub::RequestCallback& request);
    void orientation(Reqhub::RequestCallback& request);
    void compensation(Reqhub::RequestCallback& request);
    void cancel(Reqhub::RequestCallback& request);
    void parameters(Reqhub::RequestCallback& request);
    void disconnect(Reqhub::RequestCallback& request);

    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Fault> faults_;
    bool drop_ = false;
    bool stopping_ = false;
    std::string session_;
    uint64_t sessionCounter_ = 0;
    bool oriented_ = false;
    bool compensated_ = false;
    bool cancelRequested_ = false;
    double phiOffset_ = 0.0, thetaOffset_ = 0.0;
    int batteryPercent_ = 87;
    bool charging_ = false;
    bool sdInserted_ = true, sdAccessible_ = true;
    int64_t sdFreeBytes_ = 12884901888; // 12 GiB
    double temperature_ = 24.5;
    int temperatureStatus_ = 0;
    double lastCompensation_ = -1.0;
    int onSiteLevel_ = 1;
    std::vector<std::string> requests_;
    std::vector<std::string> events_;
    std::unique_ptr<Reqhub::HttpServer> server_;
};

} // namespace scannerpeer
