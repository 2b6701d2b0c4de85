#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <json/value.h>

namespace Yx {

// A headless Chromium process driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: NUL-terminated JSON messages, read by the
// browser on fd 3 and written on fd 4; here both are one socket). No port
// is opened. Each browser has a fresh profile directory, removed with it.
// Commands may be sent from several threads at once; one reader thread
// hands replies to their callers and session events to the session's handler.
class DevToolsBrowser {
public:
    using Clock = std::chrono::steady_clock;
    using EventHandler = std::function<void(const Json::Value& event)>;

    // Starts the browser `command` (looked up on PATH) and waits until it
    // answers; null with `error` set when it cannot start in time.
    static std::unique_ptr<DevToolsBrowser> launch(const std::string& command, Clock::time_point deadline,
                                                   std::string& error);
    ~DevToolsBrowser();
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // Sends a command (to the browser, or to a page session) and waits for
    // its reply. True with `result` on success; false with `error` set for a
    // protocol error, a time-out or a browser that has gone.
    bool call(const std::string& method, const Json::Value& params, const std::string& session,
              Clock::time_point deadline, Json::Value& result, std::string& error);
    // Sends a command without waiting for its reply.
    void post(const std::string& method, const Json::Value& params, const std::string& session);

    // Events of a session go to its handler, on the reader thread.
    void setSessionHandler(const std::string& session, EventHandler handler);
    void removeSessionHandler(const std::string& session);

    bool alive() const;

    // Ends every running browser's connection at once (their waiting and
    // later calls fail, the browsers quit) and, with `refuseNew`, refuses to
    // start new ones until `allowLaunches`. For the program's shut-down.
    static void abortAll(bool refuseNew);
    static void allowLaunches();

private:
    void abort();

    DevToolsBrowser() = default;
    void send(int64_t id, const std::string& method, const Json::Value& params, const std::string& session);
    void readLoop();
    void dispatch(const std::string& text);

    pid_t pid_ = -1;
    int fd_ = -1;
    std::filesystem::path profileDir_;
    std::thread reader_;

    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    std::condition_variable replied_;
    int64_t nextId_ = 0;
    std::map<int64_t, Json::Value> replies_;
    std::set<int64_t> waiting_;
    std::map<std::string, EventHandler> handlers_;
    bool dead_ = false;
};

} // namespace Yx
