#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace RV_1_1 {

// A loaded library as the host sees it: initialised at load with the
// library's location, it finds the library's resources (files in a
// "resources" folder beside the library, or resources added in code).
class Module {
public:
    Module() = default;
    // Initialises from the library file's path; false when it cannot.
    bool internalInit(const std::filesystem::path& libraryFile);
    void internalTerm();
    bool isInitialized() const;

    // Adds a resource held in memory. Names and types of resources in memory
    // compare without regard to case.
    void addResource(const std::string& name, const std::string& type, std::vector<char> bytes);
    // The resource's bytes, or null when it is absent; `size` receives its length.
    const char* getResource(const std::string& name, const std::string& type, bool flag, size_t& size);

private:
    mutable std::mutex mutex_;
    bool initialized_ = false;
    std::filesystem::path directory_;
    std::map<std::pair<std::string, std::string>, std::vector<char>> resources_;
};

} // namespace RV_1_1
