#include "Host/model/Models.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "Host/log/Log.h"
#include "Host/model/Layers.h"
#include "Host/model/ProjectObjects.h"
#include "Host/model/StateContext.h"

#if defined(__SANITIZE_THREAD__)
#define SERVEX_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVEX_TSAN_ANNOTATIONS 1
#endif
#endif
#if defined(SERVEX_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
namespace {
// The address a model lock is announced to ThreadSanitizer under (see
// ModelLock::lock): one byte into the lock, as the lock's own address is
// that of its first member, the internal mutex, which TSan tracks as well.
void* announcedAs(const void* lock)
{
    return const_cast<char*>(static_cast<const char*>(lock)) + 1;
}
} // namespace
#endif

RV_DEFINE_ROOT_CLASS(Yx::Object)

namespace Yx {

// ---- Object index ---------------------------------------------------------

// The objects below a tree's top by uuid and by class. A uuid that several
// objects carry is only counted: such a look-up is left to a walk of the
// tree, which finds the first of them in tree order. Safe to use from several
// threads (readers of the tree look up while holding the model lock only for
// reading).
class ObjectIndex {
public:
    // Adds `object` and everything below it.
    void addSubtree(const Object& object)
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        forSubtree(object, [this](const Object& o) {
            auto [it, inserted] = entries_.try_emplace(o.getUuid(), Entry{&o, 1});
            if (!inserted)
                ++it->second.count;
            byClass_[&o.getClass()].insert(&o);
            ++size_;
        });
    }

    // Takes `object` and everything below it out.
    void removeSubtree(const Object& object)
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        forSubtree(object, [this](const Object& o) {
            if (auto c = byClass_.find(&o.getClass()); c != byClass_.end() && c->second.erase(&o)) {
                --size_;
                if (c->second.empty())
                    byClass_.erase(c);
            }
            auto it = entries_.find(o.getUuid());
            if (it == entries_.end())
                return;
            if (--it->second.count == 0)
                entries_.erase(it);
            else if (it->second.object == &o)
                it->second.object = nullptr; // which of the others remains is not known
        });
    }

    // Indexes exactly what lies below `top`.
    void rebuild(const Object& top)
    {
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            clearLocked();
        }
        for (const auto& child : top.getChildren())
            if (child)
                addSubtree(*child);
    }

    void clear()
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        clearLocked();
    }

    // Appends the objects of the classes that `accept` takes (asked once per
    // class, with one of its objects), in no particular order. False, with
    // nothing appended, when they are more than `limit`.
    bool ofClasses(const std::function<bool(const Object&)>& accept, size_t limit,
                   std::vector<const Object*>& out) const
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        std::vector<const std::unordered_set<const Object*>*> taken;
        size_t count = 0;
        for (const auto& [cls, objects] : byClass_)
            if (!objects.empty() && accept(**objects.begin())) {
                taken.push_back(&objects);
                if ((count += objects.size()) > limit)
                    return false;
            }
        for (const auto* objects : taken)
            out.insert(out.end(), objects->begin(), objects->end());
        return true;
    }

    size_t size() const
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return size_;
    }

    // The object of that uuid; null when there is none or, with `several`
    // set, when the index cannot tell which one is meant.
    const Object* lookup(const Uuid& uuid, bool& several) const
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        several = false;
        auto it = entries_.find(uuid);
        if (it == entries_.end())
            return nullptr;
        if (it->second.count != 1 || !it->second.object) {
            several = true;
            return nullptr;
        }
        return it->second.object;
    }

private:
    struct Entry {
        const Object* object;
        size_t count;
    };

    template <typename F>
    static void forSubtree(const Object& object, F&& f)
    {
        std::vector<const Object*> stack{&object};
        while (!stack.empty()) {
            const Object* o = stack.back();
            stack.pop_back();
            f(*o);
            for (const auto& child : o->getChildren())
                if (child)
                    stack.push_back(child.get());
        }
    }

    void clearLocked()
    {
        entries_.clear();
        byClass_.clear();
        size_ = 0;
    }

    mutable std::shared_mutex mutex_;
    std::unordered_map<Uuid, Entry, UuidHash> entries_;
    std::unordered_map<const RV_1_1::YxClass*, std::unordered_set<const Object*>> byClass_;
    size_t size_ = 0;
};

