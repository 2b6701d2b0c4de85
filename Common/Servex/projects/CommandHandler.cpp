/*
 * Answers a JSON request that names a host command, either to evaluate whether it can be used or
 * to execute it. post checks the members, finds the command and the current model context, turns
 * the payload into a StringMap and passes these to evaluate or execute. evaluate has its task run
 * on the main thread, directly or through the UI queue, while execute starts a detached worker and
 * polls it, sending progress until it is done. Both give the command a StateContextLatch made
 * under the model lock and filled with the arguments.
 */
#include "Servex/projects/CommandHandler.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Host/app/AppInterface.h"
#include "Host/ui/ProgressBar.h"
#include "Host/ui/UiThread.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/JsonTypes.h"

namespace {

using Yx::CommandInterf;
using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

const char* const KEY_COMMAND = "Command";
const char* const KEY_METHOD = "Method";
const char* const KEY_PAYLOAD = "Payload";
const char* const KEY_ACCESSIBILITY = "Accessibility";
const char* const KEY_SWITCHABILITY = "Switchability";
const char* const KEY_EXECUTED = "Executed";

// Evaluation off the UI thread when there is no application or no UI queue to run it.
const char* const SITE_NO_UI_QUEUE = "7C1E5B3A-9D24-4F6E-8A0B-3E5D2C7F9A61";
// A command that threw instead of returning.
const char* const SITE_COMMAND_THREW = "B3D9F1A2-6E47-4C85-9B20-5A7E4D1C8F36";

const char* accessibilityText(int value)
{
    switch (value) {
    case 0: return "InaccessibleMaybePermanent";
    case 1: return "Inaccessible";
    case 2: return "Disabled";
    case 3: return "Available";
    default: return "Unknown";
    }
}

const char* switchabilityText(int value)
{
    switch (value) {
    case 0: return "Doable";
    case 1: return "Checked";
    case 2: return "Unchecked";
    case 3: return "Radioed";
    case 4: return "Unradioed";
    default: return "Unknown";
    }
}

// The host string's text of a number: the shortest form that reads back as the same double.
std::string numberText(double value)
{
    // 64 characters are ample, as the shortest form of a double takes at most 24; 0.1 gives "0.1"
    // and 3.0 gives "3".
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// For mistakes in the request; failures on the host's side, and a client that has gone, go through
// sendInternalError.
void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(cause)));
}

void sendInternalError(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::InternalServerError(std::move(cause)));
}

void evaluate(Yx::JsonRequestCallback& request, const std::shared_ptr<CommandInterf>& command,
              Yx::ModelContext* ctx, const Yx::StringMap& arguments)
{
    auto task = [command, ctx, arguments]() {
        Yx::AllocMain lock(true, ctx);
        Yx::StateContextLatch latch(*ctx->getStateContext(), Yx::StateContext::CALL_CONTEXT);
        // The lock covers only the making of the latch and is released before the command's own
        // evaluate runs.
        lock.release();
        latch.setStringMapInfos(arguments);
        return command->evaluate(latch);
    };
    CommandInterf::Evaluation result{};
    if (Yx::MainThreadIdContainer::isMainThread()) {
        result = task();
    } else {
        Yx::AppInterface* app = getModels()->appInterface();
        auto queue = app ? app->getDelayedOperations() : nullptr;
        if (!queue)
            return sendInternalError(request, makeUnexpectedError(SITE_NO_UI_QUEUE));
        // The functor refers to result and task in this stack frame, and result is read further
        // down, so the call with true has to return only after the functor has run.
        auto functor = std::make_shared<Yx::FunctionPtrFunctor>([&result, &task] { result = task(); });
        try {
            queue->delayOperation(functor, true, ctx);
        } catch (const std::exception&) {
            // The UI thread has stopped: the task will never run.
            return sendInternalError(request, makeUnexpectedError(SITE_NO_UI_QUEUE));
        }
        char text[64];
        std::snprintf(text, sizeof text, "Adding Functor %llx to UI queue.",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(functor.get())));
        getModels()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), 8, "CommandHandler", 181, nullptr);
    }
    Json::Value reply(Json::objectValue);
    reply[KEY_ACCESSIBILITY] = accessibilityText(result.first);
    reply[KEY_SWITCHABILITY] = switchabilityText(result.second);
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

// What the worker of an execution hands back.
struct Execution {
    // Guards done and result, which the worker writes and the waiting request reads.
    std::mutex mutex;
    bool done = false;
    // Null counts as success; a failure comes as an IErrorObject.
    RV_1_1::SmartPtr<Yx::Object> result;
};

