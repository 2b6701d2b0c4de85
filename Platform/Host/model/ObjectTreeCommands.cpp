// The commands of the object tree that the command attribute carries out:
// delete (AttrStrings::key(0)) and move (AttrStrings::key(3) "<reference> 1").
// The caller holds the model lock of the object's context.

#include <sstream>
#include <vector>

#include "Host/model/ObjectCommands.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

namespace {

// The scans of an object's subtree, the object itself included.
std::vector<Uuid> scansOf(const Object& object)
{
    std::vector<Uuid> out;
    if (dynamic_cast<const PtSetObject*>(&object))
        out.push_back(object.getUuid());
    for (const auto& scan : collectScans(object))
        out.push_back(scan->getUuid());
    return out;
}

// Tells the observers of scans that these left their place in the tree.
void announce(const std::vector<Uuid>& scans, const std::vector<Uuid>& holders)
{
    if (Models* models = Models::list.load())
        models->scansChanged(scans, holders);
}

ErrorPtr deleteObject(Object& object, const RV_1_1::String& arguments)
{
    Object* parent = object.getParent();
    if (!parent || !arguments.isEmpty())
        return std::make_unique<NotAllowedError>(); // the root, or an object outside any tree
    RV_1_1::SmartPtr<Object> keep(&object); // alive while it leaves its parent
    ModelContext* ctx = findContextOf(&object);
    if (auto* root = dynamic_cast<RootObject*>(object.getTop()))
        root->getSelectionList()->removeSubtree(&object);
    const std::vector<Uuid> scans = scansOf(object);
    parent->removeChild(&object);
    if (ctx)
        ctx->setModified(true);
    announce(scans, {});
    return nullptr;
}

ErrorPtr moveObject(Object& object, const RV_1_1::String& arguments)
{
    std::vector<std::wstring> words;
    std::wistringstream in(arguments.wstr());
    for (std::wstring w; in >> w;)
        words.push_back(w);
    Uuid id;
    if (words.size() != 2 || words[1] != L"1" || !id.fromStr(RV_1_1::String(words[0]).stringUTF8()))
        return std::make_unique<InvalidValueError>(arguments.stringUTF8());
    if (!object.getParent())
        return std::make_unique<MoveError>(object.getName().stringUTF8());
    RV_1_1::SmartPtr<Object> target = object.getTop()->find(id);
    if (!target)
        return std::make_unique<UnknownResourceError>(words[0].empty() ? std::string() : arguments.stringUTF8());
    if (object.contains(target.get()) || !target->canHold(object.getClassType()))
        return std::make_unique<MoveError>(object.getName().stringUTF8());
    if (target.get() == object.getParent())
        return nullptr;
    if (target->depth() + 1 + object.height() > Object::MAX_TREE_DEPTH)
        return std::make_unique<NotAllowedError>(
            "The object tree would be deeper than " + std::to_string(Object::MAX_TREE_DEPTH) + " levels.", nullptr);
    target->addChild(RV_1_1::SmartPtr<Object>(&object));
    if (ModelContext* ctx = findContextOf(&object))
        ctx->setModified(true);
    // The moved scans leave what held them before and join the target's line.
    std::vector<Uuid> holders;
    for (const Object* o = target.get(); o; o = o->getParent())
        holders.push_back(o->getUuid());
    announce(scansOf(object), holders);
    return nullptr;
}

} // namespace

ObjectCommand deleteObjectCommand()
{
    return deleteObject;
}

ObjectCommand moveObjectCommand()
{
    return moveObject;
}

void addRootException(Object& object, const RV_1_1::String& text)
{
    if (auto* root = dynamic_cast<RootObject*>(object.getTop()))
        root->addException(RV_1_1::SmartPtr<Exception>(new MethodNotAllowedException(text, object.getName())));
}

} // namespace Yx