// ---- Object ---------------------------------------------------------------

Object::Object(RV_1_1::String name, Uuid uuid) : AttrContainer(0), uuid_(uuid), name_(std::move(name)) {}

void Object::keepObjectIndex()
{
    if (index_)
        return;
    index_ = std::make_unique<ObjectIndex>();
    if (!parent_)
        index_->rebuild(*this);
}

namespace {
struct ClassNames {
    RV_1_1::String wide;
    std::string utf8;
};

// One entry per class descriptor, made once: the descriptor's name without
// its namespace. Entries are never removed, so pointers to them stay valid;
// each thread remembers the last one it looked up (lists walk many objects
// of one class in a row).
const ClassNames& classNames(const RV_1_1::YxClass& cls)
{
    thread_local const RV_1_1::YxClass* lastClass = nullptr;
    thread_local const ClassNames* lastNames = nullptr;
    if (&cls == lastClass)
        return *lastNames;
    static std::mutex mutex;
    static std::map<const RV_1_1::YxClass*, ClassNames> names;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = names.find(&cls);
    if (it == names.end()) {
        std::string full = cls.getName();
        const size_t colon = full.rfind(':');
        std::string shortName = colon == std::string::npos ? full : full.substr(colon + 1);
        it = names.emplace(&cls, ClassNames{RV_1_1::String::fromUTF8(shortName), shortName}).first;
    }
    lastClass = &cls;
    lastNames = &it->second;
    return it->second;
}
} // namespace

const RV_1_1::String& Object::getClassName() const
{
    return classNames(getClass()).wide;
}

const std::string& Object::getClassNameUtf8() const
{
    return classNames(getClass()).utf8;
}

RV_1_1::String Object::getReferenceText() const
{
    return RV_1_1::String::fromUTF8(uuid_.str());
}

ChildList Object::getChildList() const
{
    return ChildList(children_);
}

Object* Object::getTop()
{
    Object* top = this;
    while (top->parent_)
        top = top->parent_;
    return top;
}

bool Object::contains(const Object* other) const
{
    for (const Object* p = other; p; p = p->parent_)
        if (p == this)
            return true;
    return false;
}

void Object::acceptVisitor(RV_1_1::GeneralVisitor<Object>& visitor, bool recursive)
{
    // Depth first without recursion: deep trees do not exhaust the stack.
    // Each entry: the object, its depth, and whether it was visited (so that
    // visitDone follows its subtree).
    struct Entry {
        Object* object;
        uint32_t depth;
        bool done;
    };
    const uint32_t maxDepth = recursive ? visitor.maxDepth() : std::min<uint32_t>(visitor.maxDepth(), 0);
    std::vector<Entry> stack{{this, 0, false}};
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        if (e.done) {
            visitor.visitDone(e.object);
            continue;
        }
        bool descend = e.depth < maxDepth;
        if (e.depth >= visitor.minDepth()) {
            const auto result = visitor.visit(e.object);
            if (result == RV_1_1::VisitorCore::STOP)
                return;
            if (result == RV_1_1::VisitorCore::SKIP_CHILDREN)
                descend = false;
            stack.push_back({e.object, e.depth, true});
        }
        if (descend)
            for (auto it = e.object->children_.rbegin(); it != e.object->children_.rend(); ++it)
                stack.push_back({it->get(), e.depth + 1, false});
    }
}

Object::~Object()
{
    // Children may outlive this object through other references.
    for (const auto& child : children_)
        if (child && child->parent_ == this) {
            child->parent_ = nullptr;
            if (child->index_)
                child->index_->rebuild(*child); // the top of its tree again
        }
}

void Object::addChild(const RV_1_1::SmartPtr<Object>& child)
{
    if (!child)
        return;
    for (const Object* p = this; p; p = p->parent_)
        if (p == child.get())
            return; // would make a cycle
    RV_1_1::SmartPtr<Object> keep = child; // stays alive while it moves
    if (Object* old = child->parent_)
        old->removeChild(child.get());
    child->parent_ = this;
    children_.push_back(keep);
    // A top that joins another tree is found through that tree's index now.
    if (child->index_)
        child->index_->clear();
    if (ObjectIndex* index = getTop()->index_.get())
        index->addSubtree(*child);
}

