/*
 * Holds a target's kind and parameters as one pair behind a mutex and shows both as read-only
 * values in the object form.
 */
#include "Host/model/TargetObjects.h"

#include "Host/model/ObjectForm.h"

RV_DEFINE_CLASS(Yx::ScanTarget, Yx::Object)

namespace Yx {

namespace {
const char* const K_TARGET_KIND = "TargetKind";
const char* const K_PARAMETERS = "Parameters";
} // namespace

ScanTarget::ScanTarget(RV_1_1::String name, Uuid uuid) : Object(std::move(name), uuid) {}

std::string ScanTarget::getKind() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return kind_;
}

std::vector<double> ScanTarget::getParameters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
}

void ScanTarget::setTarget(const std::string& kind, std::vector<double> parameters)
{
    // Both fields change under one lock, so writeAttributes can't pair a new kind with old
    // parameters. Separate calls of getKind and getParameters can still straddle a change.
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = kind;
    parameters_ = std::move(parameters);
}

void ScanTarget::writeAttributes(ObjectForm& form) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    form.text(K_TARGET_KIND, kind_);
    form.numbers(K_PARAMETERS, parameters_.data(), parameters_.size());
}

Object::KeyAccess ScanTarget::keyAccess(const std::string& key) const
{
    if (key == K_TARGET_KIND || key == K_PARAMETERS)
        return KeyAccess::ReadOnly;
    // Other keys are left to the base class.
    return Object::keyAccess(key);
}

} // namespace Yx
