#pragma once

#include <map>
#include <mutex>

#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Where the scan-data repository of each project lives on disk.
class IScanDataRepositoryService : public IStatefulService {
public:
    ~IScanDataRepositoryService() override = default;

    // Records the repository directory of a project (an absolute path).
    virtual ErrorPtr setRepositoryDirectory(const Uuid& project, const RV_1_1::String& directory) = 0;
    virtual ErrorPtr removeRepository(const Uuid& project) = 0;
    virtual ErrorPtr getRepositoryDirectory(const Uuid& project, RV_1_1::String& directory) const = 0;
    // True when `directory` is the recorded repository directory of a
    // project and is present on disk.
    virtual bool repositoryExists(const RV_1_1::String& directory) const = 0;
};

class ScanDataRepositoryService : public IScanDataRepositoryService {
public:
    ScanDataRepositoryService();
    ~ScanDataRepositoryService() override;

    ErrorPtr setRepositoryDirectory(const Uuid& project, const RV_1_1::String& directory) override;
    ErrorPtr removeRepository(const Uuid& project) override;
    ErrorPtr getRepositoryDirectory(const Uuid& project, RV_1_1::String& directory) const override;
    bool repositoryExists(const RV_1_1::String& directory) const override;

private:
    mutable std::mutex mutex_;
    // Directories in normal form (see the implementation).
    std::map<Uuid, RV_1_1::String> directories_;
};

} // namespace Yx