bool Object::removeChild(Object* child)
{
    auto it = std::find_if(children_.begin(), children_.end(),
                           [child](const RV_1_1::SmartPtr<Object>& c) { return c.get() == child; });
    if (it == children_.end())
        return false;
    RV_1_1::SmartPtr<Object> keep = *it;
    if (ObjectIndex* index = getTop()->index_.get())
        index->removeSubtree(*keep);
    children_.erase(it);
    keep->parent_ = nullptr;
    if (keep->index_)
        keep->index_->rebuild(*keep);
    return true;
}

RV_1_1::SmartPtr<Object> Object::find(const Uuid& uuid) const
{
    if (uuid_ == uuid)
        return RV_1_1::SmartPtr<Object>(const_cast<Object*>(this));
    const Object* top = this;
    while (top->parent_)
        top = top->parent_;
    if (!top->index_)
        return findByWalk(uuid);
    bool several = false;
    const Object* hit = top->index_->lookup(uuid, several);
    if (several)
        return findByWalk(uuid);
    if (!hit || !contains(hit))
        return {};
    return RV_1_1::SmartPtr<Object>(const_cast<Object*>(hit));
}

std::vector<Object*> Object::collect(const std::function<bool(const Object&)>& accept) const
{
    const Object* top = this;
    while (top->parent_)
        top = top->parent_;
    std::vector<const Object*> candidates;
    // The index pays when the classes asked for are a small part of the tree;
    // else the walk below costs about as much as ordering them would.
    if (!top->index_ || !top->index_->ofClasses(accept, top->index_->size() / 16, candidates)) {
        std::vector<Object*> out;
        std::vector<const Object*> stack{this};
        while (!stack.empty()) {
            const Object* o = stack.back();
            stack.pop_back();
            if (accept(*o))
                out.push_back(const_cast<Object*>(o));
            for (auto it = o->children_.rbegin(); it != o->children_.rend(); ++it)
                if (*it)
                    stack.push_back(it->get());
        }
        return out;
    }
    // The top is not in its own index.
    if (top == this && accept(*this))
        candidates.push_back(this);
    // Tree order is the order of the objects' paths from here: the position
    // of each ancestor among its siblings, outermost first.
    std::unordered_map<const Object*, size_t> position;
    auto positionOf = [&position](const Object* o) {
        auto it = position.find(o);
        if (it != position.end())
            return it->second;
        const auto& siblings = o->parent_->children_;
        for (size_t i = 0; i < siblings.size(); ++i)
            position.emplace(siblings[i].get(), i);
        return position.at(o);
    };
    std::vector<std::pair<std::vector<size_t>, Object*>> keyed;
    for (const Object* c : candidates) {
        if (!contains(c))
            continue;
        std::vector<size_t> path;
        for (const Object* p = c; p != this; p = p->parent_)
            path.push_back(positionOf(p));
        std::reverse(path.begin(), path.end());
        keyed.emplace_back(std::move(path), const_cast<Object*>(c));
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Object*> out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(k.second);
    return out;
}

RV_1_1::SmartPtr<Object> Object::findByWalk(const Uuid& uuid) const
{
    if (uuid_ == uuid)
        return RV_1_1::SmartPtr<Object>(const_cast<Object*>(this));
    for (const auto& child : children_)
        if (auto found = child->findByWalk(uuid))
            return found;
    return {};
}

size_t Object::depth() const
{
    size_t levels = 0;
    for (const Object* p = parent_; p; p = p->parent_)
        ++levels;
    return levels;
}

size_t Object::height() const
{
    // Iterative: the walk must not depend on the stack for a deep subtree.
    size_t deepest = 0;
    std::vector<std::pair<const Object*, size_t>> pending{{this, 0}};
    while (!pending.empty()) {
        const auto [object, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        for (const auto& child : object->children_)
            pending.emplace_back(child.get(), level + 1);
    }
    return deepest;
}

// ---- ModelContext ---------------------------------------------------------

ModelContext::ModelContext()
    : root_(new RootObject(L"Root")), state_(std::make_unique<StateContext>(this)),
      layers_(std::make_unique<LayerManager>())
{
#if defined(SERVEX_TSAN_ANNOTATIONS)
    __tsan_mutex_create(announcedAs(&lock_), __tsan_mutex_write_reentrant | __tsan_mutex_read_reentrant);
#endif
}

ModelContext::~ModelContext()
{
#if defined(SERVEX_TSAN_ANNOTATIONS)
    __tsan_mutex_destroy(announcedAs(&lock_), 0);
#endif
}

RV_1_1::SmartPtr<Object> ModelContext::root() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return root_;
}

RV_1_1::SmartPtr<Object> ModelContext::findObject(const Uuid& uuid) const
{
    RV_1_1::SmartPtr<Object> r = root();
    return r ? r->find(uuid) : RV_1_1::SmartPtr<Object>();
}

RV_1_1::SmartPtr<RV_1_1::Directory> ModelContext::projectDirectory() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return directory_;
}

