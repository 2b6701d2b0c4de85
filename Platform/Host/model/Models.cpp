#include "Host/model/Models.h"

#include <algorithm>

#include "Host/log/Log.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/view/Layers.h"

RV_DEFINE_ROOT_CLASS(Yx::Object)

namespace Yx {

// ---- Object ---------------------------------------------------------------

Object::Object(RV_1_1::String name, Uuid uuid) : uuid_(uuid), name_(std::move(name)) {}

Object::~Object()
{
    // Children may outlive this object through other references.
    for (const auto& child : children_)
        if (child && child->parent_ == this)
            child->parent_ = nullptr;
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
}

bool Object::removeChild(Object* child)
{
    auto it = std::find_if(children_.begin(), children_.end(),
                           [child](const RV_1_1::SmartPtr<Object>& c) { return c.get() == child; });
    if (it == children_.end())
        return false;
    RV_1_1::SmartPtr<Object> keep = *it;
    children_.erase(it);
    keep->parent_ = nullptr;
    return true;
}

RV_1_1::SmartPtr<Object> Object::find(const Uuid& uuid) const
{
    if (uuid_ == uuid)
        return RV_1_1::SmartPtr<Object>(const_cast<Object*>(this));
    for (const auto& child : children_)
        if (auto found = child->find(uuid))
            return found;
    return {};
}

// ---- ModelContext ---------------------------------------------------------

ModelContext::ModelContext() : root_(new RootObject(L"Root")), layers_(std::make_unique<LayerManager>()) {}

ModelContext::~ModelContext() = default;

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
