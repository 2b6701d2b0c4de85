/*
 * Holds settings in memory as one flat JSON object and mirrors it to a file. Each section is a
 * single member whose name joins root and key path with backslashes, so the key hierarchy exists
 * just in the names. The constructor loads the file once; setSection and deleteTree then change
 * memory alone, and nothing reaches the disk until save is called. Readers get copies, so an
 * edited section has to be handed back through setSection.
 */
#include "Host/app/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "Host/base/JsonFile.h"
#include "Host/log/HostLog.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

constexpr const char* kSections = "Sections";

void logStore(int level, const std::string& text)
{
    logHostLine(level, text, __FILE__, "SettingsStore");
}

// write may take fewer bytes than offered, so the loop continues from what was accepted and
// repeats a call interrupted by a signal. On false, errno still holds the reason, which save
// reports.
bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file))
{
    if (!file_.empty())
        load();
}

std::string SettingsStore::normalizeKeyPath(const std::string& path)
{
    std::string out;
    std::string segment;
    // Ends the current segment. An empty one adds nothing, which drops leading, trailing and
    // doubled separators: "/A//B\" becomes "A\B".
    auto flush = [&]() {
        if (segment.empty())
            return;
        if (!out.empty())
            out += '\\';
        out += segment;
        segment.clear();
    };
    for (char c : path) {
        if (c == '\\' || c == '/')
            flush();
        else
            segment += c;
    }
    flush();
    return out;
}

std::string SettingsStore::sectionName(const std::string& root, const std::string& keyPath)
{
    const std::string key = normalizeKeyPath(keyPath);
    // An empty name marks a key path without segments; the callers take it as a refusal or as no
    // section. Otherwise "HKEY_CURRENT_USER" with "A/B" gives "HKEY_CURRENT_USER\A\B".
    return key.empty() ? std::string() : normalizeKeyPath(root) + '\\' + key;
}

Json::Value SettingsStore::section(const std::string& root, const std::string& keyPath) const
{
    const std::string name = sectionName(root, keyPath);
    std::lock_guard<std::mutex> lock(mutex_);
    // find leaves the object as it is when the name is missing, where the non-const operator[]
    // would insert a null member. The result is copied while the lock is held.
    const Json::Value* found = name.empty() ? nullptr : sections_.find(name.data(), name.data() + name.size());
    return found && found->isObject() ? *found : Json::Value(Json::objectValue);
}

void SettingsStore::setSection(const std::string& root, const std::string& keyPath, Json::Value values)
{
    const std::string name = sectionName(root, keyPath);
    if (name.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole section; old values that are not in the new ones are gone.
    sections_[name] = std::move(values);
}

bool SettingsStore::deleteTree(const std::string& root, const std::string& keyPath)
{
    const std::string name = sectionName(root, keyPath);
    if (name.empty())
        return false;
    // The trailing separator keeps siblings out: deleting "R\App" takes "R\App\Sub" but leaves
    // "R\Apple".
    const std::string below = name + '\\';
    std::lock_guard<std::mutex> lock(mutex_);
    // getMemberNames returns a separate list, so removing members inside the loop does not disturb
    // it.
    for (const std::string& member : sections_.getMemberNames())
        if (member == name || member.compare(0, below.size(), below) == 0)
            sections_.removeMember(member);
    return true;
}

// Takes no lock: the constructor is the one caller, before another thread can know the object.
void SettingsStore::load()
{
    std::error_code ec;
    if (!fs::exists(file_, ec) && !ec)
        return; // a first start: nothing stored yet
    std::string text;
    std::string why;
    Json::Value root;
    if (readTextFile(file_, MAX_FILE_BYTES, text, &why)) {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        try {
            if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
                why = "it is no JSON text (" + errors.substr(0, errors.find('\n')) + ")";
        } catch (const std::exception& e) {
            // Too deeply nested, among others: the reader throws.
            why = std::string("it is no JSON text the store takes (") + e.what() + ")";
        }
        // The isObject test has to come first, as JsonCpp's operator[] does not accept an array or
        // a string, and this line is outside the try block.
        if (why.empty() && !(root.isObject() && root[kSections].isObject()))
            why = "it holds no sections";
        if (why.empty()) {
            sections_ = root[kSections];
            return;
        }
    }
    corrupt_ = true;
    const fs::path aside = fs::path(file_.string() + ".corrupt");
    // Moving the file away keeps a later save from overwriting it. An earlier ".corrupt" file of
    // the same name is replaced.
    fs::rename(file_, aside, ec);
    logStore(1, "The settings file " + file_.string() + " could not be read: " + why + "; " +
                    (ec ? "it could not be moved aside (" + ec.message() + ")" : "it was kept as " + aside.string()) +
                    "; the default settings are used.");
}

bool SettingsStore::save()
{
    if (file_.empty())
        return true;
    // Held for the whole save, while mutex_ is held just for the copy, so section and setSection
    // need not wait for the disk.
    std::lock_guard<std::mutex> saving(saveMutex_);
    Json::Value root(Json::objectValue);
    root["Version"] = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root[kSections] = sections_;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string text = Json::writeString(builder, root) + "\n";

    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    // The process number keeps two processes apart; threads of one process share the name and rely
    // on saveMutex_.
    const std::string temp = file_.string() + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        logStore(1, "The settings file " + temp + " could not be created: " + std::strerror(errno));
        return false;
    }
    // The data is flushed before the rename, so the real name does not come to stand for content
    // that is still unwritten.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // Kept because close may change errno before the message is built.
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), file_.c_str()) != 0) {
        logStore(1, "The settings file " + file_.string() + " could not be written: " +
                        std::strerror(written ? errno : savedErrno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace Yx