std::shared_ptr<ScanDataRepository> ModelContext::getScanDataRepository() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return repository_;
}

void ModelContext::setProject(RV_1_1::SmartPtr<RV_1_1::Directory> directory,
                              std::shared_ptr<ScanDataRepository> repository, RV_1_1::SmartPtr<Object> root)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    directory_ = std::move(directory);
    repository_ = std::move(repository);
    if (root)
        root_ = std::move(root);
    // A project's layers start afresh: an open project has its point cloud layer.
    layers_->clear();
    if (repository_)
        layers_->addLayer(ObjNames::key(ObjNames::PROJECT_POINT_CLOUD));
    modified_.store(false);
}

void ModelContext::setProjectDirectory(RV_1_1::SmartPtr<RV_1_1::Directory> directory)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    directory_ = std::move(directory);
}

ModelContext* findContextOf(const Object* object)
{
    if (!object)
        return nullptr;
    Models* models = Models::list.load(std::memory_order_acquire);
    if (!models)
        return nullptr;
    const Object* top = object;
    while (top->getParent())
        top = top->getParent();
    for (ModelContext* ctx : models->contexts())
        if (ctx->root().get() == top)
            return ctx;
    return nullptr;
}

// ---- Models ---------------------------------------------------------------

std::atomic<Models*> Models::list{nullptr};

Models* Models::getOrCreate()
{
    if (Models* existing = list.load(std::memory_order_acquire))
        return existing;
    auto* created = new Models;
    created->addRef(); // the singleton's own reference, never released
    created->initialize(0, 0);
    Models* expected = nullptr;
    if (list.compare_exchange_strong(expected, created, std::memory_order_acq_rel))
        return created;
    // Another thread was first: keep its singleton.
    created->release();
    return expected;
}

Models::Models() = default;

Models::~Models()
{
    Models* self = this;
    list.compare_exchange_strong(self, nullptr);
}

void Models::initialize(int /*flags*/, int /*reserved*/)
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    initialized_ = true;
}

ModelContext* Models::context(uint64_t index) const
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    if (index == CURRENT)
        return current_;
    if (auto it = temporary_.find(static_cast<uint32_t>(index)); index <= NO_CONTEXT && it != temporary_.end())
        return it->second.get();
    return index < contexts_.size() ? contexts_[index].get() : nullptr;
}

RV_1_1::SmartPtr<Object> Models::theRoot(uint64_t index)
{
    Models* models = list.load(std::memory_order_acquire);
    if (!models)
        return {};
    ModelContext* ctx = models->context(index);
    return ctx ? ctx->root() : RV_1_1::SmartPtr<Object>();
}

ModelContext* Models::openContext()
{
    auto ctx = std::make_unique<ModelContext>();
    std::lock_guard<std::mutex> lock(contextsMutex_);
    current_ = ctx.get();
    contexts_.push_back(std::move(ctx));
    return current_;
}

bool Models::closeContext(ModelContext* context)
{
    std::function<void(ModelContext*)> hook;
    {
        std::lock_guard<std::mutex> lock(contextsMutex_);
        auto it = std::find_if(contexts_.begin(), contexts_.end(),
                               [context](const std::unique_ptr<ModelContext>& c) { return c.get() == context; });
        if (it == contexts_.end())
            return false;
        closed_.push_back(std::move(*it));
        contexts_.erase(it);
        if (current_ == context)
            current_ = contexts_.empty() ? nullptr : contexts_.back().get();
        hook = closedHook_;
    }
    contextClosed(hook, context);
    return true;
}

