#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Host/base/FileSystem.h"
#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/base/Visitor.h"
#include "Host/base/YxClass.h"
#include "Host/log/Jotlog.h"
#include "Host/model/Attributes.h"

namespace Yx {

class AppInterface;
class LayerManager;
class ModelContext;
class Object;
class ScanDataRepository;
class StateContext;

class ChildList;
class JobManagerInterface;
class ObjectForm;
class ObjectIndex;

// A node of a project's object tree. Commands are carried out on it through
// its command attribute (Attr::setValue with OBJ_ATTR_COMMAND, ObjectCommands.h).
class Object : public AttrContainer {
    RV_DECLARE_ROOT_CLASS(Object)
public:
    explicit Object(RV_1_1::String name = {}, Uuid uuid = Uuid::generate());
    ~Object() override;
    const RV_1_1::YxClass& getClassType() const { return getClass(); }
    // The class's own name as the object's JSON shows it ("PtSetObject").
    const RV_1_1::String& getClassName() const;
    const std::string& getClassNameUtf8() const;
    // The text that names this object in commands (its uuid).
    RV_1_1::String getReferenceText() const;
    ChildList getChildList() const;
    // Walks this object and (when recursive) its subtree depth first, in
    // child order, visiting the objects within the visitor's depth range.
    void acceptVisitor(RV_1_1::GeneralVisitor<Object>& visitor, bool recursive);
    // The root of the tree this object is in (itself when it has no parent).
    Object* getTop();

    // JSON form: {"Uuid", "Class", "Name", "ParentUuid", <class attributes>}.
    void toJson(Json::Value& out) const override;
    // The same form as JSON text, appended to `out`.
    void appendJsonText(std::string& out) const;
    // Writes the form's members.
    void writeForm(ObjectForm& form) const;
    // Creates a folder-like object of the body's "Class" below the body's
    // "ParentUuid" (searched in this object's tree) or a default parent.
    ErrorPtr createFromJson(const Json::Value& body, RV_1_1::SmartPtr<AttrContainer>& created) override;
    ErrorPtr updateFromJson(const Json::Value& body) override;

    // How a key of the JSON form may be used.
    enum class KeyAccess { Unknown, ReadOnly, Writable };
    virtual KeyAccess keyAccess(const std::string& key) const;
    // Whether this object may hold a child of that class.
    virtual bool canHold(const RV_1_1::YxClass& childClass) const;

protected:
    // The class's attributes of the JSON form.
    virtual void writeAttributes(ObjectForm& form) const;
    // Checks the value of a writable key (null when fine); applyValue then sets it.
    virtual ErrorPtr checkValue(const std::string& key, const Json::Value& value) const;
    virtual void applyValue(const std::string& key, const Json::Value& value);

public:
    const Uuid& getUuid() const { return uuid_; }
    const RV_1_1::String& getName() const { return name_; }
    void setName(const RV_1_1::String& name) { name_ = name; }
    Object* getParent() const { return parent_; }
    const std::vector<RV_1_1::SmartPtr<Object>>& getChildren() const { return children_; }
    // Adds a child (taken from its earlier parent); a null child, the object
    // itself or one of its ancestors is not added.
    void addChild(const RV_1_1::SmartPtr<Object>& child);
    bool removeChild(Object* child);
    // The first object of that uuid in this subtree, depth first (this
    // object included). In a tree whose top keeps an object index (a
    // project's root) the index answers, so that the cost does not grow with
    // the tree.
    RV_1_1::SmartPtr<Object> find(const Uuid& uuid) const;
    // The objects of this subtree (this object included) that `accept`
    // takes, in tree order (depth first, in child order). `accept` must
    // depend on the object's class only: with the top's object index it is
    // asked once per class, and the cost grows with the number of objects
    // of the classes taken rather than with the tree (when they are few).
    std::vector<Object*> collect(const std::function<bool(const Object&)>& accept) const;
    // Whether `other` is this object or lies below it.
    bool contains(const Object* other) const;

