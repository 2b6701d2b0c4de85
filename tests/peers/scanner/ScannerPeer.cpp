/*
 * Answers a scanner's HTTP API from state held in memory, for one session at a time. The Router
 * passes requests to handle(), which logs them, applies a configured fault, checks the session
 * where one is needed and runs the step on the handler's thread. The steps build on each other:
 * connect opens the session, orientation must precede compensation, and parameters needs a
 * finished compensation. mutex_ guards the state shared by handlers, setters and getters, while
 * changed_ wakes waiting tests and handlers sleeping in pause(). Long steps release the lock while
 * they wait, so other requests can be answered in between.
 */
#include "peers/scanner/ScannerPeer.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "Reqhub/HttpServer.h"
#include "Reqhub/IRouter.h"
#include "Reqhub/RequestCallback.h"

namespace scannerpeer {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The empty indentation makes the writer put the whole value on one line.
std::vector<uint8_t> bytesOf(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, value);
    return {text.begin(), text.end()};
}

void reply(Reqhub::RequestCallback& request, int status, const Json::Value& value)
{
    request.sendResponse(static_cast<Reqhub::StatusCode>(status), bytesOf(value), "application/json");
}

void replyError(Reqhub::RequestCallback& request, int status, const std::string& message)
{
    Json::Value error(Json::objectValue);
    error["Error"] = message;
    reply(request, status, error);
}

// Sends a bare JSON number in percent, such as 25.0, with no object around it. The result of the
// step follows separately through reply().
void progress(Reqhub::RequestCallback& request, double value)
{
    request.sendProgress(bytesOf(Json::Value(value)), "application/json");
}

} // namespace

// Exact paths of the scanner's API, each with its one method.
class ScannerPeer::Router : public Reqhub::IRouter {
public:
    // The step string given with each path is the key for both faults_ and the dispatch in
    // handle(). "cancel" has no constant in the class, so this literal and the one in handle()
    // must stay equal.
    explicit Router(ScannerPeer& peer) : peer_(peer)
    {
        add(Reqhub::RequestMethod::GET, "/rvwebapi/scanner-infos", INFO);
        add(Reqhub::RequestMethod::POST, "/rvwebapi/oscomp/connect", CONNECT);
        add(Reqhub::RequestMethod::GET, "/rvwebapi/oscomp/state", STATE);
        add(Reqhub::RequestMethod::POST, "/rvwebapi/oscomp/orientation", ORIENTATION);
        add(Reqhub::RequestMethod::POST, "/rvwebapi/oscomp/compensation", COMPENSATION);
        add(Reqhub::RequestMethod::POST, "/rvwebapi/oscomp/cancel", "cancel");
        add(Reqhub::RequestMethod::POST, "/rvwebapi/oscomp/parameters", PARAMETERS);
        add(Reqhub::RequestMethod::POST, "/rvwebapi/oscomp/disconnect", DISCONNECT);
    }

