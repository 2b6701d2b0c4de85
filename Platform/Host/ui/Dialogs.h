#pragma once

// The host's dialogs as interfaces. The host program is headless: a file
// dialog answers "cancelled" unless an answerer is installed (tests script
// the user's answer through it).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Host/base/String.h"

namespace Yx {

// While one lives (on any thread) no host dialog opens: a dialog shown
// meanwhile answers as cancelled. Blocks nest.
class DlgBaseBlock {
public:
    DlgBaseBlock();
    ~DlgBaseBlock();
    DlgBaseBlock(const DlgBaseBlock&) = delete;
    DlgBaseBlock& operator=(const DlgBaseBlock&) = delete;
    static bool isBlocked();
};

// The file dialog: open, save, or choose a directory.
class DlgFilename {
public:
    // Which remembered last directory the dialog starts in.
    enum LAST_DIR_KEY { LAST_DIR_OPEN = 0, LAST_DIR_SAVE = 1 };

    struct Options {
        bool open = true;
        bool browseDirectory = false;
        bool multiSelection = false;
        std::vector<RV_1_1::String> fileTypes;
        int fileTypeIndex = 0;
        RV_1_1::String title;
        RV_1_1::String defaultExtension;
        RV_1_1::String defaultDirectory;
        RV_1_1::String directory;
        RV_1_1::String fileName;
        bool noReadOnlyReturn = false;
        bool pathMustExist = true;
        bool fileMustExist = false;
        bool overwritePrompt = true;
        std::optional<LAST_DIR_KEY> clientGuid;
    };

    // The user's answer to a shown dialog: the chosen paths, or nothing when cancelled.
    using Answerer = std::function<std::optional<std::vector<RV_1_1::String>>(const Options&)>;
    // Installs the answerer of every file dialog (none: the dialog script of
    // Host/ui/DialogScript.h answers, else every dialog is cancelled).
    static void setAnswerer(Answerer answerer);

    DlgFilename(bool open, bool browseDirectory);

    void setMultiSelection(bool on) { options_.multiSelection = on; }
    // One text of filters ("Images|*.png;*.jpg|All|*.*"), or a list of them.
    void setFileTypes(const RV_1_1::String& types) { options_.fileTypes = {types}; }
    void setFileTypes(const std::vector<RV_1_1::String>& types) { options_.fileTypes = types; }
    void setFileTypeIndex(int index) { options_.fileTypeIndex = index; }
    void setTitle(const RV_1_1::String& title) { options_.title = title; }
    void setDefaultExtension(const RV_1_1::String& ext) { options_.defaultExtension = ext; }
    void setDefaultDirectory(const RV_1_1::String& dir) { options_.defaultDirectory = dir; }
    void setDirectory(const RV_1_1::String& dir) { options_.directory = dir; }
    void setFileName(const RV_1_1::String& name) { options_.fileName = name; }
    void setNoReadOnlyReturn(bool on) { options_.noReadOnlyReturn = on; }
    void setPathMustExist(bool on) { options_.pathMustExist = on; }
    void setFileMustExist(bool on) { options_.fileMustExist = on; }
    void setOverwritePrompt(bool on) { options_.overwritePrompt = on; }
    void setClientGuid(LAST_DIR_KEY key) { options_.clientGuid = key; }
    const Options& options() const { return options_; }

    // Shows the dialog (modal) and waits for the user; true when confirmed
    // with at least one path. False when cancelled or while dialogs are blocked.
    bool show();
    // The first chosen path; all chosen paths.
    RV_1_1::String getResult() const;
    std::vector<RV_1_1::String> getResults() const { return results_; }

private:
    Options options_;
    std::vector<RV_1_1::String> results_;
};

} // namespace Yx
