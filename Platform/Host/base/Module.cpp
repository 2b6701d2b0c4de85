#include "Host/base/Module.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace RV_1_1 {

namespace {

// A resource name or type is one path component: no separators, not "." or "..".
bool isPlainComponent(const std::string& part)
{
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\\') == std::string::npos && part.find('\0') == std::string::npos;
}

// Resource names and types compare without regard to case.
std::pair<std::string, std::string> resourceKey(const std::string& name, const std::string& type)
{
    auto upper = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return text;
    };
    return {upper(name), upper(type)};
}

} // namespace

bool Module::internalInit(const std::filesystem::path& libraryFile)
{
    if (libraryFile.empty())
        return false;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(libraryFile, ec);
    if (ec)
        return false;
    std::filesystem::path directory = absolute.parent_path();
    if (directory.empty() || !std::filesystem::is_directory(directory, ec))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    directory_ = std::move(directory);
    initialized_ = true;
    return true;
}

void Module::internalTerm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = false;
    directory_.clear();
}

bool Module::isInitialized() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

void Module::addResource(const std::string& name, const std::string& type, std::vector<char> bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resources_[resourceKey(name, type)] = std::move(bytes);
}

const char* Module::getResource(const std::string& name, const std::string& type, bool /*flag*/, size_t& size)
{
    size = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = resources_.find(resourceKey(name, type));
    if (found == resources_.end()) {
        // Look for "<library dir>/resources/<type>/<name>" and keep what was read,
        // so that the returned bytes stay valid for the module's lifetime.
        if (!initialized_ || !isPlainComponent(name) || !isPlainComponent(type))
            return nullptr;
        const std::filesystem::path file = directory_ / "resources" / type / name;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec))
            return nullptr;
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return nullptr;
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return nullptr;
        found = resources_.emplace(resourceKey(name, type), std::move(bytes)).first;
    }
    size = found->second.size();
    // An empty resource still exists: give a valid pointer to zero bytes.
    static const char none = 0;
    return found->second.empty() ? &none : found->second.data();
}

} // namespace RV_1_1