    // The deepest level below the root that a project keeps: the entry-file
    // reader refuses a deeper tree, so no change may make one.
    static constexpr size_t MAX_TREE_DEPTH = 256;
    // The number of ancestors (0 for a root).
    size_t depth() const;
    // The number of levels below this object (0 for a leaf).
    size_t height() const;
    // The object's transformation into the frame of `target` (null: the
    // tree's root), composed from the placements along the tree (a scan's
    // transformation; identity for objects without one). Row-vector form:
    // p' = p M, translation in the last row (elements 12, 13, 14).
    // Defined in Host/model/AnnotationObjects.cpp.
    RV_1_1::Mat4d<double> calcTrafoTo(const Object* target) const;

protected:
    // Makes this object keep an index of the objects below it by uuid and by
    // class, used while it is the top of its tree (kept up to date by
    // addChild and removeChild).
    void keepObjectIndex();

private:
    RV_1_1::SmartPtr<Object> findByWalk(const Uuid& uuid) const;

    Uuid uuid_;
    RV_1_1::String name_;
    Object* parent_ = nullptr;
    std::vector<RV_1_1::SmartPtr<Object>> children_;
    std::unique_ptr<ObjectIndex> index_;
};

// The children of an object, by index.
class ChildList {
public:
    explicit ChildList(const std::vector<RV_1_1::SmartPtr<Object>>& children) : children_(&children) {}
    size_t getListSize() const { return children_->size(); }
    RV_1_1::SmartPtr<Object> getChild(size_t index) const
    {
        return index < children_->size() ? (*children_)[index] : RV_1_1::SmartPtr<Object>();
    }

private:
    const std::vector<RV_1_1::SmartPtr<Object>>* children_;
};

// A context's model lock: held by one writer at a time (re-entrant for it),
// or by any number of readers. A writer that waits keeps new readers out
// (but for threads already reading). A reader cannot become a writer while
// it reads; a writer may read.
class ModelLock {
public:
    void lock();
    void unlock();
    // True when the caller already holds the lock as writer (then the read
    // is one more level of that hold); pass the result to unlockShared.
    bool lockShared();
    void unlockShared(bool asWriter);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int depth_ = 0;
    int readers_ = 0;
    int waitingWriters_ = 0;
};

// One model: the object tree of an open project, with its lock, the
// project's directory and its scan-data repository.
namespace Set2dIntersectionsInterf {
// How a new selection combines with the current one.
enum SelectionModes : int { NEW = 0, ADD = 1, SUBTRACT = 2, INTERSECT = 3 };
} // namespace Set2dIntersectionsInterf

class ModelContext {
public:
    ModelContext();
    ~ModelContext();
    RV_1_1::SmartPtr<Object> root() const;
    RV_1_1::SmartPtr<Object> findObject(const Uuid& uuid) const;
    ModelLock& modelLock() { return lock_; }
    Set2dIntersectionsInterf::SelectionModes getSelectionMode() const
    {
        return static_cast<Set2dIntersectionsInterf::SelectionModes>(selectionMode_.load());
    }
    void setSelectionMode(int mode) { selectionMode_.store(mode); }

    // The directory of the open project; null when the context holds none
    // (a new project not yet saved, or none).
    RV_1_1::SmartPtr<RV_1_1::Directory> projectDirectory() const;
    std::shared_ptr<ScanDataRepository> getScanDataRepository() const;
    // True while a project is being opened into this context.
    bool isLoading() const { return loading_.load(); }
    // The mark of unsaved changes: set by every change of the tree through
    // the host's operations, cleared by a save.
    bool isModified() const { return modified_.load(); }
    void setModified(bool modified) { modified_.store(modified); }
    // The context's command state (arguments of the command being run); never null.
    StateContext* getStateContext() const { return state_.get(); }

