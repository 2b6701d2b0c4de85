#include "Servex/frame/HostAccess.h"

#include <mutex>

#include "Reqhub/HttpHelper.h"

namespace {

// The library's own model singleton, made when no host runtime has set one.
std::once_flag g_ownModelsOnce;
Yx::Models* g_ownModels = nullptr;
// The singleton being initialised on this thread, so that code run by its
// initialisation that asks for the models gets it instead of waiting for itself.
thread_local Yx::Models* t_modelsInCreation = nullptr;

void createOwnModels()
{
    auto* models = new Yx::Models();
    models->addRef(); // the singleton's reference; never released
    t_modelsInCreation = models;
    try {
        models->initialize(0, 0);
    } catch (...) {
        t_modelsInCreation = nullptr;
        models->release();
        throw;
    }
    t_modelsInCreation = nullptr;
    g_ownModels = models;
}

} // namespace

Yx::Models* getModels()
{
    if (Yx::Models* models = Yx::Models::list.load(std::memory_order_acquire))
        return models;
    if (t_modelsInCreation)
        return t_modelsInCreation;
    std::call_once(g_ownModelsOnce, createOwnModels);
    // Published only once initialised; a runtime that set its own meanwhile keeps it.
    Yx::Models* expected = nullptr;
    if (Yx::Models::list.compare_exchange_strong(expected, g_ownModels, std::memory_order_acq_rel))
        return g_ownModels;
    return expected;
}

Yx::ModelContext* getModelContext(uint64_t index)
{
    return getModels()->context(index);
}

const Yx::AttributeValue& getAttributeValueData(const Yx::Attribute* attribute)
{
    const Yx::Attribute* chosen = attribute;
    if (Yx::Attribute::isCachedAttributePending()) {
        if (Yx::NotifyInfo* info = attribute->lookupNotifyInfo(Yx::CachedAttributeInfo::Class())) {
            const auto* cached = static_cast<const Yx::CachedAttributeInfo*>(info);
            if (const Yx::Attribute* pending = cached->getCachedAttribute())
                chosen = pending;
        }
    }
    return chosen->valueData();
}

void leaveProgressBlock(Yx::ProgressBar::ProgressBarControl** bar)
{
    if (!bar || !*bar)
        return;
    // A bar replaced during the scope is not the one whose block was entered.
    if (*bar == Yx::ProgressBar::ProgressBarControl::theBar())
        (*bar)->leaveGlobalBlock();
}

GlobalProgressBlock::GlobalProgressBlock() : bar_(Yx::ProgressBar::ProgressBarControl::theBar())
{
    if (bar_)
        bar_->enterGlobalBlock();
}

GlobalProgressBlock::~GlobalProgressBlock()
{
    leaveProgressBlock(&bar_);
}

namespace HttpHelper {

RV_1_1::String urlDecode(const RV_1_1::String& text)
{
    return RV_1_1::String::fromUTF8(Reqhub::HttpHelper::urlDecode(text.stringUTF8()));
}

RV_1_1::String urlEncode(const RV_1_1::String& text)
{
    return RV_1_1::String::fromUTF8(Reqhub::HttpHelper::urlEncode(text.stringUTF8()));
}

} // namespace HttpHelper

const RV_1_1::Mat4d<double>& identityMat4d()
{
    static const RV_1_1::Mat4d<double> identity = [] {
        RV_1_1::Mat4d<double> m;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m.m[i][j] = i == j ? 1.0 : 0.0;
        return m;
    }();
    return identity;
}