    // Neither websockets nor handler factories are served; a path is found only by the overload
    // that fills a method list.
    bool findRoute(const std::string&, const Reqhub::Route*&, Reqhub::WebsocketHandlerFactory&) override
    {
        return false;
    }
    bool findRoute(const std::string&, const Reqhub::Route*&, Reqhub::HttpHandlerFactory&) override { return false; }
    // Takes the first match in order of registration. The route pointer handed out points into
    // routes_, which is filled only in the constructor; adding entries later could move the
    // vector's storage and leave such pointers dangling.
    bool findRoute(const std::string& path, const Reqhub::Route*& route, Reqhub::MethodHandlerList& handlers) override
    {
        for (const auto& entry : routes_) {
            if (entry.route.matchesRoute(path)) {
                route = &entry.route;
                handlers = entry.handlers;
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        Reqhub::Route route;
        Reqhub::MethodHandlerList handlers;
    };
    void add(Reqhub::RequestMethod method, const std::string& path, const std::string& step)
    {
        ScannerPeer* peer = &peer_;
        Entry entry{Reqhub::Route(path), {}};
        // The step is captured by value because the parameter is gone by the time a request
        // arrives. The peer is captured as a plain pointer, so it must outlive the server that
        // uses this router.
        entry.handlers.emplace_back(method, [peer, step](Reqhub::RequestCallback& request,
                                                         const std::vector<uint8_t>& body, const std::string&) {
            peer->handle(step, request, std::string(body.begin(), body.end()));
        });
        routes_.push_back(std::move(entry));
    }

    ScannerPeer& peer_;
    std::vector<Entry> routes_;
};

ScannerPeer::ScannerPeer(Options options) : options_(std::move(options))
{
    // Working copies: parameters() sets them to zero, while options_ keeps the values the peer was
    // started with.
    phiOffset_ = options_.phiOffset;
    thetaOffset_ = options_.thetaOffset;
    Reqhub::ServerOptions serverOptions;
    serverOptions.bindAddress = options_.bindAddress;
    serverOptions.ioThreads = 1;
    // A running step blocks its thread in pause(), so a cancel needs another thread to be served
    // on.
    serverOptions.handlerThreads = 8;
    // A scanner is reached by its network address, not by a loopback name.
    serverOptions.loopbackHostOnly = false;
    serverOptions.acceptFilter = [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!drop_)
            return true;
        // Pushed directly, because record() would lock mutex_ a second time and std::mutex is not
        // recursive.
        events_.push_back("connection dropped");
        changed_.notify_all();
        return false;
    };
    // Comes last, since requests may use the members set above as soon as the server runs.
    server_ = std::make_unique<Reqhub::HttpServer>(std::make_shared<Router>(*this), options_.port, serverOptions);
}

// stopping_ is set and announced before the server is stopped, so that handlers in pause(), even
// under a Hang fault, give up at their next check. Otherwise a hanging step could keep its thread
// for as long as its client stays. The server is then destroyed while the mutex and lists its
// handlers use still exist.
ScannerPeer::~ScannerPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    server_->stopServer();
    server_.reset();
}

bool ScannerPeer::running() const { return server_->isRunning(); }
uint16_t ScannerPeer::port() const { return server_->getPort(); }

// A fault is not used up by a request: it stays in force until it is replaced or clearFaults() is
// called. A second call for the same step overwrites the first.
void ScannerPeer::setFault(const std::string& step, Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[step] = std::move(fault);
}

// Also ends the dropping of connections, which is kept apart from the faults of the steps.
void ScannerPeer::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    drop_ = false;
}

void ScannerPeer::setDropConnections(bool drop)
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = drop;
}

// This and the other state setters store their values as given; state() reports them from its next
// answer on.
void ScannerPeer::setBattery(int percent, bool charging)
{
    std::lock_guard<std::mutex> lock(mutex_);
    batteryPercent_ = percent;
    charging_ = charging;
}

void ScannerPeer::setSdCard(bool inserted, bool accessible, int64_t freeBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sdInserted_ = inserted;
    sdAccessible_ = accessible;
    sdFreeBytes_ = freeBytes;
}

void ScannerPeer::setTemperature(double celsius, int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    temperature_ = celsius;
    temperatureStatus_ = status;
}

// A successful transfer in parameters() later overwrites this with the current time and raises the
// on-site level by one.
void ScannerPeer::setLastCompensation(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastCompensation_ = seconds;
}

void ScannerPeer::setOnSiteLevel(int level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onSiteLevel_ = level;
}

double ScannerPeer::lastCompensation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCompensation_;
}

int ScannerPeer::onSiteLevel() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return onSiteLevel_;
}

// The offset now in force: the one from the options until a transfer in parameters() succeeds,
// then 0.
double ScannerPeer::phiOffset() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return phiOffset_;
}

double ScannerPeer::thetaOffset() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thetaOffset_;
}