    // Used by the application while it opens, saves and closes projects.
    void setLoading(bool loading) { loading_.store(loading); }
    void setProject(RV_1_1::SmartPtr<RV_1_1::Directory> directory, std::shared_ptr<ScanDataRepository> repository,
                    RV_1_1::SmartPtr<Object> root);
    void setProjectDirectory(RV_1_1::SmartPtr<RV_1_1::Directory> directory);
    // Gives the context a repository (a context made for reading a project
    // that is not open) and the path of the project's entry file.
    void setScanDataRepository(std::shared_ptr<ScanDataRepository> repository);
    void setFilePath(const RV_1_1::String& path);
    RV_1_1::String getFilePath() const;

    // The layers of the context's project (never null); the project point
    // cloud layer exists while a project is open.
    LayerManager* getLayerManager() const { return layers_.get(); }
    // The context's job managers (never null; Host/model/SelectionJob.h).
    JobManagerInterface* getJobManagerInterface() const;

private:
    mutable std::mutex stateMutex_; // guards the pointers below (not the tree)
    RV_1_1::SmartPtr<Object> root_;
    RV_1_1::SmartPtr<RV_1_1::Directory> directory_;
    std::shared_ptr<ScanDataRepository> repository_;
    RV_1_1::String filePath_;
    std::atomic<bool> loading_{false};
    std::atomic<bool> modified_{false};
    std::unique_ptr<StateContext> state_;
    std::atomic<int> selectionMode_{Set2dIntersectionsInterf::NEW};
    ModelLock lock_;
    std::unique_ptr<LayerManager> layers_;
    mutable std::shared_ptr<JobManagerInterface> jobs_;
};

// The context whose tree holds the object (null when none does).
ModelContext* findContextOf(const Object* object);

// The host's model singleton: model contexts, the application interface and the log.
class Models : public RV_1_1::RefCounted {
public:
    static constexpr uint64_t CURRENT = ~uint64_t(0);

    // The singleton, once created (see getModels).
    static std::atomic<Models*> list;
    // The singleton: created on first use (initialize(0, 0), one reference
    // that is never released); safe to call from several threads at once.
    static Models* getOrCreate();

    Models();
    ~Models() override;
    void initialize(int flags, int reserved);

    // The context of that index; CURRENT (-1) is the current one (the open
    // project); null when there is none.
    ModelContext* context(uint64_t index) const;
    static RV_1_1::SmartPtr<Object> theRoot(uint64_t index);

    // The application interface; may be null.
    AppInterface* appInterface() const { return appInterface_.load(); }
    void setAppInterface(AppInterface* app) { appInterface_.store(app); }

    // Opens a new model context and makes it current; returns it.
    ModelContext* openContext();
    // Closes that context when it is open (the current one becomes the most
    // recently opened of the rest); false when it is not open.
    bool closeContext(ModelContext* context);
    // Makes an open context current; false when it is not open.
    bool makeCurrent(ModelContext* context);
    // Closes the current context (nothing when none is open); the most
    // recently opened of the remaining contexts becomes current, if any.
    // A closed context stays allocated until the singleton goes, so that
    // pointers and locks still held on it remain valid.
    void closeCurrentContext();
    // The open contexts, oldest first.
    std::vector<ModelContext*> contexts() const;
    // Called (outside the contexts' lock, on the closing thread) after a
    // context was closed; the application closes that project's views.
    void setContextClosedHook(std::function<void(ModelContext*)> hook);

    // A context of its own for work beside the open project (such as
    // reading another project's history): never current, not among
    // contexts(), reached through context(index) until rmContext(index).
    // The name and flags are recorded and not used here. Returns the
    // context's index, or NO_CONTEXT. (TemporaryContexts.cpp)
    static constexpr uint32_t NO_CONTEXT = 0xFFFFFFFFu;
    uint32_t newContext(const RV_1_1::String& name, bool flag1, bool flag2, uint64_t threadId);
    // Removes a context made by newContext; false for another index.
    bool rmContext(uint32_t index);
    size_t temporaryContextCount() const;

