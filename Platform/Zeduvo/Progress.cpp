/*
 * Passes progress on to callbacks or, scaled, to a parent, so partial ranges can nest; a report
 * without a target is dropped.
 */
#include "Zeduvo/Progress.h"

Progress::Progress(ValueCallback value, StepCallback step)
    : value_(std::move(value)), step_(std::move(step))
{
}

void Progress::setProgress(double percent)
{
    if (value_)
        value_(percent);
}

void Progress::setStepText(const std::string& text)
{
    if (step_)
        step_(text);
}

PartialProgress::PartialProgress(std::shared_ptr<IProgress> parent, double start, double end)
    : parent_(std::move(parent)), start_(start), end_(end)
{
}

void PartialProgress::setProgress(double percent)
{
    // From 20 to 60, a percent of 50 gives 20 + 50 * 40 / 100 = 40. Nothing is clamped.
    if (parent_)
        parent_->setProgress(start_ + percent * (end_ - start_) / 100.0);
}

void PartialProgress::setStepText(const std::string& text)
{
    if (parent_)
        parent_->setStepText(text);
}