std::vector<Target> ScannerPeer::targets() const
{
    // Twelve targets around the scanner; one is not found (occluded), one is
    // found but lies too far off to be taken into the optimisation.
    std::vector<Target> list;
    // The values depend only on the index, so repeated calls give the same list and a caller can
    // work out the expected residuals. Elevations run from -30 to 58 degrees in steps of 8. Noise
    // stays within 0.8 (phi) and 0.6 (theta), except for the outlier below.
    for (int i = 0; i < 12; ++i) {
        Target t;
        t.id = i + 1;
        t.elevationDeg = -30.0 + 8.0 * i;
        t.noisePhi = 0.8 * std::sin(1.7 * (i + 1));
        t.noiseTheta = 0.6 * std::cos(2.3 * (i + 1));
        if (i == 4)
            t.valid = t.used = false;
        // Index 8 is the target with id 9. It stays valid, so its residuals are still reported,
        // but its phi noise of 6.0 stands far above the 0.8 of the others.
        if (i == 8) {
            t.used = false;
            t.noisePhi = 6.0;
        }
        list.push_back(t);
    }
    return list;
}

// The phi offset shifts targets equally, whatever their elevation: with 9.0, target 1 (noise about
// 0.79) gives about 9.79.
double ScannerPeer::residualPhiBefore(const Target& target, double phiOffset)
{
    return phiOffset + target.noisePhi;
}

// The offset counts in full at elevation 0 and less on steep targets. Target 1 at -30 degrees with
// an offset of -6.0 gets -6.0 * 0.866 = -5.20, plus noise of about -0.40, so about -5.60.
double ScannerPeer::residualThetaBefore(const Target& target, double thetaOffset)
{
    return thetaOffset * std::cos(target.elevationDeg * kPi / 180.0) + target.noiseTheta;
}

std::vector<std::string> ScannerPeer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> ScannerPeer::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Searches the whole history, so an event recorded before the call counts at once. After two
// connects, waiting for "connected" cannot tell the second from the first.
bool ScannerPeer::waitForEvent(const std::string& event, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
}

bool ScannerPeer::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !session_.empty();
}

// Locks mutex_ itself, so callers must have released it first.
void ScannerPeer::record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
}

// Returns true only when the full time has passed. The conditions are checked before the clock, so
// even a pause of 0 ms notices a cancel, a stop or a lost client.
bool ScannerPeer::pause(int ms, Reqhub::RequestCallback& request)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (stopping_ || cancelRequested_)
            return false;
        // The request is asked without holding mutex_, so getters and other handlers are not held
        // up by that call.
        lock.unlock();
        const bool gone = request.isCanceled();
        lock.lock();
        if (gone)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        // A cancel or a stop notifies changed_, but a client going away does not, so the wait is
        // cut into slices of at most 5 ms to poll for it. Early wake-ups do no harm, as the loop
        // checks everything again.
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now,
                                                                             std::chrono::milliseconds(5)));
    }
}

void ScannerPeer::handle(const std::string& step, Reqhub::RequestCallback& request, const std::string& body)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before faults and the session check, so requests that are refused or made to fail
        // appear in requests() too.
        requests_.push_back((step == INFO ? "GET " : (step == STATE ? "GET " : "POST ")) + request.getRoute());
        changed_.notify_all();
    }
    // A false result means the request has already been answered; the same holds for
    // checkSession() below. Identity and connect come before that check because a client has no
    // session yet.
    if (!applyFault(step, request))
        return;
    if (step == INFO)
        info(request);
    else if (step == CONNECT)
        connect(request, body);
    else if (!checkSession(request))
        return;
    else if (step == STATE)
        state(request);
    else if (step == ORIENTATION)
        orientation(request);
    else if (step == COMPENSATION)
        compensation(request);
    else if (step == "cancel")
        cancel(request);
    else if (step == PARAMETERS)
        parameters(request);
    else if (step == DISCONNECT)
        disconnect(request);
}

