/*
 * Starts a headless Chromium as a child process and exchanges NUL-terminated JSON messages with it
 * over one socket pair. A caller registers an id, sends its command and sleeps on a condition
 * variable; the reader thread files the reply under that id and wakes the callers, or passes an
 * event to its session's handler. mutex_ guards the ids, replies, handlers and dead flag,
 * writeMutex_ keeps messages whole, and a process-wide registry lets the shut-down reach running
 * browsers. The destructor ends the connection, reaps the process and joins the reader before it
 * closes the descriptor and removes the profile.
 */
#include "Host/engines/DevToolsBrowser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

namespace fs = std::filesystem;

namespace Yx {

namespace {

// A message larger than this ends the connection (a PDF is sent whole).
constexpr size_t kMaxMessage = 512u * 1024u * 1024u;

std::string toText(const Json::Value& value)
{
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

bool parse(const std::string& text, Json::Value& value)
{
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

// Every live browser, so that the shut-down can end them all.
struct Registry {
    std::mutex mutex;
    std::set<DevToolsBrowser*> live;
    bool refusing = false;
};

Registry& registry()
{
    // Never destroyed: a browser kept in another static object may end
    // after this one's destructor would have run.
    static Registry* instance = new Registry;
    return *instance;
}

bool launchesRefused()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.refusing;
}

fs::path makeProfileDir()
{
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "servex-chromium-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return {};
    return fs::path(buffer.data());
}

} // namespace

std::unique_ptr<DevToolsBrowser> DevToolsBrowser::launch(const std::string& command, Clock::time_point deadline,
                                                         std::string& error)
{
    // Every early return below destroys this object, so the destructor must cope with a pid_, fd_,
    // reader or profile that was never set.
    std::unique_ptr<DevToolsBrowser> browser(new DevToolsBrowser());
    if (launchesRefused()) {
        error = "the program is shutting down";
        return nullptr;
    }
    browser->profileDir_ = makeProfileDir();
    if (browser->profileDir_.empty()) {
        error = "cannot create the browser's profile directory";
        return nullptr;
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("cannot create the browser's pipe: ") + std::strerror(errno);
        return nullptr;
    }

    std::vector<std::string> args = {command,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + browser->profileDir_.string(),
                                     "--remote-debugging-pipe"};
    // Chromium's sandbox cannot run as root; there, and only there, it is off.
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    // The pointers refer into args, which must not change from here; building them before the fork
    // keeps allocation out of the child.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        setpgid(0, 0);
        // Starting at 10 keeps the source clear of 3 and 4; were fds[1] already 3, dup2 onto
        // itself would leave close-on-exec set and the browser would lose its pipe.
        const int pipeFd = fcntl(fds[1], F_DUPFD, 10);
        if (pipeFd < 0 || dup2(pipeFd, 3) < 0 || dup2(pipeFd, 4) < 0)
            _exit(127);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        close_range(5, ~0u, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (devNull >= 0)
        close(devNull);
    // While the parent held this end, the reader would not see the connection end when the browser
    // quits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error = std::string("cannot start the browser: ") + std::strerror(errno);
        return nullptr;
    }
    browser->pid_ = pid;
    browser->fd_ = fds[0];
    {
        // Known to the shut-down from here on; one that began meanwhile ends
        // this browser at once.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // On this return the inner lock is released before browser is destroyed, whose destructor
        // takes the same mutex.
        if (r.refusing) {
            error = "the program is shutting down";
            return nullptr;
        }
        r.live.insert(browser.get());
    }
    browser->reader_ = std::thread([b = browser.get()] { b->readLoop(); });

    Json::Value version;
    // Also tells whether execvp worked: a child that exits with 127 closes its end, the reader
    // marks the browser dead and this call fails without waiting for the deadline.
    if (!browser->call("Browser.getVersion", Json::Value(Json::objectValue), "", deadline, version, error)) {
        error = "the browser '" + command + "' did not start: " + error;
        return nullptr;
    }
    return browser;
}

DevToolsBrowser::~DevToolsBrowser()
{
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Leaving the registry first keeps abortAll from reaching an object that is being torn
        // down.
        r.live.erase(this);
    }
    // Closing its pipe makes the browser quit; one that does not is killed.
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
    if (pid_ > 0) {
        int status = 0;
        bool exited = false;
        // Allows about two seconds, 100 tries 20 ms apart, for the browser to quit by itself.
        for (int i = 0; i < 100 && !exited; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exited = true;
            else
                usleep(20000);
        }
        if (!exited) {
            // The negative pid names the whole process group; the second call covers a child that
            // has no group of its own.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // The reader uses this object and fd_, so it must finish before either goes; for the same
    // reason a session handler, which runs on that thread, must not destroy the browser.
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        close(fd_);
    if (!profileDir_.empty()) {
        std::error_code ec;
        fs::remove_all(profileDir_, ec);
    }
}

bool DevToolsBrowser::alive() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !dead_;
}

void DevToolsBrowser::abort()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set here as well as by the reader, so that waiting callers fail without depending on it.
        dead_ = true;
        replied_.notify_all();
    }
    // The reader sees the end of the connection and stops; the browser,
    // its pipe closed, quits (or is killed when this object goes).
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}

