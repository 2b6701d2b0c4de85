// The cloud import's changes: the fetched cloud objects and the local ones
// by identifier, what would be created and what updated, and applying the
// selection to the project's tree.

#include "Host/model/TransformObjects.h"
#include "Servex/cloud/CloudImportService.h"

namespace Yx {

using String = RV_1_1::String;
using S = JSONSerializer;

// Fills the table of attributes by class name that readObject gets whenever this import updates or
// creates an object. Each list starts as a copy of a more general one and adds its own keys:
// cloudObject, object, transform, then the special kinds. A key added to a general list must be
// pushed before the copies are made, or the special classes will lack it.
void CloudImportService::registerAttributes()
{
    std::vector<String> cloudObject = {S::ATTR_UUID, S::ATTR_PARENT_UUID, S::ATTR_NAME, S::ATTR_CHILDREN};
    std::vector<String> object = cloudObject;
    object.push_back(S::ATTR_CLASS);
    std::vector<String> transform = object;
    transform.push_back(S::ATTR_TRANSFORMATION_LOCAL);
    transform.push_back(S::ATTR_TRANSFORMATION_GLOBAL);
    std::vector<String> scan = transform;
    scan.push_back(S::ATTR_RECORDING_TIME);
    scan.push_back(S::ATTR_MODIFICATION_TIME);
    std::vector<String> documentation = transform;
    documentation.push_back(S::ATTR_DESCRIPTION);
    documentation.push_back(S::ATTR_HYPERLINKS);
    std::vector<String> measure = transform;
    for (const auto& key : S::measureKeys())
        measure.push_back(key);
    std::vector<String> box = transform;
    for (const auto& key : {S::ATTR_SIZE, S::ATTR_KEEP_INSIDE, S::ATTR_ENABLED, S::ATTR_DISPLAY_TYPE})
        box.push_back(key);
    classAttributes[S::CLASS_CLOUD_OBJECT] = cloudObject;
    classAttributes[S::CLASS_OBJECT] = object;
    classAttributes[S::CLASS_TRANSFORM] = transform;
    classAttributes[S::CLASS_PT_SET_OBJECT] = scan;
    classAttributes[S::CLASS_DOCUMENTATION_OBJECT] = documentation;
    classAttributes[S::CLASS_MEASURE_OBJECT] = measure;
    classAttributes[S::CLASS_CLIPPING_BOX] = box;
}

// Indexes the fetched elements by identifier and stops at the first bad one. Elements before it
// are then already in importedObjects and gone from the caller's arrays, so the arrays cannot be
// parsed a second time.
RV_1_1::SmartPtr<ReadAttributeException> CloudImportService::parseImport(std::vector<Json::Value>& objects)
{
    logger->logOperation(L"Import service # Parse import");
    // The fetched arrays are the caller's scratch: their elements are moved,
    // not copied, into the index.
    for (auto& array : objects) {
        if (!array.isArray())
            return RV_1_1::SmartPtr<ReadAttributeException>(new ReadAttributeException(L"", L"not a list"));
        for (auto& element : array) {
            String cls, name;
            Uuid id;
            // Class and name are not kept here; they are read so that an element where either is
            // unreadable ends the parse before it is indexed.
            if (auto e = JSONReader::read(element, S::ATTR_CLASS, cls, nullptr, false))
                return e;
            if (auto e = JSONReader::read(element, S::ATTR_UUID, id, nullptr, false))
                return e;
            if (auto e = JSONReader::read(element, S::ATTR_NAME, name, nullptr, false))
                return e;
            // When two elements carry the same identifier, the later one replaces the earlier.
            importedObjects[id] = std::move(element);
        }
    }
    return {};
}

// Records each local object twice under its identifier: the object itself, to be changed later,
// and its JSON without children, to be compared with the cloud's.
RV_1_1::SmartPtr<WriteObjectException> CloudImportService::parseWorkspace()
{
    logger->logOperation(L"Import service # Parse workspace");
    RV_1_1::SmartPtr<Object> root = modelContext ? modelContext->root() : nullptr;
    if (!root)
        return RV_1_1::SmartPtr<WriteObjectException>(new WriteObjectException(L"", L"no project"));
    // The predicate accepts everything, so the list holds the whole tree, flat.
    const std::vector<Object*> all = root->collect([](const Object&) { return true; });
    for (Object* object : all) {
        if (object == root.get())
            continue; // the root is the project itself, not one of its objects
        Json::Value json(Json::objectValue);
        if (auto e = JSONWriter::exportWithoutChildrenTo(json, object))
            return e;
        workspaceObjects[object->getUuid()] = RV_1_1::SmartPtr<Object>(object);
        workspaceJson[object->getUuid()] = std::move(json);
    }
    return {};
}

// Sorts each fetched object into one of the two lists or neither. It needs both parse steps done
// first, as it compares their indexes. Objects that exist only locally are not looked at, so the
// import never deletes any.
void CloudImportService::collectProspectChanges()
{
    logger->logOperation(L"Import service # Collect changes");
    for (const auto& [id, cloudJson] : importedObjects) {
        auto local = workspaceObjects.find(id);
        if (local == workspaceObjects.end()) {
            String cls;
            JSONReader::read(cloudJson, S::ATTR_CLASS, cls, nullptr, false);
            if (cls != S::CLASS_PT_SET_OBJECT) // scans are never created
                objectsToCreate[id] = cloudJson;
            continue;
        }
        Json::Value change;
        buildChangeValue(change, workspaceJson[id], cloudJson);
        // An object that is the same on both sides, or differs only trivially, is neither offered
        // for update nor listed in changes.
        if (!change.empty() && !onlyTrivialChanges(change)) {
            objectsToUpdate[id] = {local->second, cloudJson};
            changes[id] = std::move(change);
        }
    }
}

// Takes the user's choice, then applies it and makes the reports in the same call, with both locks
// held throughout.
JsonExceptionPtr CloudImportService::selectObjects(Json::Value& reply, const std::vector<Uuid>& deselectedToCreate,
                                                   const std::vector<Uuid>& deselectedToUpdate)
{
    // The model lock first, then the service lock (see selectFilters).
    ModelContext* context = nullptr;
    {
        // The context must be known to take the model lock, but reading it needs the service lock.
        // So the service lock is taken briefly and released; holding it while waiting for the
        // model lock would reverse the order and could deadlock.
        CriticalSectionGuard peek(lock);
        context = importContext();
    }
    AllocMain model(context != nullptr, context);
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Select objects";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_FILTERS_SELECTED}))
        return refused;
    // Between the two service locks another thread may have switched the project. The model lock
    // would then belong to the wrong context, so the import is aborted.
    if (importContext() != context)
        return abort(operation, JsonExceptionPtr(new StateChangeException(TRANSITION_SELECT_OBJECTS, L"")));
    // Erasing an identifier that is not in the list does nothing, so unknown or repeated ones are
    // harmless.
    for (const auto& id : deselectedToCreate)
        objectsToCreate.erase(id);
    for (const auto& id : deselectedToUpdate)
        objectsToUpdate.erase(id);
    // Must come before applyChanges(), which refuses to run in any state but
    // STATE_OBJECTS_SELECTED.
    if (JsonExceptionPtr refused = transition(operation, TRANSITION_SELECT_OBJECTS, reply))
        return refused;
    if (JsonExceptionPtr failed = applyChanges())
        return failed;
    if (JsonExceptionPtr failed = createRetrospectiveReports())
        return failed;
    // Replaces whatever the first transition put into the reply, because the state has moved on
    // since then.
    reply = Json::Value(Json::objectValue);
    reply[ATTR_STATE.stringUTF8()] = stateMachine->getState().stringUTF8();
    return {};
}

void CloudImportService::updateObject(const Json::Value& cloudJson, const RV_1_1::SmartPtr<Object>& object)
{
    JSONReader::readObject(*object, importErrors, cloudJson, classAttributes, allClasses);
}

// Updates existing objects first, then creates new ones in passes over the pending list. A single
// object that fails is noted in importFailures and the rest goes on; only a refused state or
// transition is returned as an error.
JsonExceptionPtr CloudImportService::applyChanges()
{
    const String operation = L"Import service # Apply changes";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_OBJECTS_SELECTED}))
        return refused;
    for (const auto& [id, entry] : objectsToUpdate) {
        // An object the host could not take the cloud's version of is
        // reported, not silently left as it was.
        if (JsonExceptionPtr failed =
                JSONReader::readObject(*entry.first, importErrors, entry.second, classAttributes, allClasses))
            importFailures[id] = failed;
    }
    // Nothing reads the objects to create after this step (the reports hold
    // their own copies), so they become the pending list without a copy.
    std::map<Uuid, Json::Value> pending = std::move(objectsToCreate);
    // A moved-from map is valid but its content is unspecified; clearing it makes it surely empty.
    objectsToCreate.clear();
    // Which pending objects have a clipping box among the pending objects
    // below them, found once: a box is created only after its parent, so it
    // is still pending when its parent is made.
    clippingBoxParents.clear();
    for (const auto& [childId, child] : pending) {
        Uuid parent;
        String cls;
        // read() returns an exception on failure, so the negations mean "was read". Entries with
        // an unreadable parent or class are passed over here.
        if (!JSONReader::read(child, S::ATTR_PARENT_UUID, parent, nullptr, false)
            && !JSONReader::read(child, S::ATTR_CLASS, cls, nullptr, false) && cls == S::CLASS_CLIPPING_BOX)
            clippingBoxParents.insert(parent);
    }
    bool created = true;
    // Passes repeat because the map is ordered by identifier, not by depth. If A's parent is B and
    // B's parent exists, the first pass skips A and makes B, and the second makes A. A pass that
    // creates nothing adds no new parent, so another could not help; this also ends the loop for
    // parents that are missing or form a cycle.
    while (!pending.empty() && created) {
        created = false;
        // createObject() moves the iterator, so the loop header does not. It must stay on the left
        // of the ||: on the right it would be skipped once something was created, and the loop
        // would never advance.
        for (auto position = pending.begin(); position != pending.end();)
            created = createObject(pending, position) || created;
    }
    // What is left never found its parent, including the children of objects that failed
    // themselves.
    for (const auto& [id, cloudJson] : pending)
        importFailures[id] = JsonExceptionPtr(new FindParentException(String::fromUTF8(id.str()), L"no parent"));
    Json::Value discarded(Json::objectValue);
    return transition(operation, TRANSITION_UPDATE_WORKSPACE, discarded);
}

