#include "Servex/projects/ObjectHandler.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Host/model/ObjectCommands.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/Dialogs.h"
#include "Servex/frame/ErrorConversion.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/JsonTypes.h"

namespace {

using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

const char* const KEY_MOVE_CHILDREN_TO_FOLDER = "MoveChildrenToFolder";

void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(cause)));
}

void sendInternalError(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::InternalServerError(std::move(cause)));
}

Json::Value objectJson(const Yx::AttrContainer& object)
{
    Json::Value json;
    object.toJson(json);
    return json;
}

bool isKind(const Yx::Object& object, const RV_1_1::YxClass& kind)
{
    return object.getClassType().isDerivedFrom(kind);
}

RV_1_1::SmartPtr<Yx::Object> findBelow(const RV_1_1::SmartPtr<Yx::Object>& start, const Yx::Uuid& uuid)
{
    return start->find(uuid);
}

// Writes a command into the object's command attribute. Returns the
// exception the host raised for it (the root's list grew), or null.
RV_1_1::SmartPtr<Yx::Exception> runCommand(Yx::Object& object, const RV_1_1::String& text, Yx::RootObject* root)
{
    const size_t before = root ? root->getNumExceptions() : 0;
    Yx::Attr::setValue(&object, Yx::OBJ_ATTR_COMMAND, text, nullptr, nullptr);
    if (!root || root->getNumExceptions() == before)
        return {};
    auto raised = root->getException(before);
    return raised ? raised : RV_1_1::SmartPtr<Yx::Exception>(new Yx::Exception(text));
}

RV_1_1::String moveCommand(const Yx::Object& destination)
{
    return Yx::AttrStrings::key(3) + RV_1_1::String(L" ") + destination.getReferenceText() + RV_1_1::String(L" 1");
}

// The error of a command the host could not carry out.
std::unique_ptr<Yx::IError> hostError(const RV_1_1::SmartPtr<Yx::Exception>& raised)
{
    auto json = RV_1_1::dynamicCast<Yx::JSONException>(raised);
    if (auto error = Yx::convertToError(json))
        return error;
    return makeUnexpectedError("3f6c2b8e-4d7a-4e19-a0c5-7b1d9e2f6a43");
}

// Deletes one object with the delete command. On failure the exceptions the
// command added are taken off the root's list (they go into the reply) and
// the host's error is returned.
std::unique_ptr<Yx::IError> deleteObject(Yx::Object& object, Yx::RootObject* root)
{
    const size_t before = root ? root->getNumExceptions() : 0;
    RV_1_1::SmartPtr<Yx::Exception> raised = runCommand(object, Yx::AttrStrings::key(0), root);
    if (!raised)
        return nullptr;
    if (root)
        root->clearExceptionsFrom(before);
    return hostError(raised);
}

} // namespace

std::pair<std::unique_ptr<Reqhub::HttpError>, RV_1_1::SmartPtr<Yx::AttrContainer>>
resolveObjectFromRoute(Yx::JsonRequestCallback& request)
{
    using Result = std::pair<std::unique_ptr<Reqhub::HttpError>, RV_1_1::SmartPtr<Yx::AttrContainer>>;
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("uuid");
    if (it == parameters.end())
        return Result(std::make_unique<Reqhub::InternalServerError>(
                          makeUnexpectedError("097B86B6-45F0-4277-8A35-CD7DBB053992")),
                      nullptr);
    Yx::Uuid uuid;
    if (!uuid.fromStr(it->second))
        return Result(std::make_unique<Reqhub::NotFoundError>(), nullptr);
    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    if (!ctx)
        return Result(std::make_unique<Reqhub::NotFoundError>(), nullptr);
    // The search walks the tree: under the model lock, so that a change on
    // another thread cannot pull a node away meanwhile.
    Yx::AllocMain lock(true, ctx);
    RV_1_1::SmartPtr<Yx::Object> object = ctx->findObject(uuid);
    if (!object)
        return Result(std::make_unique<Reqhub::NotFoundError>(), nullptr);
    return Result(nullptr, RV_1_1::SmartPtr<Yx::AttrContainer>(object.get()));
}

