#pragma once

#include <functional>
#include <memory>
#include <string>

// Progress reporting of long operations. Values are percent: 0 to 100.
class IProgress {
public:
    virtual ~IProgress() = default;
    virtual void setProgress(double percent) = 0;
    virtual void setStepText(const std::string& text) = 0;
};

// Progress sink that forwards to a value callback and a step-text callback;
// either may be empty.
class Progress : public IProgress {
public:
    using ValueCallback = std::function<void(double)>;
    using StepCallback = std::function<void(const std::string&)>;

    explicit Progress(ValueCallback value, StepCallback step = {});
    void setProgress(double percent) override;
    void setStepText(const std::string& text) override;

private:
    ValueCallback value_;
    StepCallback step_;
};

// Maps the 0..100 range of a sub-operation onto [start, end] of a parent.
class PartialProgress : public IProgress {
public:
    PartialProgress(std::shared_ptr<IProgress> parent, double start, double end);
    void setProgress(double percent) override;
    void setStepText(const std::string& text) override;

private:
    std::shared_ptr<IProgress> parent_;
    double start_;
    double end_;
};