// Returns true when the step should go on with its normal work.
bool ScannerPeer::applyFault(const std::string& step, Reqhub::RequestCallback& request)
{
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = faults_.find(step);
        if (it == faults_.end())
            return true;
        // Copied so that the lock can be released: pause() below locks mutex_ itself, and the
        // entry may be replaced meanwhile.
        fault = it->second;
    }
    switch (fault.kind) {
    case Fault::Kind::None:
        return true;
    case Fault::Kind::Fail:
        replyError(request, 500, fault.message);
        return false;
    case Fault::Kind::Slow:
        if (!pause(fault.delayMs, request)) {
            replyError(request, 503, "stopped");
            return false;
        }
        return true;
    case Fault::Kind::Hang:
        // Repeats 50 ms pauses until one is broken off. The event lets a test see that the handler
        // has let go.
        while (pause(50, request)) {
        }
        record(step + " abandoned");
        replyError(request, 503, "stopped");
        return false;
    case Fault::Kind::Reply:
        request.sendResponse(static_cast<Reqhub::StatusCode>(fault.status),
                             std::vector<uint8_t>(fault.body.begin(), fault.body.end()), "application/json");
        return false;
    }
    return true;
}

// The session travels as a query parameter and must equal the current one, so a client whose
// session was replaced by a newer connect gets 403.
bool ScannerPeer::checkSession(Reqhub::RequestCallback& request)
{
    const auto query = request.getQueryParameters(true);
    const auto it = query.find("session");
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_.empty() || it == query.end() || it->second != session_) {
        Json::Value error(Json::objectValue);
        error["Error"] = "no open session";
        request.sendResponse(static_cast<Reqhub::StatusCode>(403), bytesOf(error), "application/json");
        return false;
    }
    return true;
}

void ScannerPeer::info(Reqhub::RequestCallback& request)
{
    Json::Value value(Json::objectValue);
    value["name"] = options_.name;
    value["model"] = options_.model;
    value["firmware-version"] = options_.firmwareVersion;
    value["serial-number"] = options_.serialNumber;
    value["web-api-version"] = "1.0";
    reply(request, 200, value);
}

void ScannerPeer::connect(Reqhub::RequestCallback& request, const std::string& body)
{
    Json::Value parsed;
    Json::Reader reader;
    // isObject() must come before the lookup, since indexing a JSON array or string by name is an
    // error. A missing "Client" reads as null and fails isString().
    if (!reader.parse(body, parsed, false) || !parsed.isObject() || !parsed["Client"].isString()) {
        replyError(request, 400, "the body must name the client");
        return;
    }
    Json::Value value(Json::objectValue);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One controller at a time: a new connection replaces the old session.
        session_ = "S" + std::to_string(++sessionCounter_) + "-" + options_.serialNumber;
        // A new session starts without the progress of the old one, so orientation has to be run
        // again before a compensation.
        oriented_ = compensated_ = false;
        value["Session"] = session_;
    }
    record("connected");
    reply(request, 200, value);
}

void ScannerPeer::state(Reqhub::RequestCallback& request)
{
    Json::Value value(Json::objectValue);
    {
        // One lock over all fields gives a consistent picture, for instance when parameters() is
        // changing the level and the time together.
        std::lock_guard<std::mutex> lock(mutex_);
        value["Name"] = options_.name;
        value["SerialNumber"] = options_.serialNumber;
        value["Model"] = options_.model;
        value["FirmwareVersion"] = options_.firmwareVersion;
        value["Battery"]["ChargePercent"] = batteryPercent_;
        value["Battery"]["Charging"] = charging_;
        value["SdCard"]["Inserted"] = sdInserted_;
        value["SdCard"]["Accessible"] = sdAccessible_;
        value["SdCard"]["FreeBytes"] = static_cast<Json::Int64>(sdFreeBytes_);
        value["Temperature"]["Celsius"] = temperature_;
        value["Temperature"]["Status"] = temperatureStatus_;
        value["LastCompensation"] = lastCompensation_;
        value["OnSiteLevel"] = onSiteLevel_;
        value["Oriented"] = oriented_;
    }
    reply(request, 200, value);
}

void ScannerPeer::orientation(Reqhub::RequestCallback& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clears a cancel left from earlier, which would otherwise end this run at its first
        // pause.
        cancelRequested_ = false;
    }
    // Five pauses, reporting 0, 25, 50, 75 and 100 percent. A broken-off run leaves oriented_ as
    // it was.
    for (int i = 0; i <= 4; ++i) {
        if (!pause(options_.stepMs, request)) {
            record("orientation cancelled");
            replyError(request, 409, "the orientation was cancelled");
            return;
        }
        progress(request, 25.0 * i);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        oriented_ = true;
    }
    record("oriented");
    Json::Value value(Json::objectValue);
    value["Oriented"] = true;
    reply(request, 200, value);
}