namespace ObjectListHandler {

void get(Yx::JsonRequestCallback& request)
{
    const Reqhub::ParameterMap query = request.getQueryParameters(true);

    std::set<RV_1_1::String> classFilter;
    if (auto it = query.find("class"); it != query.end() && !it->second.empty()) {
        const std::string& value = it->second;
        size_t start = 0;
        for (;;) {
            const size_t comma = value.find(',', start);
            classFilter.insert(RV_1_1::String::fromUTF8(value.substr(start, comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    bool hasParent = false, hasAncestor = false;
    Yx::Uuid parentUuid, ancestorUuid;
    if (auto it = query.find("parentuuid"); it != query.end()) {
        if (!parentUuid.fromStr(it->second))
            return sendBadRequest(request, makeInvalidValueError("parentuuid"));
        hasParent = true;
    }
    if (auto it = query.find("ancestoruuid"); it != query.end()) {
        if (!ancestorUuid.fromStr(it->second))
            return sendBadRequest(request, makeInvalidValueError("ancestoruuid"));
        hasAncestor = true;
    }

    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    RV_1_1::SmartPtr<Yx::Object> root = ctx ? ctx->root() : RV_1_1::SmartPtr<Yx::Object>();
    if (!root)
        return sendInternalError(request, makeUnexpectedError("D1E26B7F-99C2-47F3-8341-ADB96323813B"));

    // Lists only read the tree: they hold the model lock as readers, so that
    // several lists go on at once while every change waits for them.
    Yx::AllocMainShared lock(ctx);
    const bool wasModified = ctx->isModified();
    RV_1_1::SmartPtr<Yx::Object> start = root;
    if (hasAncestor)
        start = findBelow(start, ancestorUuid);
    if (hasParent && !(hasAncestor && parentUuid == ancestorUuid) && start)
        start = findBelow(start, parentUuid);

    // The reply is written as JSON text while the tree is walked: no value
    // per object is built, and the lock is held only while the tree is read.
    // About the size of the last list, so that the text grows without copies.
    thread_local size_t lastSize = 4096;
    std::string reply;
    reply.reserve(lastSize + lastSize / 8);
    reply.push_back('[');
    if (start) {
        // The class names are compared once per class, not once per object.
        const RV_1_1::YxClass* lastClass = nullptr;
        bool lastKept = true;
        bool first = true;
        auto list = [&](Yx::Object* object) {
            if (!classFilter.empty()) {
                const RV_1_1::YxClass* cls = &object->getClassType();
                if (cls != lastClass) {
                    lastClass = cls;
                    lastKept = classFilter.count(object->getClassName()) > 0;
                }
                if (!lastKept)
                    return;
            }
            if (!first)
                reply.push_back(',');
            first = false;
            object->appendJsonText(reply);
        };
        // The start's children, or its whole subtree depth first in child
        // order (the start first). A class filter over the subtree takes the
        // objects of those classes from the tree's index where it can.
        if (hasParent) {
            for (const auto& child : start->getChildren())
                if (child)
                    list(child.get());
        } else if (!classFilter.empty()) {
            const std::vector<Yx::Object*> kept = start->collect([&](const Yx::Object& object) {
                const RV_1_1::YxClass* cls = &object.getClassType();
                if (cls != lastClass) {
                    lastClass = cls;
                    lastKept = classFilter.count(object.getClassName()) > 0;
                }
                return lastKept;
            });
            for (Yx::Object* object : kept)
                list(object);
        } else {
            std::vector<Yx::Object*> stack{start.get()};
            while (!stack.empty()) {
                Yx::Object* object = stack.back();
                stack.pop_back();
                list(object);
                const auto& children = object->getChildren();
                for (auto it = children.rbegin(); it != children.rend(); ++it)
                    if (*it)
                        stack.push_back(it->get());
            }
        }
    }
    reply.push_back(']');
    lastSize = reply.size();
    // Reading the tree must not leave a mark of changes behind.
    if (!wasModified && ctx->isModified())
        ctx->setModified(false);
    lock.release();
    std::vector<uint8_t> bytes(reply.size());
    std::memcpy(bytes.data(), reply.data(), reply.size());
    request.sendResponse(Reqhub::StatusCode::OK, bytes, "application/json");
}

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    RV_1_1::SmartPtr<Yx::Object> root = ctx ? ctx->root() : RV_1_1::SmartPtr<Yx::Object>();
    if (!root)
        return sendInternalError(request, makeUnexpectedError("5112FDD7-F267-4CF2-9B70-9C8B6541F5CF"));
    // The new object joins the tree and is read back under the model lock.
    Yx::AllocMain lock(true, ctx);
    RV_1_1::SmartPtr<Yx::AttrContainer> created;
    if (auto error = root->createFromJson(body, created))
        return sendInternalError(request, std::move(error));
    if (!created)
        return sendInternalError(request, makeUnexpectedError("8E4273C7-AD5E-4AD3-9A7B-1EFFA23BCA4D"));
    const Json::Value reply = objectJson(*created);
    lock.release();
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace ObjectListHandler

namespace ObjectHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto [error, object] = resolveObjectFromRoute(request);
    if (error)
        return request.sendResponse(*error);
    Json::Value reply;
    {
        Yx::AllocMain lock(true, getModelContext(Yx::Models::CURRENT));
        reply = objectJson(*object);
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

void put(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Yx::DlgBaseBlock dialogs;
    auto [error, object] = resolveObjectFromRoute(request);
    if (error)
        return request.sendResponse(*error);
    Json::Value reply;
    {
        // The change and its read-back under the model lock.
        Yx::AllocMain lock(true, getModelContext(Yx::Models::CURRENT));
        if (auto failure = object->updateFromJson(body))
            return sendInternalError(request, std::move(failure));
        reply = objectJson(*object);
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

void del(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    Yx::DlgBaseBlock dialogs;
    auto [error, container] = resolveObjectFromRoute(request);
    if (error)
        return request.sendResponse(*error);
    RV_1_1::SmartPtr<Yx::Object> object(dynamic_cast<Yx::Object*>(container.get()));
    if (!object)
        return sendInternalError(request, makeUnexpectedError("c2d7a9e4-61b3-4f08-9d5e-84a0f3b7c1d6"));
    if (isKind(*object, Yx::RootObject::Class()))
        return sendBadRequest(request, makeNotAllowedError());
    const bool disband = hasMember(body, KEY_MOVE_CHILDREN_TO_FOLDER);
    if (disband && isKind(*object, Yx::PtSetFolder::Class())) {
        const Json::Value& value = member(body, KEY_MOVE_CHILDREN_TO_FOLDER);
        Yx::Uuid targetUuid;
        if (!value.isString() || !targetUuid.fromStr(value.asString()))
            return sendBadRequest(request, makeInvalidValueError(KEY_MOVE_CHILDREN_TO_FOLDER));
        Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
        if (!ctx)
            return sendInternalError(request, makeUnexpectedError("A95352FF-8ECC-47B3-85AA-A46BE736BB13"));
        RV_1_1::SmartPtr<Yx::Object> target;
        {
            Yx::AllocMain lock(true, ctx);
            target = ctx->findObject(targetUuid);
        }
        if (!target)
            return sendBadRequest(request, std::make_unique<Yx::UnknownResourceError>(KEY_MOVE_CHILDREN_TO_FOLDER));
        return disbandScanFolder(object, target, request);
    }
    if (disband)
        return sendBadRequest(request, makeNotAllowedError());

    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    Yx::AllocMain lock(true, ctx);
    RV_1_1::SmartPtr<Yx::Object> top(object->getTop());
    if (auto failure = deleteObject(*object, dynamic_cast<Yx::RootObject*>(top.get())))
        return sendInternalError(request, std::move(failure));
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

void disbandScanFolder(const RV_1_1::SmartPtr<Yx::Object>& folder, const RV_1_1::SmartPtr<Yx::Object>& target,
                       Yx::JsonRequestCallback& request)
{
    Yx::ModelContext* ctx = getModelContext(Yx::Models::CURRENT);
    if (!ctx)
        return sendInternalError(request, makeUnexpectedError("B7A56D3E-6669-4A6A-801F-6828D9949A33"));
    Yx::AllocMain lock(true, ctx);
    RV_1_1::SmartPtr<Yx::Object> top(folder->getTop());
    auto* root = dynamic_cast<Yx::RootObject*>(top.get());

    // The children cannot leave into the folder itself or into one of its
    // own subfolders: they would still be in the folder when it is deleted.
    if (folder->contains(target.get()))
        return sendBadRequest(request, makeNotAllowedError());

    const std::vector<RV_1_1::SmartPtr<Yx::Object>> children = folder->getChildren();
    const size_t exceptionsBefore = root ? root->getNumExceptions() : 0;
    std::vector<RV_1_1::SmartPtr<Yx::Object>> managers, moved;
    for (const auto& child : children) {
        if (isKind(*child, Yx::ScanManager::Class())) {
            managers.push_back(child);
            continue;
        }
        const bool succeeded = !runCommand(*child, moveCommand(*target), root);
        const bool left = child->getParent() != folder.get();
        if (left)
            moved.push_back(child);
        // A move counts only when the child is out of the folder: the folder
        // is deleted only once every child has left it.
        if (succeeded && left)
            continue;
        // The move failed: what moved goes back, and the reply names the child.
        std::unique_ptr<Yx::IError> notReturned;
        for (const auto& back : moved)
            if ((runCommand(*back, moveCommand(*folder), root) || back->getParent() != folder.get()) && !notReturned)
                notReturned = std::make_unique<Yx::MoveError>(back->getName().stringUTF8());
        const Yx::MoveError failure(child->getName().stringUTF8(), std::move(notReturned));
        request.sendResponse(Reqhub::StatusCode::InternalServerError, failure.toJson());
        // Only what this disband added goes; exceptions raised before stay.
        if (root)
            root->clearExceptionsFrom(exceptionsBefore);
        return;
    }
    for (const auto& manager : managers)
        if (auto failure = deleteObject(*manager, root))
            return sendInternalError(request, std::move(failure));
    if (auto failure = deleteObject(*folder, root))
        return sendInternalError(request, std::move(failure));
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace ObjectHandler