    // Logs a text at level 1 (error), 5 (information) or 8 (debug).
    void appendLogMsgExt(const RV_1_1::String& text, int level, const char* sourceFile, int line, const char* function);
    // Logs a structured record.
    static void logCustomizedMsgOnline(int level, const std::string& text, const Jotlog::Message& fields,
                                       const char* sourceFile, const char* function, int line);

    // Lock over all model contexts (taken by AllocMainAll). Re-entrant for
    // its holder; readers that only need writers kept out may share it.
    ModelLock& allContextsLock() { return allLock_; }

    // Further observers of closed contexts (such as the map service, which
    // drops the maps of a closed project); each is called after the
    // context-closed hook, in the same way. Removing one waits for no call in progress.
    using ContextClosedListener = std::function<void(ModelContext*)>;
    uint64_t addContextClosedListener(ContextClosedListener listener);
    void removeContextClosedListener(uint64_t id);

    // Observers of changed scans (such as the map service: a map drawn from
    // a scan no longer matches it). `scans` moved, got other points, or
    // left their place in the tree (deleted or moved elsewhere); `holders`
    // are the objects that hold them since the change and did not before
    // (the new ancestors of moved scans), else empty. Called on the thread
    // that made the change, which may hold the model lock: a listener must
    // neither take that lock nor wait for a thread that does.
    using ScansChangedListener = std::function<void(const std::vector<Uuid>& scans, const std::vector<Uuid>& holders)>;
    uint64_t addScansChangedListener(ScansChangedListener listener);
    void removeScansChangedListener(uint64_t id);
    void scansChanged(const std::vector<Uuid>& scans, const std::vector<Uuid>& holders);

private:
    void contextClosed(const std::function<void(ModelContext*)>& hook, ModelContext* context);

    mutable std::mutex listenersMutex_;
    std::map<uint64_t, ContextClosedListener> closedListeners_;
    std::map<uint64_t, ScansChangedListener> scansListeners_;
    uint64_t nextListener_ = 1;
    mutable std::mutex contextsMutex_;
    std::vector<std::unique_ptr<ModelContext>> contexts_;
    std::vector<std::unique_ptr<ModelContext>> closed_;
    std::map<uint32_t, std::unique_ptr<ModelContext>> temporary_;
    uint32_t nextTemporary_ = 0x40000000u;
    ModelContext* current_ = nullptr;
    std::function<void(ModelContext*)> closedHook_;
    std::atomic<AppInterface*> appInterface_{nullptr};
    bool initialized_ = false;
    ModelLock allLock_;
};

// Holds one context's model lock until destroyed or released.
class AllocMain {
public:
    AllocMain(bool acquire, ModelContext* context);
    ~AllocMain();
    void release();
    AllocMain(const AllocMain&) = delete;
    AllocMain& operator=(const AllocMain&) = delete;

private:
    ModelContext* context_;
    bool held_ = false;
};

// Holds one context's model lock for reading (see ModelLock) until destroyed.
class AllocMainShared {
public:
    explicit AllocMainShared(ModelContext* context);
    ~AllocMainShared();
    void release();
    AllocMainShared(const AllocMainShared&) = delete;
    AllocMainShared& operator=(const AllocMainShared&) = delete;

private:
    ModelContext* context_;
    bool held_ = false;
    bool asWriter_ = false;
};

// The host's synchronisation guard: one process-wide re-entrant lock held
// around closing and saving the project (and other whole-model work), so
// that such operations never overlap. The flag is kept for callers that pass
// it and has no effect. Never wait for the UI thread's model work while
// the UI thread itself may need this guard.
class SyncAll {
public:
    SyncAll(bool flag, ModelContext* context);
    ~SyncAll();
    SyncAll(const SyncAll&) = delete;
    SyncAll& operator=(const SyncAll&) = delete;
};

// Holds every model lock between acquireLocks and releaseLocks.
class AllocMainAll {
public:
    AllocMainAll() = default;
    ~AllocMainAll();
    void acquireLocks();
    void releaseLocks();

private:
    bool held_ = false;
    std::vector<ModelContext*> locked_;
    Models* models_ = nullptr;
};

} // namespace Yx
