// The command attribute of objects: the host carries out the command text
// written into it (delete, move) on its object. The caller holds the model
// lock of the object's context.

#include <sstream>
#include <vector>

#include "Host/model/ProjectObjects.h"

namespace Yx {

namespace {

RootObject* rootOf(Object& object)
{
    return dynamic_cast<RootObject*>(object.getTop());
}

class CommandAttribute : public Attr {
public:
    explicit CommandAttribute(Object& owner) : Attr(Object::OBJ_ATTR_COMMAND), owner_(owner) {}

    void setValue(const RV_1_1::String& text, const void* /*context*/, const void* /*extra*/) override
    {
        // The object stays alive while the command removes it from its parent.
        RV_1_1::SmartPtr<Object> keep(&owner_);
        if (!carryOut(text))
            if (RootObject* root = rootOf(owner_))
                root->addException(RV_1_1::SmartPtr<Exception>(new MethodNotAllowedException(text, owner_.getName())));
    }

private:
    bool carryOut(const RV_1_1::String& text)
    {
        std::vector<std::wstring> words;
        std::wistringstream in(text.wstr());
        for (std::wstring w; in >> w;)
            words.push_back(w);
        if (words.size() == 1 && words[0] == AttrStrings::key(0).wstr())
            return remove();
        if (words.size() == 3 && words[0] == AttrStrings::key(3).wstr() && words[2] == L"1")
            return moveTo(words[1]);
        return false;
    }

    bool remove()
    {
        Object* parent = owner_.getParent();
        if (!parent)
            return false; // the root, or an object outside any tree
        ModelContext* ctx = findContextOf(&owner_);
        if (RootObject* root = rootOf(owner_))
            root->getSelectionList()->removeSubtree(&owner_);
        parent->removeChild(&owner_);
        if (ctx)
            ctx->setModified(true);
        return true;
    }

    bool moveTo(const std::wstring& reference)
    {
        Uuid id;
        if (!owner_.getParent() || !id.fromStr(RV_1_1::String(reference).stringUTF8()))
            return false;
        RV_1_1::SmartPtr<Object> target = owner_.getTop()->find(id);
        if (!target || owner_.contains(target.get()) || !target->canHold(owner_.getClassType()))
            return false;
        if (target.get() == owner_.getParent())
            return true;
        target->addChild(RV_1_1::SmartPtr<Object>(&owner_));
        if (ModelContext* ctx = findContextOf(&owner_))
            ctx->setModified(true);
        return true;
    }

    Object& owner_;
};

} // namespace

RV_1_1::String AttrStrings::key(int number)
{
    switch (number) {
    case 0:
        return L"Delete";
    case 3:
        return L"MoveTo";
    default:
        return {};
    }
}

std::unique_ptr<Attribute> makeCommandAttribute(Object& owner)
{
    return std::make_unique<CommandAttribute>(owner);
}

} // namespace Yx
