#pragma once

// Objects that place what lies below them: transforms (a local placement in
// the parent's frame), clipping boxes, clipping-box containers, and objects
// taken over from the cloud service without a class of their own. Each may
// carry custom text attributes by name (such as the mark of a clipping-box
// folder). Their JSON form and their attributes in the project's entry file
// are written and read here; the object factory makes them by class name.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/model/Models.h"
#include "Host/model/ObjectCommands.h"
#include "Host/model/ScanPoints.h"

namespace Yx {

// Attribute names and texts the host uses for custom attributes.
namespace AttrNames {
// 3: "FolderType", the kind of a folder-like transform.
RV_1_1::String key(int number);
} // namespace AttrNames

// A custom attribute of one value type, added to an object by name.
template <class T>
class CustAttr {
public:
    CustAttr() = default;
    explicit CustAttr(T value) : value_(std::move(value)) {}
    void setValue(T value) { value_ = std::move(value); }
    const T& getValue() const { return value_; }

private:
    T value_{};
};

// Base of the objects below: custom text attributes by name.
class AttributedObject : public Object {
    RV_DECLARE_CLASS(AttributedObject)
public:
    using Object::Object;
    // Adds (or replaces) a custom text attribute under `name`.
    void addAttribute(const CustAttr<RV_1_1::String>& attribute, const RV_1_1::String& name);
    // The value of a custom attribute; empty when there is none.
    RV_1_1::String getCustomAttribute(const RV_1_1::String& name) const;
    std::map<std::string, std::string> customAttributes() const;

    // Prepares an object just constructed (the host's two-step creation);
    // nothing more is needed here.
    void initialize(int flags, int reserved);

    // The class's attributes as the entry file keeps them, and back. A
    // stored value that does not fit is refused (false) and nothing changes.
    virtual void storeAttributes(Json::Value& attributes) const;
    virtual bool restoreAttributes(const Json::Value& attributes);

    KeyAccess keyAccess(const std::string& key) const override;

protected:
    void writeAttributes(ObjectForm& form) const override;
    mutable std::mutex attributesMutex_;

private:
    std::map<std::string, std::string> custom_;
};

// The key names of the placement attributes in the JSON form.
extern const char* const JSON_KEY_TRANSFORMATION_LOCAL;  // "TransformationLocal"
extern const char* const JSON_KEY_TRANSFORMATION_GLOBAL; // "TransformationGlobal"

// A transform: its placement in its parent's frame, row-major for column
// vectors (translation in elements 3, 7, 11), like a scan's transformation.
// It holds further objects; its JSON also shows the placement in the
// project's frame (read-only, composed along the tree).
class Transform : public AttributedObject {
    RV_DECLARE_CLASS(Transform)
public:
    explicit Transform(RV_1_1::String name = L"Transform", Uuid uuid = Uuid::generate());
    Mat4 getLocalTransformation() const;
    void setLocalTransformation(const Mat4& m);
    // Whether the 16 numbers are a finite rigid transformation (the only
    // placements the host takes).
    static bool isRigid(const Mat4& m);

    bool canHold(const RV_1_1::YxClass& childClass) const override;
    void storeAttributes(Json::Value& attributes) const override;
    bool restoreAttributes(const Json::Value& attributes) override;
    KeyAccess keyAccess(const std::string& key) const override;

protected:
    void writeAttributes(ObjectForm& form) const override;

private:
    Mat4 local_;
};

// A clipping box: its size (metres, [x, y, z]), whether it keeps what is
// inside, whether it is enabled, and how it is shown.
class ClippingBox : public Transform {
    RV_DECLARE_CLASS(ClippingBox)
public:
    explicit ClippingBox(RV_1_1::String name = L"Clipping box", Uuid uuid = Uuid::generate());
    struct Box {
        double size[3] = {1, 1, 1};
        bool keepInside = true;
        bool enabled = true;
        Json::Value displayType = 0; // a number or a text
    };
    Box getBox() const;
    void setBox(const Box& box);

    void storeAttributes(Json::Value& attributes) const override;
    bool restoreAttributes(const Json::Value& attributes) override;
    KeyAccess keyAccess(const std::string& key) const override;

protected:
    void writeAttributes(ObjectForm& form) const override;

private:
    Box box_;
};

// A container of several clipping boxes: a transform with a container type
// and a visibility.
class ClippingBoxContainer : public Transform {
    RV_DECLARE_CLASS(ClippingBoxContainer)
public:
    explicit ClippingBoxContainer(RV_1_1::String name = L"Clipping boxes", Uuid uuid = Uuid::generate());
    void setType(int type);
    int getType() const;
    void setContainerVisible(bool visible);
    bool isContainerVisible() const;

    void storeAttributes(Json::Value& attributes) const override;
    bool restoreAttributes(const Json::Value& attributes) override;
    KeyAccess keyAccess(const std::string& key) const override;

protected:
    void writeAttributes(ObjectForm& form) const override;

private:
    int type_ = 0;
    bool visible_ = false;
};

// An object taken over from the cloud service with its name only.
class CloudObject : public AttributedObject {
    RV_DECLARE_CLASS(CloudObject)
public:
    explicit CloudObject(RV_1_1::String name = L"Cloud object", Uuid uuid = Uuid::generate());
};

// The host's classes by name: which names are host classes, and which of
// them can be made new (a transform, a clipping box, a folder, a plain object...).
class ObjectFactory {
public:
    using Creator = std::function<RV_1_1::SmartPtr<Object>(const RV_1_1::String& name, const Uuid& uuid)>;
    // Whether `className` names a class of the host's object model.
    static bool isHostClass(const std::string& className);
    // A new object of that class with the name and identifier; null when the
    // class cannot be made this way (a scan, the root) or is no host class.
    static RV_1_1::SmartPtr<Object> create(const std::string& className, const RV_1_1::String& name,
                                           const Uuid& uuid);
    // Whether objects of that class are made (and stored) through the factory.
    static bool isCreatable(const std::string& className);
};

// Whether objects of the class may lie at the root, in folders and below
// transforms: plain objects and the classes of this file.
bool isPlacedObjectClass(const RV_1_1::YxClass& c);

// Whether `parent` may take `child` below it within the tree's depth limit.
bool canAddChild(const Object& parent, const Object& child);

} // namespace Yx
