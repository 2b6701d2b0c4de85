#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace Yx {

// Opens a file or folder with the program the desktop associates with it.
// The host program uses xdg-open; tests install an opener they script.
class ShellOpener {
public:
    virtual ~ShellOpener() = default;
    // True once the opening program has started; false with a reason in
    // `error` when it could not be started or gave up at once.
    virtual bool open(const std::filesystem::path& target, std::string& error) = 0;
    // Opens a web address (http or https) with the desktop's browser; false
    // with a reason here (an opener of files only).
    virtual bool openAddress(const std::string& address, std::string& error);

    // The opener in use (never null).
    static std::shared_ptr<ShellOpener> current();
    // Installs an opener; null restores the xdg-open one.
    static void setCurrent(std::shared_ptr<ShellOpener> opener);
};

// Starts `program` (found on PATH, "xdg-open" by default) with the target's
// absolute path as its one argument, through posix_spawn and an argument
// vector: no shell ever sees the path. The child gets /dev/null as input, no
// other descriptor of this process beyond its output and error streams, and
// the default signal mask. An opener that exits within `settle` is judged by
// its exit status; one still running then has started the viewer. The child
// is reaped in the background either way.
class ProgramShellOpener : public ShellOpener {
public:
    explicit ProgramShellOpener(std::string program = "xdg-open",
                                std::chrono::milliseconds settle = std::chrono::milliseconds(1000));
    bool open(const std::filesystem::path& target, std::string& error) override;
    // The same for an http or https address as the one argument; any other
    // text is refused without starting anything.
    bool openAddress(const std::string& address, std::string& error) override;

private:
    bool start(const std::string& argument, std::string& error);
    std::string program_;
    std::chrono::milliseconds settle_;
};

// Opens the target with the current opener.
bool shellOpen(const std::filesystem::path& target, std::string& error);
// Opens a web address with the current opener.
bool shellOpenAddress(const std::string& address, std::string& error);

} // namespace Yx
