#pragma once

// The host's JSON form of objects as the cloud service exchanges them: the
// key and class texts, the change value of two object forms, and the reader
// and writer that take cloud attributes into objects of the project's tree
// and write an object's form without its children.

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/JsonVectors.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/model/Models.h"

namespace Yx {

class JSONSerializer {
public:
    // Keys of object forms.
    static const RV_1_1::String ATTR_CLASS;                 // "Class"
    static const RV_1_1::String ATTR_UUID;                  // "Uuid"
    static const RV_1_1::String ATTR_NAME;                  // "Name"
    static const RV_1_1::String ATTR_PARENT_UUID;           // "ParentUuid"
    static const RV_1_1::String ATTR_CHILDREN;              // "Children"
    static const RV_1_1::String ATTR_DISPLAY_NAME;          // "DisplayName"
    static const RV_1_1::String ATTR_MODIFICATION_TIME;     // "ModificationTime"
    static const RV_1_1::String ATTR_RECORDING_TIME;        // "RecordingTime"
    static const RV_1_1::String ATTR_EXPORT_VERSION;        // "ExportVersion"
    static const RV_1_1::String ATTR_READ_PUBLIC;           // "ReadPublic"
    static const RV_1_1::String ATTR_WRITE_PUBLIC;          // "WritePublic"
    static const RV_1_1::String ATTR_REVISION;              // "Revision"
    static const RV_1_1::String ATTR_TRANSFORMATION_LOCAL;  // "TransformationLocal"
    static const RV_1_1::String ATTR_TRANSFORMATION_GLOBAL; // "TransformationGlobal"
    static const RV_1_1::String ATTR_DESCRIPTION;           // "Description"
    static const RV_1_1::String ATTR_HYPERLINKS;            // "Hyperlinks"
    static const RV_1_1::String ATTR_TYPE;                  // "Type"
    static const RV_1_1::String ATTR_DISPLAY_TYPE;          // "DisplayType"
    static const RV_1_1::String ATTR_SIZE;                  // "Size"
    static const RV_1_1::String ATTR_KEEP_INSIDE;           // "KeepInside"
    static const RV_1_1::String ATTR_ENABLED;               // "Enabled"
    // The keys of a measure object's form, in order.
    static const std::vector<RV_1_1::String>& measureKeys();
    // Keys of cloud projects and class descriptions.
    static const RV_1_1::String ATTR_PROJECT_UUID; // "ProjectUuid"
    static const RV_1_1::String ATTR_EXPORT_UUID;  // "ExportUuid"
    static const RV_1_1::String ATTR_UPLOAD_STATE; // "UploadState"
    static const RV_1_1::String ATTR_STATE;        // "State"
    static const RV_1_1::String ATTR_CLASS_NAME;   // "ClassName"
    static const RV_1_1::String ATTR_ROUTE;        // "Route"
    // Class names.
    static const RV_1_1::String CLASS_CLOUD_OBJECT;         // "CloudObject"
    static const RV_1_1::String CLASS_OBJECT;               // "Object"
    static const RV_1_1::String CLASS_TRANSFORM;            // "Transform"
    static const RV_1_1::String CLASS_PT_SET_OBJECT;        // "PtSetObject"
    static const RV_1_1::String CLASS_DOCUMENTATION_OBJECT; // "DocumentationObject"
    static const RV_1_1::String CLASS_MEASURE_OBJECT;       // "MeasureObject"
    static const RV_1_1::String CLASS_CLIPPING_BOX;         // "ClippingBox"
    // Project state words.
    static const RV_1_1::String KEYWORD_PROCESSING; // "Processing"
    static const RV_1_1::String KEYWORD_COMPLETED;  // "Completed"
    static const RV_1_1::String KEYWORD_PUBLISHED;  // "Published"

    // The class name under which an object's form is written.
    static RV_1_1::String getJSONClassName(const Object& object);

    // The change value of two forms: {} when they agree outside the ignored
    // keys; otherwise {beforeKey: {key: first's value or null}, afterKey:
    // {key: second's value or null}} for every key in which they differ.
    // Numbers are compared by value (1 and 1.0 agree). The two flags are
    // kept for callers and unused.
    static void buildChangeValue(Json::Value& out, const Json::Value& first, const Json::Value& second,
                                 const RV_1_1::String& beforeKey, const RV_1_1::String& afterKey, bool flag1,
                                 bool flag2, const std::vector<RV_1_1::String>& ignore);
    // Whether two values agree (numbers by value, recursively).
    static bool sameValue(const Json::Value& a, const Json::Value& b);
};

// The attribute keys each class may receive from the cloud, by class name.
using ClassAttributes = std::map<RV_1_1::String, std::vector<RV_1_1::String>>;
// Attribute failures recorded per object.
using ImportErrors = std::map<Uuid, std::vector<RV_1_1::SmartPtr<JSONException>>>;

namespace JSONReader {
// Member readers: null on success, else a ReadAttributeException naming the
// key (missing member, wrong type, not an identifier); `out` then unchanged.
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key,
                                              RV_1_1::String& out, const Object* context, bool flag);
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key, bool& out);
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key,
                                              std::vector<RV_1_1::String>& out);
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key,
                                              std::vector<Uuid>& out);
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key, Uuid& out,
                                              const Object* context, bool flag);

// Writes the cloud attributes that the object's class may receive (the
// nearest class of its class chain in `classAttributes`) into the object.
// A value the object refuses as a whole (a placement that is no rigid
// transformation) fails the object: nothing is changed and the failure is
// returned. Other refused attributes are recorded in `errors` under the
// object's identifier and the rest is written. Identifier, parent, children
// and class are the object's place and are not written here. The caller
// holds the model lock.
RV_1_1::SmartPtr<JSONException> readObject(Object& object, ImportErrors& errors, const Json::Value& cloud,
                                           const ClassAttributes& classAttributes, const Json::Value& allClasses);
// Whether the cloud object's class is a class of the host's model; its name in `className`.
bool getYXClassName(RV_1_1::String& className, const Json::Value& cloud, const Object* root);
// Parses a JSON file; null on success.
RV_1_1::SmartPtr<JSONException> parseFile(const RV_1_1::String& path, Json::Value& out);
} // namespace JSONReader

namespace JSONWriter {
// The object's form without children (its display name is its name).
RV_1_1::SmartPtr<WriteObjectException> exportWithoutChildrenTo(Json::Value& json, const Object* object);
void write(Json::Value& json, const RV_1_1::String& key, const std::vector<RV_1_1::String>& list);
void write(Json::Value& json, const RV_1_1::String& key, const Uuid& id);
} // namespace JSONWriter

} // namespace Yx
