#pragma once

namespace Yx {

// Marker bases of every service kept in the service locator.
class IService {
public:
    virtual ~IService() = default;
};

// A service that keeps state of its own between calls.
class IStatefulService : public IService {};

// A service without state of its own.
class IStatelessService : public IService {};

} // namespace Yx