void Models::setContextClosedHook(std::function<void(ModelContext*)> hook)
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    closedHook_ = std::move(hook);
}

bool Models::makeCurrent(ModelContext* context)
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    for (const auto& c : contexts_)
        if (c.get() == context) {
            current_ = context;
            return true;
        }
    return false;
}

void Models::closeCurrentContext()
{
    std::function<void(ModelContext*)> hook;
    ModelContext* closed = nullptr;
    {
        std::lock_guard<std::mutex> lock(contextsMutex_);
        if (!current_)
            return;
        auto it = std::find_if(contexts_.begin(), contexts_.end(),
                               [this](const std::unique_ptr<ModelContext>& c) { return c.get() == current_; });
        if (it != contexts_.end()) {
            closed = it->get();
            closed_.push_back(std::move(*it));
            contexts_.erase(it);
        }
        current_ = contexts_.empty() ? nullptr : contexts_.back().get();
        hook = closedHook_;
    }
    if (closed)
        contextClosed(hook, closed);
}

uint64_t Models::addContextClosedListener(ContextClosedListener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    const uint64_t id = nextListener_++;
    closedListeners_.emplace(id, std::move(listener));
    return id;
}

void Models::removeContextClosedListener(uint64_t id)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    closedListeners_.erase(id);
}

uint64_t Models::addScansChangedListener(ScansChangedListener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    const uint64_t id = nextListener_++;
    scansListeners_.emplace(id, std::move(listener));
    return id;
}

void Models::removeScansChangedListener(uint64_t id)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    scansListeners_.erase(id);
}

void Models::scansChanged(const std::vector<Uuid>& scans, const std::vector<Uuid>& holders)
{
    if (scans.empty())
        return;
    std::vector<ScansChangedListener> listeners;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        for (const auto& [id, listener] : scansListeners_)
            listeners.push_back(listener);
    }
    for (const auto& listener : listeners)
        listener(scans, holders);
}

void Models::contextClosed(const std::function<void(ModelContext*)>& hook, ModelContext* context)
{
    if (hook)
        hook(context);
    std::vector<ContextClosedListener> listeners;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        for (const auto& [id, listener] : closedListeners_)
            listeners.push_back(listener);
    }
    for (const auto& listener : listeners)
        listener(context);
}

std::vector<ModelContext*> Models::contexts() const
{
    std::lock_guard<std::mutex> lock(contextsMutex_);
    std::vector<ModelContext*> out;
    out.reserve(contexts_.size());
    for (const auto& c : contexts_)
        out.push_back(c.get());
    return out;
}

void Models::appendLogMsgExt(const RV_1_1::String& text, int level, const char* sourceFile, int line,
                             const char* function)
{
    LogEntry entry;
    entry.level = level;
    entry.text = text.stringUTF8();
    entry.sourceFile = sourceFile ? sourceFile : "";
    entry.line = line;
    entry.function = function ? function : "";
    Log::instance().write(std::move(entry));
}

void Models::logCustomizedMsgOnline(int level, const std::string& text, const Jotlog::Message& fields,
                                    const char* sourceFile, const char* function, int line)
{
    LogEntry entry;
    entry.level = level;
    entry.text = text;
    entry.record = fields;
    entry.sourceFile = sourceFile ? sourceFile : "";
    entry.line = line;
    entry.function = function ? function : "";
    Log::instance().write(std::move(entry));
}

// ---- Model locks ----------------------------------------------------------

namespace {
std::recursive_mutex& syncAllMutex()
{
    static std::recursive_mutex m;
    return m;
}
} // namespace

SyncAll::SyncAll(bool /*flag*/, ModelContext* /*context*/)
{
    syncAllMutex().lock();
}

SyncAll::~SyncAll()
{
    syncAllMutex().unlock();
}

