#pragma once

#include <atomic>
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
#include "Host/base/YxClass.h"
#include "Host/log/Jotlog.h"

namespace Yx {

class AppInterface;
class LayerManager;
class ModelContext;
class ScanDataRepository;

// A node of a project's object tree.
class Object : public RV_1_1::RefCounted {
    RV_DECLARE_ROOT_CLASS(Object)
public:
    explicit Object(RV_1_1::String name = {}, Uuid uuid = Uuid::generate());
    ~Object() override;
    const Uuid& getUuid() const { return uuid_; }
    const RV_1_1::String& getName() const { return name_; }
    void setName(const RV_1_1::String& name) { name_ = name; }
    Object* getParent() const { return parent_; }
    const std::vector<RV_1_1::SmartPtr<Object>>& getChildren() const { return children_; }
    // Adds a child (taken from its earlier parent); a null child, the object
    // itself or one of its ancestors is not added.
    void addChild(const RV_1_1::SmartPtr<Object>& child);
    bool removeChild(Object* child);
    // Depth-first search of this subtree.
    RV_1_1::SmartPtr<Object> find(const Uuid& uuid) const;
    // The object's transformation into the frame of `target` (null: the
    // tree's root), composed from the placements along the tree (a scan's
    // transformation; identity for objects without one). Row-vector form:
    // p' = p M, translation in the last row (elements 12, 13, 14).
    // Defined in Host/model/AnnotationObjects.cpp.
    RV_1_1::Mat4d<double> calcTrafoTo(const Object* target) const;

private:
    Uuid uuid_;
    RV_1_1::String name_;
    Object* parent_ = nullptr;
    std::vector<RV_1_1::SmartPtr<Object>> children_;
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
    std::recursive_mutex& modelLock() { return lock_; }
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

    // Used by the application while it opens, saves and closes projects.
    void setLoading(bool loading) { loading_.store(loading); }
    void setProject(RV_1_1::SmartPtr<RV_1_1::Directory> directory, std::shared_ptr<ScanDataRepository> repository,
                    RV_1_1::SmartPtr<Object> root);
    void setProjectDirectory(RV_1_1::SmartPtr<RV_1_1::Directory> directory);

    // The layers of the context's project (never null); the project point
    // cloud layer exists while a project is open.
    LayerManager* getLayerManager() const { return layers_.get(); }

private:
    mutable std::mutex stateMutex_; // guards the pointers below (not the tree)
    RV_1_1::SmartPtr<Object> root_;
    RV_1_1::SmartPtr<RV_1_1::Directory> directory_;
    std::shared_ptr<ScanDataRepository> repository_;
    std::atomic<bool> loading_{false};
    std::atomic<bool> modified_{false};
    std::atomic<int> selectionMode_{Set2dIntersectionsInterf::NEW};
    std::recursive_mutex lock_;
    std::unique_ptr<LayerManager> layers_;
};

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

    // Logs a text at level 1 (error), 5 (information) or 8 (debug).
    void appendLogMsgExt(const RV_1_1::String& text, int level, const char* sourceFile, int line, const char* function);
    // Logs a structured record.
    static void logCustomizedMsgOnline(int level, const std::string& text, const Jotlog::Message& fields,
                                       const char* sourceFile, const char* function, int line);

    // Lock over all model contexts (taken by AllocMainAll).
    std::recursive_mutex& allContextsLock() { return allLock_; }

    // Further observers of closed contexts (such as the map service, which
    // drops the maps of a closed project); each is called after the
    // context-closed hook, in the same way. Removing one waits for no call in progress.
    using ContextClosedListener = std::function<void(ModelContext*)>;
    uint64_t addContextClosedListener(ContextClosedListener listener);
    void removeContextClosedListener(uint64_t id);

private:
    void contextClosed(const std::function<void(ModelContext*)>& hook, ModelContext* context);

    mutable std::mutex listenersMutex_;
    std::map<uint64_t, ContextClosedListener> closedListeners_;
    uint64_t nextListener_ = 1;
    mutable std::mutex contextsMutex_;
    std::vector<std::unique_ptr<ModelContext>> contexts_;
    std::vector<std::unique_ptr<ModelContext>> closed_;
    ModelContext* current_ = nullptr;
    std::function<void(ModelContext*)> closedHook_;
    std::atomic<AppInterface*> appInterface_{nullptr};
    bool initialized_ = false;
    std::recursive_mutex allLock_;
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
