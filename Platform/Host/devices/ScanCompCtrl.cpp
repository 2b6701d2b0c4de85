/*
 * Runs a scanner's compensation steps over HTTP: connect, read state, orient, measure, transfer
 * parameters, disconnect. A public step that talks to the scanner holds `exchange_` for its whole
 * length, and those after connecting copy the session and report an error, or do nothing when
 * closing, if there is none. Requests go through `call`, which turns progress lines and the final
 * reply into one JSON object or an error; only the cancel message has its own client. A
 * compensation reply is then reduced to RMS figures, stored in the scanner's folder and handed to
 * the caller. `state_` is held just for short copies, inside `exchange_` where both are needed.
 */
#include "Host/devices/ScanCompCtrl.h"

#include <cmath>
#include <filesystem>
#include <string_view>

#include <json/reader.h>
#include <json/writer.h>

#include "Host/base/AtomicFile.h"
#include "Host/devices/ScannerAddress.h"
#include "Host/net/HttpClient.h"

namespace Yx {

const char* const ScanCompCtrl::RESULT_FILE = "LastCompensation.json";

namespace {

// Time-outs of every exchange with the scanner (milliseconds): resolving,
// connecting, sending, and the longest pause in a reply. Long steps report
// progress well within the last.
constexpr int kResolveMs = 3000;
constexpr int kConnectMs = 3000;
constexpr int kSendMs = 30000;
constexpr int kReceiveMs = 30000;
// A cancel is a short message on its own connection.
constexpr int kCancelMs = 2000;

// These texts become the first argument of the `UnexpectedError` a step returns. Connecting uses
// this one for both of its requests, so the message text tells which of them failed.
const char* const kSiteConnect = "5B0F3C61-2E47-4D8A-9C15-7A3E0D6B2F94";
const char* const kSiteClose = "C82A1D47-6F0B-4E39-A5D2-3B9E7C1F4A06";
const char* const kSiteInfo = "1E6D9B30-8C72-4A5F-B0E4-62D7F3A9C518";
const char* const kSiteOrient = "A4F27C08-3D91-4B6E-8E5A-0C1B7D9F2E63";
const char* const kSiteRun = "7D3E5A19-B06C-4F82-9A47-E1C0D8B3F275";
const char* const kSiteTransfer = "F0C9B642-71DA-4E0F-83B5-9D2A6E4C1B87";
const char* const kSiteNotConnected = "2A8C4E61-D93F-4B07-A61E-5F0B3D7C9E12";

// Makes a session token fit for a URL query: letters, digits and - _ . ~ stay, and any other byte
// becomes % and two hex digits. "a/b" gives "a%2Fb", since '/' is 0x2F: the high half 2 and the
// low half 15 pick '2' and 'F'. A UTF-8 character of two bytes becomes two such groups.
std::string percentEncode(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be read as unsigned: where char is signed, a byte from 0x80 up would be
    // negative and `hex[c >> 4]` would index before the table.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns false when the text does not parse. The parser's error text is dropped, because the
// callers only choose between using the value, skipping a line and reporting a bad reply.
bool parseJson(std::string_view text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the JSON library write the value on a single line, without
    // padding.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Reads a progress reply (one JSON line per progress message, then the final
// reply) as it arrives: progress goes to the sink, the final reply is kept.
class ProgressReplyReader {
public:
    explicit ProgressReplyReader(std::weak_ptr<IProgress> progress) : progress_(std::move(progress)) {}

    // Pieces of a reply can end anywhere, so text is parsed only once its newline has arrived.
    // With "A\nB\nC" in the buffer, `line` gets "A" and "B", then `start` is 4 and the erase
    // leaves "C" to be completed by the next piece. The views given to `line` point into
    // `buffer_`, so `line` must not change it.
    bool feed(const char* data, size_t size)
    {
        buffer_.append(data, size);
        size_t start = 0;
        for (size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1)
            line(std::string_view(buffer_).substr(start, end - start));
        buffer_.erase(0, start);
        return true;
    }
    // Handles a last line that came without a newline. It must run after the transfer and before
    // `hasResponse` is asked, or a final reply ending that way would be missed.
    void finish()
    {
        if (!buffer_.empty())
            line(buffer_);
        buffer_.clear();
    }
    bool hasResponse() const { return hasResponse_; }
    int status() const { return status_; }
    const Json::Value& body() const { return body_; }
    // True only for a final reply whose content type contains "json" and which has no "Encoding"
    // member, so "application/json; charset=utf-8" counts. `call` discards the body when this is
    // false.
    bool bodyIsJson() const { return bodyIsJson_; }

private:
    void line(std::string_view text)
    {
        Json::Value message;
        // Lines that are not JSON objects are passed over without an error. A scanner that answers
        // in plain form thus leaves `hasResponse_` false, and `call` parses the whole content
        // instead.
        if (!parseJson(text, message) || !message.isObject())
            return;
        const Json::Value& type = message["Type"];
        if (type == "Progress") {
            const Json::Value& value = message["Body"];
            // The sink is locked afresh for each message, so a caller may drop its progress object
            // during a long step; the reply is still read to its end.
            if (value.isNumeric())
                if (auto sink = progress_.lock())
                    sink->setProgress(value.asDouble());
        } else if (type == "Response" && message["Status"].isInt()) {
            // Should more than one final reply arrive, the last one counts.
            hasResponse_ = true;
            status_ = message["Status"].asInt();
            body_ = message["Body"];
            // A body that is not JSON arrives as text or base64.
            bodyIsJson_ = !message.isMember("Encoding") && message["ContentType"].isString() &&
                          message["ContentType"].asString().find("json") != std::string::npos;
        }
    }

    std::weak_ptr<IProgress> progress_;
    std::string buffer_;
    bool hasResponse_ = false;
    int status_ = 0;
    Json::Value body_;
    bool bodyIsJson_ = false;
};

// The scanner refused the step; its own words are kept in the message.
std::unique_ptr<IError> scannerRefused(int status, const Json::Value& body)
{
    std::string message = "the scanner answered with status " + std::to_string(status);
    // The body may be null or lack "Error"; the message then ends after the status number. With
    // the text "busy" and status 409 it reads "the scanner answered with status 409: busy".
    if (body.isObject() && body["Error"].isString())
        message += ": " + body["Error"].asString();
    return std::make_unique<NotAllowedError>(message, nullptr);
}

std::unique_ptr<IError> badReply(const std::string& member)
{
    return std::make_unique<InvalidValueError>(member, "the scanner's reply lacks a valid \"" + member + "\"",
                                               nullptr);
}

// Sum of squares and count, for one RMS error.
struct Rms {
    double sum = 0.0;
    uint32_t n = 0;
    void add(double v) { sum += v * v; }
    // The divisor comes from the caller, so the sums of one evaluation share the same target
    // count. Values 3 and 4 give sqrt(25 / 2), about 3.54; a count of 0 gives 0 instead of a
    // division by zero.
    double value(uint32_t count) const { return count ? std::sqrt(sum / count) : 0.0; }
};

int quality(double rms)
{
    // Both limits are inclusive: 2.0 is still green (0), 5.0 still yellow (1), and 5.1 is red (2).
    if (rms <= ScanCompCtrl::GREEN_LIMIT)
        return 0;
    return rms <= ScanCompCtrl::YELLOW_LIMIT ? 1 : 2;
}

// Reads one pair of angles from `target`, which must be an object. A missing key reads as null and
// fails the object check. On false the outputs may already be written, so the caller must not use
// them.
bool angles(const Json::Value& target, const char* key, double& phi, double& theta)
{
    const Json::Value& pair = target[key];
    if (!pair.isObject() || !pair["Phi"].isNumeric() || !pair["Theta"].isNumeric())
        return false;
    phi = pair["Phi"].asDouble();
    theta = pair["Theta"].asDouble();
    // A single infinite or NaN angle would spoil the sums over all targets, so such a pair is
    // turned down here.
    return std::isfinite(phi) && std::isfinite(theta);
}

} // namespace

ScanCompCtrl::ScanCompCtrl(RV_1_1::SmartPtr<const RV_1_1::Directory> dataDirectory,
                           std::weak_ptr<IStatusReport> status)
    : dataDirectory_(std::move(dataDirectory)), status_(std::move(status))
{
}

// Sends nothing to the scanner; ending an open session is the job of `closeConnection`.
ScanCompCtrl::~ScanCompCtrl() = default;

// Gives a copy, so that `state_` is free again before the network exchange starts. Otherwise
// `getSubFolderPath` would wait for the length of a whole compensation run.
bool ScanCompCtrl::currentSession(Session& session) const
{
    std::lock_guard<std::mutex> lock(state_);
    session = session_;
    return connected_;
}

// Sends one request and returns null only for status 200 with a JSON object as the body; `reply`
// is left untouched on every error. The caller must hold `exchange_`, and `path` must have no
// query of its own, since the token is appended after a '?'.
std::unique_ptr<IError> ScanCompCtrl::call(const Session& session, const char* method, const std::string& path,
                                           const Json::Value* body, const std::weak_ptr<IProgress>& progress,
                                           const std::weak_ptr<ICancelInfo>& cancel, Json::Value& reply)
{
    std::string url = "http://" + session.address + path;
    // The connect request has no token yet and goes out without the parameter.
    if (!session.token.empty())
        url += "?session=" + percentEncode(session.token);
    HttpClient client(RV_1_1::String::fromUTF8(url));
    client.SetTimeouts(kResolveMs, kConnectMs, kSendMs, kReceiveMs);
    // Progress is asked for even when the caller gave no sink; the progress lines are then read
    // and dropped.
    client.SetAdditionalRequestHeaders({{"X-Progress", "1"}, {"Accept", "application/json"}});
    if (body)
        client.SetRequestBody(compact(*body), "application/json");
    ProgressReplyReader reader(progress);
    // The observer refers to the local `reader`, which has to live until the request has ended.
    client.SetBodyObserver([&reader](const char* data, size_t size) { return reader.feed(data, size); });
    if (!cancel.expired()) {
        client.SetAbortCheck([cancel] {
            // A cancel object that disappears during the request counts as not cancelled, and the
            // request goes on.
            auto c = cancel.lock();
            return c && c->isCanceled();
        });
    }
    if (!client.SendHttpRequest(method, false)) {
        // An abort keeps its own error type, because `runCompensationProcess` recognises a cancel
        // by it and tells the scanner.
        if (client.GetFailure() == HttpClient::Failure::Aborted)
            return std::make_unique<CancellationError>();
        return std::make_unique<NetworkError>("the scanner at " + session.address +
                                                  " did not answer: " + client.GetErrorText(),
                                              nullptr);
    }
    reader.finish();
    int status = client.GetResponseStatusCodeInt();
    Json::Value value;
    bool isJson;
    if (reader.hasResponse()) {
        // With progress messages the HTTP status only covers the carrying reply, and the step's
        // own outcome is in the final line. HTTP 200 with an inner 409 gives 409, while HTTP 500
        // stays 500 whatever the line says.
        status = status == 200 ? reader.status() : status;
        value = reader.body();
        isJson = reader.bodyIsJson();
    } else {
        // A scanner that answers without progress messages.
        isJson = parseJson(client.GetResponseContent(), value);
    }
    // Any status but 200 is a refusal, even others of the 2xx range. A body that is not JSON is
    // replaced by null, so the message has the number alone.
    if (status != 200)
        return scannerRefused(status, isJson ? value : Json::Value());
    // Callers look up members by name without checking the type first, which the JSON library
    // permits on an object but not on an array or a number.
    if (!isJson || !value.isObject())
        return badReply("reply");
    reply = std::move(value);
    return nullptr;
}

// Works on a local session and stores it only after both requests and their checks have succeeded,
// so a failure leaves the controller's previous state as it was. Progress is reported in fixed
// steps of 0, 50 and 100, so the sink is not passed on to `call`.
std::unique_ptr<IError> ScanCompCtrl::connectToScanner(const RV_1_1::String& ipAddress,
                                                       std::weak_ptr<IProgress> progress)
{
    std::lock_guard<std::mutex> exchange(exchange_);
    const std::string address = canonicalIPv4Address(ipAddress.stringUTF8());
    // An empty result means the text was not accepted as an address; this is found before any
    // request is sent.
    if (address.empty())
        return std::make_unique<InvalidValueError>("IpAddress");
    if (auto p = progress.lock())
        p->setProgress(0.0);

    Session session{address, {}};
    Json::Value request(Json::objectValue);
    request["Client"] = "KAVEN";
    Json::Value reply;
    if (auto error = call(session, HttpClient::POST, "/rvwebapi/oscomp/connect", &request, {}, {}, reply))
        return std::make_unique<UnexpectedError>(kSiteConnect, "connecting to the scanner failed",
                                                 std::move(error));
    if (!reply["Session"].isString() || reply["Session"].asString().empty())
        return badReply("Session");
    // From here on the local session has its token, which the state request below needs in its
    // URL.
    session.token = reply["Session"].asString();
    if (auto p = progress.lock())
        p->setProgress(50.0);

    // The scanner's folder is named after its serial number.
    Json::Value state;
    if (auto error = call(session, HttpClient::GET, "/rvwebapi/oscomp/state", nullptr, {}, {}, state))
        return std::make_unique<UnexpectedError>(kSiteConnect, "reading the scanner's state failed",
                                                 std::move(error));
    if (!state["SerialNumber"].isString())
        return badReply("SerialNumber");
    std::string folderName = state["SerialNumber"].asString();
    // The serial number comes from the device and becomes part of a path, so text that is not a
    // valid file name is replaced by a fixed one.
    if (!RV_1_1::FileSystemItem::isValidFileName(folderName))
        folderName = "scanner";
    // Stays empty without a data directory, and `storeResult` then writes nothing.
    RV_1_1::String subFolder;
    if (dataDirectory_) {
        const std::filesystem::path folder = dataDirectory_->fsPath() / std::filesystem::path(folderName);
        std::error_code ec;
        // The form with an error code does not throw, so a folder that cannot be created does not
        // undo the connection.
        std::filesystem::create_directories(folder, ec);
        subFolder = RV_1_1::String::fromUTF8(folder.string());
    }
    {
        // The three values change under one lock, so a reader cannot pair the new session with the
        // old folder.
        std::lock_guard<std::mutex> lock(state_);
        session_ = session;
        connected_ = true;
        subFolder_ = subFolder;
    }
    if (auto p = progress.lock())
        p->setProgress(100.0);
    return nullptr;
}

// The local session is dropped even when the disconnect request fails, so the controller can
// connect again; the error is still returned. `subFolder_` is kept, and `getSubFolderPath` goes on
// naming the last scanner's folder.
std::unique_ptr<IError> ScanCompCtrl::closeConnection()
{
    std::lock_guard<std::mutex> exchange(exchange_);
    Session session;
    if (!currentSession(session))
        return nullptr;
    Json::Value reply;
    auto error = call(session, HttpClient::POST, "/rvwebapi/oscomp/disconnect", nullptr, {}, {}, reply);
    {
        std::lock_guard<std::mutex> lock(state_);
        connected_ = false;
        session_ = {};
    }
    if (error)
        return std::make_unique<UnexpectedError>(kSiteClose, "closing the connection failed", std::move(error));
    return nullptr;
}

// Checks every required member before writing the first output, so the three records are unchanged
// on an error. Battery and temperature are optional: without them their fields keep the defaults,
// and the temperature status is 0.
std::unique_ptr<IError> ScanCompCtrl::getScannerInfo(DeviceDesk::ScannerInfo& info,
                                                     DeviceDesk::OnSiteCompInfo& compInfo,
                                                     DeviceDesk::ScannerState& state)
{
    std::lock_guard<std::mutex> exchange(exchange_);
    Session session;
    if (!currentSession(session))
        return std::make_unique<UnexpectedError>(kSiteNotConnected, "no scanner is connected", nullptr);
    Json::Value reply;
    if (auto error = call(session, HttpClient::GET, "/rvwebapi/oscomp/state", nullptr, {}, {}, reply))
        return std::make_unique<UnexpectedError>(kSiteInfo, "reading the scanner's state failed", std::move(error));
    for (const char* key : {"Name", "SerialNumber", "Model", "FirmwareVersion"})
        if (!reply[key].isString())
            return badReply(key);
    if (!reply["OnSiteLevel"].isInt())
        return badReply("OnSiteLevel");
    if (!reply["LastCompensation"].isNumeric() || !std::isfinite(reply["LastCompensation"].asDouble()))
        return badReply("LastCompensation");
    const Json::Value& sd = reply["SdCard"];
    if (!sd.isObject() || !sd["FreeBytes"].isInt64() || !sd["Accessible"].isBool() || !sd["Inserted"].isBool())
        return badReply("SdCard");
    const Json::Value& battery = reply["Battery"];
    const Json::Value& temperature = reply["Temperature"];

    info = DeviceDesk::ScannerInfo(RV_1_1::String::fromUTF8(reply["Name"].asString()),
                                   RV_1_1::String::fromUTF8(reply["SerialNumber"].asString()),
                                   RV_1_1::String::fromUTF8(reply["Model"].asString()),
                                   RV_1_1::String::fromUTF8(reply["FirmwareVersion"].asString()),
                                   RV_1_1::String::fromUTF8(session.address));
    compInfo = DeviceDesk::OnSiteCompInfo(reply["OnSiteLevel"].asInt(), reply["LastCompensation"].asDouble());
    DeviceDesk::BatteryState b;
    // Only a whole-number charge marks the battery as known; a missing or wrongly typed "Charging"
    // then reads as not charging.
    if (battery.isObject() && battery["ChargePercent"].isInt()) {
        b.known = true;
        b.chargePercent = battery["ChargePercent"].asInt();
        b.charging = battery["Charging"].isBool() && battery["Charging"].asBool();
    }
    DeviceDesk::SdCardState s;
    s.known = true;
    s.inserted = sd["Inserted"].asBool();
    s.accessible = sd["Accessible"].asBool();
    s.freeSpace = sd["FreeBytes"].asInt64();
    DeviceDesk::TemperatureState t(temperature.isObject() && temperature["Status"].isInt()
                                       ? temperature["Status"].asInt()
                                       : 0);
    if (temperature.isObject() && temperature["Celsius"].isNumeric())
        t.celsius = temperature["Celsius"].asDouble();
    state = DeviceDesk::ScannerState(b, s, t);
    return nullptr;
}

RV_1_1::String ScanCompCtrl::getSubFolderPath()
{
    std::lock_guard<std::mutex> lock(state_);
    return subFolder_;
}

std::unique_ptr<IError> ScanCompCtrl::orientScanner(std::weak_ptr<IProgress> progress)
{
    std::lock_guard<std::mutex> exchange(exchange_);
    Session session;
    if (!currentSession(session))
        return std::make_unique<UnexpectedError>(kSiteNotConnected, "no scanner is connected", nullptr);
    Json::Value reply;
    if (auto error = call(session, HttpClient::POST, "/rvwebapi/oscomp/orientation", nullptr, progress, {}, reply))
        return std::make_unique<UnexpectedError>(kSiteOrient, "orienting the scanner failed", std::move(error));
    return nullptr;
}

// Needs neither a lock nor a connection, and fills `result` only on success. For two used targets
// with Phi 3 and 4 and Theta 0 before, the total is sqrt(25 / 2) = 3.54, yellow. With 1 for all
// four angles after, it is sqrt(4 / 2) = 1.41, green, and significantly better, being below 0.8 *
// 3.54 = 2.83.
std::unique_ptr<IError> ScanCompCtrl::evaluateTargets(const Json::Value& reply, OnSiteCompensationResult& result)
{
    const Json::Value& targets = reply["Targets"];
    if (!targets.isArray())
        return badReply("Targets");
    Rms phiBefore, thetaBefore, phiAfter, thetaAfter;
    uint32_t valid = 0, used = 0;
    for (const Json::Value& target : targets) {
        // A target that is not marked valid is skipped without looking at its angles.
        if (!target.isObject() || !target["Valid"].isBool() || !target["Valid"].asBool())
            continue;
        double pb, tb, pa, ta;
        // A valid target with unreadable angles fails the whole reply, even if it took no part in
        // the optimisation, so that no figures are computed from part of the data.
        if (!angles(target, "Before", pb, tb) || !angles(target, "After", pa, ta))
            return badReply("Targets");
        // Counted before the next check, so `numValidTargets` is at least `numTargetsOptimize`.
        ++valid;
        if (!target["UsedInOptimization"].isBool() || !target["UsedInOptimization"].asBool())
            continue;
        ++used;
        phiBefore.add(pb);
        thetaBefore.add(tb);
        phiAfter.add(pa);
        thetaAfter.add(ta);
    }
    // Also guards the divisions for the totals below, which have no check for zero.
    if (used == 0)
        return std::make_unique<InvalidValueError>("Targets", "no target could be used for the compensation",
                                                   nullptr);
    result.rmsErrorPhiBefore = phiBefore.value(used);
    result.rmsErrorThetaBefore = thetaBefore.value(used);
    // Divides by the number of targets, not of angles, so the total is the root of the two squared
    // RMS values added: 3 for Phi and 4 for Theta give 5.
    result.rmsErrorTotalBefore = std::sqrt((phiBefore.sum + thetaBefore.sum) / used);
    result.rmsErrorPhiAfter = phiAfter.value(used);
    result.rmsErrorThetaAfter = thetaAfter.value(used);
    result.rmsErrorTotalAfter = std::sqrt((phiAfter.sum + thetaAfter.sum) / used);
    result.numValidTargets = valid;
    result.numTargetsOptimize = used;
    // Reaching the limit exactly is enough: with 5.0 before, the highest total after that counts
    // is 4.0.
    result.isResultSignificantlyBetter = result.rmsErrorTotalAfter <= BETTER_SHARE * result.rmsErrorTotalBefore;
    result.qualityRMSBefore = quality(result.rmsErrorTotalBefore);
    result.qualityRMSAfter = quality(result.rmsErrorTotalAfter);
    return nullptr;
}

// Uses its own client and takes no lock: the caller still holds `exchange_`, and locking that
// mutex again on the same thread would deadlock.
void ScanCompCtrl::sendCancel(const Session& session)
{
    HttpClient client(RV_1_1::String::fromUTF8("http://" + session.address + "/rvwebapi/oscomp/cancel?session=" +
                                               percentEncode(session.token)));
    client.SetTimeouts(kCancelMs, kCancelMs, kCancelMs, kCancelMs);
    client.SendHttpRequest(HttpClient::POST, false); // best effort: the run ends either way
}

// `state_` must not be held here, since `getSubFolderPath` locks it. The file name is fixed, so a
// new result takes the place of the scanner's last one.
void ScanCompCtrl::storeResult(const OnSiteCompensationResult& result)
{
    const RV_1_1::String folder = getSubFolderPath();
    if (folder.isEmpty())
        return;
    Json::Value json(Json::objectValue);
    json["RMSErrorTotalBefore"] = result.rmsErrorTotalBefore;
    json["RMSErrorPhiBefore"] = result.rmsErrorPhiBefore;
    json["RMSErrorThetaBefore"] = result.rmsErrorThetaBefore;
    json["RMSErrorTotalAfter"] = result.rmsErrorTotalAfter;
    json["RMSErrorPhiAfter"] = result.rmsErrorPhiAfter;
    json["RMSErrorThetaAfter"] = result.rmsErrorThetaAfter;
    json["NumValidTargets"] = result.numValidTargets;
    json["NumTargetsOptimize"] = result.numTargetsOptimize;
    json["IsResultSignificantlyBetter"] = result.isResultSignificantlyBetter;
    json["QualityRMSBefore"] = result.qualityRMSBefore;
    json["QualityRMSAfter"] = result.qualityRMSAfter;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    writeFileAtomically(std::filesystem::path(folder.stringUTF8()) / RESULT_FILE,
                        Json::writeString(builder, json) + "\n");
}

// Order matters: the reply is evaluated first, then stored, and only then handed to the caller, so
// neither the file nor `result` changes when the run fails or is cancelled.
std::unique_ptr<IError> ScanCompCtrl::runCompensationProcess(std::weak_ptr<IProgress> progress,
                                                             std::weak_ptr<ICancelInfo> cancel,
                                                             std::weak_ptr<OnSiteCompensationResult> result)
{
    std::lock_guard<std::mutex> exchange(exchange_);
    Session session;
    if (!currentSession(session))
        return std::make_unique<UnexpectedError>(kSiteNotConnected, "no scanner is connected", nullptr);
    Json::Value reply;
    if (auto error = call(session, HttpClient::POST, "/rvwebapi/oscomp/compensation", nullptr, progress, cancel,
                          reply)) {
        // A cancel is returned as it is, so the caller can tell it from a failure by its type;
        // other errors are wrapped with the step's own text.
        if (dynamic_cast<CancellationError*>(error.get())) {
            // The scanner learns of it at once, not only when it next writes.
            sendCancel(session);
            return error;
        }
        return std::make_unique<UnexpectedError>(kSiteRun, "the compensation run failed", std::move(error));
    }
    OnSiteCompensationResult computed;
    if (auto error = evaluateTargets(reply, computed))
        return std::make_unique<UnexpectedError>(kSiteRun, "the compensation run failed", std::move(error));
    storeResult(computed);
    // If the caller has let go of the record, the run still succeeds and the result is in the
    // file. The assignment copies the figures only; the shared-ownership link of the target stays
    // its own.
    if (auto target = result.lock())
        *target = computed;
    return nullptr;
}

// Does not check whether a compensation run came before; the scanner's status decides whether the
// step succeeds.
std::unique_ptr<IError> ScanCompCtrl::transferParameters(std::weak_ptr<IProgress> progress)
{
    std::lock_guard<std::mutex> exchange(exchange_);
    Session session;
    if (!currentSession(session))
        return std::make_unique<UnexpectedError>(kSiteNotConnected, "no scanner is connected", nullptr);
    Json::Value reply;
    if (auto error = call(session, HttpClient::POST, "/rvwebapi/oscomp/parameters", nullptr, progress, {}, reply))
        return std::make_unique<UnexpectedError>(kSiteTransfer, "transferring the parameters failed",
                                                 std::move(error));
    return nullptr;
}

} // namespace Yx