void execute(Yx::JsonRequestCallback& request, const std::shared_ptr<CommandInterf>& command,
             Yx::ModelContext* ctx, const Yx::StringMap& arguments)
{
    // Shared with the worker, because the latch must outlive this call when the client goes away.
    std::shared_ptr<Yx::StateContextLatch> latch;
    {
        Yx::AllocMain lock(true, ctx);
        latch = std::make_shared<Yx::StateContextLatch>(*ctx->getStateContext());
    }
    latch->setStringMapInfos(arguments);
    Json::Value reply(Json::objectValue);
    reply[KEY_EXECUTED] = false;
    // A command that isn't available is no error: the reply is OK with Executed false, and no
    // worker is started.
    if (command->evaluate(*latch).first != CommandInterf::Available)
        return request.sendResponse(Reqhub::StatusCode::OK, reply);

    // The worker holds the command, the latch and its outcome; it runs to
    // its end even when this request stops waiting for it.
    auto execution = std::make_shared<Execution>();
    std::thread([command, latch, execution] {
        RV_1_1::SmartPtr<Yx::Object> result;
        try {
            result = command->executeBlocking(*latch);
        } catch (...) {
            // An exception that left a thread function would end the whole process, so it is
            // turned into a result that the waiting side sends as an error.
            result = new Yx::IErrorObject(makeUnexpectedError(SITE_COMMAND_THREW));
        }
        // The command is finished by now, so the lock is held just for the hand-over, and result
        // is in place before done can be seen.
        std::lock_guard<std::mutex> lock(execution->mutex);
        execution->result = std::move(result);
        execution->done = true;
    }).detach();

    double lastSent = 0.0;
    for (;;) {
        {
            // This inner scope frees the mutex before the sleep, so the worker can store its
            // outcome meanwhile.
            std::lock_guard<std::mutex> lock(execution->mutex);
            if (execution->done)
                break;
        }
        // Tested after done, so a command already seen as finished gets its normal reply even if
        // the client has canceled.
        if (request.isCanceled()) {
            // The client has gone: nobody waits for the reply or the progress.
            getModels()->appendLogMsgExt(L"The client of a command has gone; the command runs on.", 8,
                                         "CommandHandler", __LINE__, nullptr);
            return sendInternalError(request, std::make_unique<Yx::CancellationError>());
        }
        Yx::ProgressBar::ProgressBarControl* bar = Yx::ProgressBar::ProgressBarControl::theBar();
        const double progress = bar ? bar->getActiveProgress() : 0.0;
        // The comparison is with the last value sent, not the last one read, so slow progress adds
        // up: in steps of 0.0004 from 0, the third, 0.0012, is sent.
        if (std::fabs(progress - lastSent) > 0.001) {
            request.sendProgress(Json::Value(progress));
            lastSent = progress;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    RV_1_1::SmartPtr<Yx::Object> result;
    {
        std::lock_guard<std::mutex> lock(execution->mutex);
        result = execution->result;
    }
    if (auto* failed = dynamic_cast<Yx::IErrorObject*>(result.get())) {
        if (auto error = failed->takeIError())
            return sendInternalError(request, std::move(error));
        return sendInternalError(request, makeUnexpectedError("551A057F-FD36-4D90-A2EA-140A8E7AECF0"));
    }
    reply[KEY_EXECUTED] = true;
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace

// Null gives no arguments; an object gives one text per member, apart from names that coincide. A
// nested object, an array or a null value fails the whole payload, and arguments then keeps the
// entries added before it.
std::unique_ptr<Yx::IError> payloadToStringMap(const Json::Value& payload, Yx::StringMap& arguments)
{
    if (!Yx::JsonTypes::isObjectOrNull(payload))
        return makeInvalidValueError(KEY_PAYLOAD);
    if (payload.isNull())
        return nullptr;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        const Json::Value& value = *it;
        RV_1_1::String text;
        if (value.isString())
            text = RV_1_1::String::fromUTF8(value.asString());
        else if (value.isBool())
            text = value.asBool() ? L"true" : L"false";
        else if (value.isNumeric())
            text = RV_1_1::String::fromUTF8(numberText(value.asDouble()));
        else
            return makeInvalidValueError(KEY_PAYLOAD);
        const RV_1_1::String key(it.name(), 0);
        // Names that differ only in case are one argument: the first
        // spelling, the last value.
        auto found = arguments.find(key);
        // jsoncpp walks members in byte order of their names, so {"path": "a", "Path": "b"} meets
        // "Path" first and ends as "Path" with the value "a".
        if (found != arguments.end())
            found->second = text;
        else
            arguments.emplace(key, text);
    }
    return nullptr;
}

namespace CommandHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, KEY_COMMAND))
        return sendBadRequest(request, makeMissingElementError(KEY_COMMAND));
    const Json::Value& name = member(body, KEY_COMMAND);
    if (!name.isString())
        return sendBadRequest(request, makeInvalidValueError(KEY_COMMAND));
    if (!hasMember(body, KEY_METHOD))
        return sendBadRequest(request, makeMissingElementError(KEY_METHOD));
    const Json::Value& method = member(body, KEY_METHOD);
    if (!method.isString())
        return sendBadRequest(request, makeInvalidValueError(KEY_METHOD));
    auto command = Yx::UIDispatcher::getCommand(RV_1_1::String::fromUTF8(name.asString()));
    if (!command)
        return sendBadRequest(request, makeInvalidValueError(KEY_COMMAND));

    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    // Answered OK before the payload and the method's value are looked at, so even an unsupported
    // method gets this reply.
    if (!ctx) {
        Json::Value reply(Json::objectValue);
        reply[KEY_ACCESSIBILITY] = "Unknown";
        reply[KEY_SWITCHABILITY] = "Unknown";
        reply[KEY_EXECUTED] = false;
        return request.sendResponse(Reqhub::StatusCode::OK, reply);
    }
    // evaluate and execute dereference the state context without a test of their own, so this
    // check has to come before them.
    if (!ctx->getStateContext())
        return sendInternalError(request, makeUnexpectedError("2FBEBD4F-7BEC-4F08-83A6-AB63176CC64C"));
    Yx::StringMap arguments;
    if (hasMember(body, KEY_PAYLOAD))
        if (auto error = payloadToStringMap(member(body, KEY_PAYLOAD), arguments))
            return sendBadRequest(request, std::move(error));
    const std::string& methodText = method.asString();
    // Method names are compared exactly, so "evaluate" in lower case ends in the bad request
    // below.
    if (methodText == "Evaluate")
        return evaluate(request, command, ctx, arguments);
    if (methodText == "Execute")
        return execute(request, command, ctx, arguments);
    sendBadRequest(request, makeInvalidValueError(KEY_METHOD));
}

} // namespace CommandHandler