// Tries one pending object and always moves position on. Created or failed, the entry is erased;
// with its parent not there yet, it stays for a later pass. True is returned only for a created
// object, since that is what makes another pass worthwhile.
bool CloudImportService::createObject(std::map<Uuid, Json::Value>& pending,
                                      std::map<Uuid, Json::Value>::iterator& position)
{
    // Both are copies because erasing the entry destroys the originals, and fail still needs the
    // identifier after that.
    const Uuid id = position->first;
    const Json::Value cloudJson = position->second;
    auto fail = [&](JsonExceptionPtr exception) {
        position = pending.erase(position);
        importFailures[id] = std::move(exception);
        return false;
    };
    Uuid parentId;
    if (auto e = JSONReader::read(cloudJson, S::ATTR_PARENT_UUID, parentId, nullptr, false))
        return fail(e);
    RV_1_1::SmartPtr<Object> parent;
    // The project's root needs its own branch, because parseWorkspace() leaves it out of
    // workspaceObjects.
    if (auto local = workspaceObjects.find(parentId); local != workspaceObjects.end())
        parent = local->second;
    else if (auto made = createdObjects.find(parentId); made != createdObjects.end())
        parent = made->second;
    else if (RV_1_1::SmartPtr<Object> root = modelContext->root(); root && root->getUuid() == parentId)
        parent = root; // an object at the top of the cloud project's tree
    if (!parent) {
        ++position; // perhaps its parent comes later in this import
        return false;
    }
    String className;
    String name;
    JSONReader::read(cloudJson, S::ATTR_NAME, name, nullptr, false);
    RV_1_1::SmartPtr<Object> object;
    if (JSONReader::getYXClassName(className, cloudJson, modelContext->root().get())) {
        // Transforms do not go through the factory, because their name or a clipping box below
        // them decides what is built.
        if (className != S::CLASS_TRANSFORM)
            object = ObjectFactory::create(className.stringUTF8(), name, id);
        else
            object = makeTransform(id, cloudJson, clippingBoxParents.count(id) != 0);
    }
    // A class the host does not know, or cannot make, is reported.
    if (!object)
        return fail(JsonExceptionPtr(new UnknownObjectException(className.isEmpty() ? String(L"?") : className,
                                                                String::fromUTF8(id.str()))));
    if (!canAddChild(*parent, *object))
        return fail(JsonExceptionPtr(new AddChildException(object->getClassName(), parent->getClassName())));
    // The object joins the tree before its attributes are read, so a failed read has to take it
    // out again.
    parent->addChild(object);
    if (ModelContext* context = findContextOf(parent.get()))
        context->setModified(true);
    if (JsonExceptionPtr failed = JSONReader::readObject(*object, importErrors, cloudJson, classAttributes, allClasses)) {
        parent->removeChild(object.get());
        return fail(failed);
    }
    position = pending.erase(position);
    // From here on the object can serve as a parent, even for entries later in the same pass.
    createdObjects[id] = object;
    return true;
}