void DevToolsBrowser::abortAll(bool refuseNew)
{
    Registry& r = registry();
    // Held while aborting, so that no browser is destroyed meanwhile (a
    // destructor waits for this lock before it frees anything).
    std::lock_guard<std::mutex> lock(r.mutex);
    if (refuseNew)
        r.refusing = true;
    for (DevToolsBrowser* browser : r.live)
        browser->abort();
}

void DevToolsBrowser::allowLaunches()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.refusing = false;
}

void DevToolsBrowser::send(int64_t id, const std::string& method, const Json::Value& params,
                           const std::string& session)
{
    Json::Value message(Json::objectValue);
    message["id"] = Json::Int64(id);
    message["method"] = method;
    message["params"] = params;
    if (!session.empty())
        message["sessionId"] = session;
    std::string text = toText(message);
    text.push_back('\0');

    // The socket may take a message in pieces; holding the lock across the loop stops another
    // thread's text from landing between them.
    std::lock_guard<std::mutex> lock(writeMutex_);
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the program.
        const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the browser has gone; the reader notices
        sent += static_cast<size_t>(n);
    }
}

bool DevToolsBrowser::call(const std::string& method, const Json::Value& params, const std::string& session,
                           Clock::time_point deadline, Json::Value& result, std::string& error)
{
    int64_t id = 0;
    {
        // Registered before sending, so that a quick reply is kept.
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_) {
            error = "the browser has gone";
            return false;
        }
        id = ++nextId_;
        waiting_.insert(id);
    }
    send(id, method, params, session);
    std::unique_lock<std::mutex> lock(mutex_);
    // False only on a time-out; true means that a reply came or the browser died, which the lookup
    // below tells apart. A reply that arrived before the death still counts.
    const bool got = replied_.wait_until(lock, deadline, [&] { return dead_ || replies_.count(id) > 0; });
    // Withdrawn even after a time-out, so that dispatch drops a late reply instead of leaving it
    // in replies_.
    waiting_.erase(id);
    auto it = replies_.find(id);
    if (it == replies_.end()) {
        error = got ? "the browser has gone" : "no reply to " + method + " in time";
        return false;
    }
    Json::Value reply = std::move(it->second);
    replies_.erase(it);
    lock.unlock();
    if (reply.isMember("error")) {
        error = method + ": " + reply["error"].get("message", "failed").asString();
        return false;
    }
    result = reply.get("result", Json::Value(Json::objectValue));
    return true;
}

void DevToolsBrowser::post(const std::string& method, const Json::Value& params, const std::string& session)
{
    int64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Not added to waiting_, so the reply is discarded on arrival and a failure goes
        // unreported.
        id = ++nextId_;
    }
    send(id, method, params, session);
}

void DevToolsBrowser::setSessionHandler(const std::string& session, EventHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[session] = std::move(handler);
}

void DevToolsBrowser::removeSessionHandler(const std::string& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An event whose handler dispatch has already copied may still run it after this returns.
    handlers_.erase(session);
}

void DevToolsBrowser::readLoop()
{
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    size_t scanned = 0;
    while (true) {
        const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        // With "ab", NUL, "cd" buffered, "ab" is dispatched and "cd" stays with scanned at 2, so
        // the next search skips bytes known to hold no NUL.
        for (size_t end = buffer.find('\0', scanned); end != std::string::npos; end = buffer.find('\0', start)) {
            dispatch(buffer.substr(start, end - start));
            start = end + 1;
        }
        buffer.erase(0, start);
        scanned = buffer.size();
        if (buffer.size() > kMaxMessage)
            break;
    }
    // The end of the connection, a read error and an oversized message all lead here; callers
    // still waiting are woken to fail now, not at their deadline.
    std::lock_guard<std::mutex> lock(mutex_);
    dead_ = true;
    replied_.notify_all();
}

void DevToolsBrowser::dispatch(const std::string& text)
{
    Json::Value message;
    if (!parse(text, message) || !message.isObject())
        return;
    if (message.isMember("id")) {
        const int64_t id = message["id"].asInt64();
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.count(id)) {
            replies_[id] = std::move(message);
            replied_.notify_all();
        }
        return;
    }
    const Json::Value& session = message["sessionId"];
    if (!session.isString())
        return;
    EventHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(session.asString());
        if (it == handlers_.end())
            return;
        // Copied so that it runs without mutex_, leaving it free to post or change handlers. It
        // must not use call, whose reply only this thread could deliver.
        handler = it->second;
    }
    handler(message);
}

} // namespace Yx