void ScannerPeer::compensation(Reqhub::RequestCallback& request)
{
    double phiOffset, thetaOffset;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!oriented_) {
            Json::Value error(Json::objectValue);
            error["Error"] = "the scanner is not oriented";
            request.sendResponse(static_cast<Reqhub::StatusCode>(409), bytesOf(error), "application/json");
            return;
        }
        cancelRequested_ = false;
        // The offsets are read once, so the whole run uses the same pair even if they change
        // meanwhile.
        phiOffset = phiOffset_;
        thetaOffset = thetaOffset_;
    }
    const std::vector<Target> list = targets();
    Json::Value measured(Json::arrayValue);
    for (size_t i = 0; i < list.size(); ++i) {
        if (!pause(options_.stepMs, request)) {
            record("compensation cancelled");
            replyError(request, 409, "the compensation was cancelled");
            return;
        }
        const Target& t = list[i];
        Json::Value target(Json::objectValue);
        target["Id"] = t.id;
        target["Valid"] = t.valid;
        target["UsedInOptimization"] = t.used;
        // A target that was not found has neither "Before" nor "After"; the outlier has both, with
        // "UsedInOptimization" false.
        if (t.valid) {
            target["Before"]["Phi"] = residualPhiBefore(t, phiOffset);
            target["Before"]["Theta"] = residualThetaBefore(t, thetaOffset);
            target["After"]["Phi"] = t.noisePhi;
            target["After"]["Theta"] = t.noiseTheta;
        }
        measured.append(target);
        // Counts finished targets: the first of 12 reports about 8.3 percent, the last 100.
        progress(request, 100.0 * static_cast<double>(i + 1) / static_cast<double>(list.size()));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only marks the result as ready to transfer; the offsets stay in force until parameters()
        // runs.
        compensated_ = true;
    }
    record("compensated");
    Json::Value value(Json::objectValue);
    value["Targets"] = measured;
    reply(request, 200, value);
}

// Answers at once without waiting for the run to end. The run finds the flag in pause() and sends
// its own 409; the flag stays set until the next orientation or compensation starts.
void ScannerPeer::cancel(Reqhub::RequestCallback& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequested_ = true;
        changed_.notify_all();
    }
    record("cancel requested");
    reply(request, 200, Json::Value(Json::objectValue));
}

void ScannerPeer::parameters(Reqhub::RequestCallback& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!compensated_) {
            Json::Value error(Json::objectValue);
            error["Error"] = "no compensation result to transfer";
            request.sendResponse(static_cast<Reqhub::StatusCode>(409), bytesOf(error), "application/json");
            return;
        }
    }
    for (int i = 0; i <= 2; ++i) {
        // A broken-off transfer changes neither the offsets nor the level.
        if (!pause(options_.stepMs, request)) {
            replyError(request, 409, "the transfer was cancelled");
            return;
        }
        progress(request, 50.0 * i);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The new parameters take the offsets out; what is left is the noise.
        phiOffset_ = thetaOffset_ = 0.0;
        lastCompensation_ = static_cast<double>(std::time(nullptr));
        ++onSiteLevel_;
        // The result is used up: another transfer needs a new compensation, or it gets 409. A
        // compensation run after this one shows equal "Before" and "After" values, as the offsets
        // are 0.
        compensated_ = false;
    }
    record("parameters applied");
    Json::Value value(Json::objectValue);
    value["Applied"] = true;
    reply(request, 200, value);
}

void ScannerPeer::disconnect(Reqhub::RequestCallback& request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With an empty session, checkSession() refuses the other steps until the next connect.
        session_.clear();
        oriented_ = compensated_ = false;
    }
    record("disconnected");
    reply(request, 200, Json::Value(Json::objectValue));
}

} // namespace scannerpeer