// Does its own search through the pending list for a clipping box directly below the object,
// stopping at the first, where applyChanges() uses the set it collected beforehand.
RV_1_1::SmartPtr<Object> CloudImportService::tryCreateClippingBoxFolder(const Uuid& id, const Json::Value& cloudJson,
                                                                       const std::map<Uuid, Json::Value>& pending)
{
    bool boxBelow = false;
    for (const auto& [childId, child] : pending) {
        Uuid parent;
        String cls;
        if (JSONReader::read(child, S::ATTR_PARENT_UUID, parent, nullptr, false)
            || JSONReader::read(child, S::ATTR_CLASS, cls, nullptr, false))
            continue;
        if (parent == id && cls == S::CLASS_CLIPPING_BOX) {
            boxBelow = true;
            break;
        }
    }
    return makeTransform(id, cloudJson, boxBelow);
}

RV_1_1::SmartPtr<Object> CloudImportService::makeTransform(const Uuid& id, const Json::Value& cloudJson, bool boxBelow)
{
    String name;
    JSONReader::read(cloudJson, S::ATTR_NAME, name, nullptr, false);
    const std::wstring& text = name.wstr();
    // This test must come before the one for "ClippingBox", which is part of the longer name and
    // would match it too. Both are case-sensitive.
    if (text.find(L"MultipleClippingBox") != std::wstring::npos) {
        RV_1_1::SmartPtr<ClippingBoxContainer> container(new ClippingBoxContainer(name, id));
        container->initialize(0, 0);
        container->setType(8);
        container->setContainerVisible(true);
        return RV_1_1::SmartPtr<Object>(container.get());
    }
    RV_1_1::SmartPtr<Transform> transform(new Transform(name, id));
    transform->initialize(0, 0);
    // Either sign is enough: a transform named "Room" is marked as a clipping box folder if a box
    // lies directly below it, and one named "ClippingBox 1" is marked even without any.
    if (boxBelow || text.find(L"ClippingBox") != std::wstring::npos) {
        CustAttr<String> attribute;
        transform->addAttribute(attribute, AttrNames::key(3));
        attribute.setValue(AttrStrings::key(AttrStrings::CLIPPING_BOX_FOLDER_KEY));
        transform->addAttribute(attribute, AttrNames::key(3));
    }
    return RV_1_1::SmartPtr<Object>(transform.get());
}

bool CloudImportService::hasErrors(const Object& object) const
{
    // Looks only at importErrors, which the readObject calls are given to fill; an object listed
    // in importFailures alone does not count.
    return importErrors.count(object.getUuid()) != 0;
}

bool CloudImportService::hasErrors() const
{
    return !importErrors.empty();
}

} // namespace Yx