namespace {
// How many model locks the thread holds for reading.
thread_local int readsHeld = 0;

// The model lock is built on a mutex and a condition variable that are held
// only briefly, so ThreadSanitizer would not see it as a lock: in a build
// with it, each hold is announced as one of a reader-writer lock, which
// lets it check the order of the model locks against the other locks and
// the accesses made under them.
#if defined(SERVEX_TSAN_ANNOTATIONS)
struct Announce {
    void* lock;
    unsigned flags;
    Announce(const void* l, unsigned f) : lock(announcedAs(l)), flags(f) { __tsan_mutex_pre_lock(lock, flags); }
    ~Announce() { __tsan_mutex_post_lock(lock, flags, 0); }
};
struct AnnounceRelease {
    void* lock;
    unsigned flags;
    AnnounceRelease(const void* l, unsigned f) : lock(announcedAs(l)), flags(f) { __tsan_mutex_pre_unlock(lock, flags); }
    ~AnnounceRelease() { __tsan_mutex_post_unlock(lock, flags); }
};
#define SERVEX_ANNOUNCE_LOCK(flags) Announce announce_(this, flags)
#define SERVEX_ANNOUNCE_UNLOCK(flags) AnnounceRelease announce_(this, flags)
#define SERVEX_READ_LOCK __tsan_mutex_read_lock
#else
#define SERVEX_ANNOUNCE_LOCK(flags) (void)0
#define SERVEX_ANNOUNCE_UNLOCK(flags) (void)0
#define SERVEX_READ_LOCK 0
#endif

// The model locks the thread holds as writer (few at a time).
thread_local std::vector<const ModelLock*> writesHeld;
} // namespace

void ModelLock::lock()
{
    SERVEX_ANNOUNCE_LOCK(0);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return;
    }
    ++waitingWriters_;
    cv_.wait(lock, [this] { return depth_ == 0 && readers_ == 0; });
    --waitingWriters_;
    owner_ = self;
    depth_ = 1;
    writesHeld.push_back(this);
}

void ModelLock::unlock()
{
    SERVEX_ANNOUNCE_UNLOCK(0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ > 0 && --depth_ == 0) {
        owner_ = std::thread::id();
        writesHeld.erase(std::find(writesHeld.begin(), writesHeld.end(), this));
        cv_.notify_all();
    }
}

bool ModelLock::lockShared()
{
    // A writer's read is one more level of its write hold.
    if (std::find(writesHeld.begin(), writesHeld.end(), this) != writesHeld.end()) {
        lock();
        return true;
    }
    SERVEX_ANNOUNCE_LOCK(SERVEX_READ_LOCK);
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread that already reads goes on even when a writer waits: it would
    // wait for itself otherwise.
    cv_.wait(lock, [this] { return depth_ == 0 && (waitingWriters_ == 0 || readsHeld > 0); });
    ++readers_;
    ++readsHeld;
    return false;
}

void ModelLock::unlockShared(bool asWriter)
{
    if (asWriter)
        return unlock();
    SERVEX_ANNOUNCE_UNLOCK(SERVEX_READ_LOCK);
    std::lock_guard<std::mutex> lock(mutex_);
    --readsHeld;
    if (--readers_ == 0)
        cv_.notify_all();
}

AllocMainShared::AllocMainShared(ModelContext* context) : context_(context)
{
    if (context_) {
        asWriter_ = context_->modelLock().lockShared();
        held_ = true;
    }
}

AllocMainShared::~AllocMainShared()
{
    release();
}

void AllocMainShared::release()
{
    if (held_) {
        held_ = false;
        context_->modelLock().unlockShared(asWriter_);
    }
}

AllocMain::AllocMain(bool acquire, ModelContext* context) : context_(context)
{
    if (acquire && context_) {
        context_->modelLock().lock();
        held_ = true;
    }
}

AllocMain::~AllocMain()
{
    release();
}

void AllocMain::release()
{
    if (held_) {
        held_ = false;
        context_->modelLock().unlock();
    }
}

AllocMainAll::~AllocMainAll()
{
    releaseLocks();
}

void AllocMainAll::acquireLocks()
{
    if (held_)
        return;
    models_ = Models::list.load(std::memory_order_acquire);
    if (models_) {
        // Always the same order: the lock over all contexts, then each context oldest first.
        models_->allContextsLock().lock();
        locked_ = models_->contexts();
        for (ModelContext* ctx : locked_)
            ctx->modelLock().lock();
    }
    held_ = true;
}

void AllocMainAll::releaseLocks()
{
    if (!held_)
        return;
    for (auto it = locked_.rbegin(); it != locked_.rend(); ++it)
        (*it)->modelLock().unlock();
    locked_.clear();
    if (models_)
        models_->allContextsLock().unlock();
    models_ = nullptr;
    held_ = false;
}

} // namespace Yx
