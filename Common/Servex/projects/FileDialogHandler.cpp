/*
 * Serves two JSON routes that act on the host's desktop: one shows a file dialog, the other opens
 * a path with the desktop's program. The dialog route checks the body member by member against a
 * table of options, applies each to a dialog local to the request, then shows it and answers what
 * was picked. The open route resolves the path, tests the resolved file's type, extension, mode
 * and first bytes, and only then passes it on. In both, the first failed check sends a 400
 * response and ends the request.
 */
#include "Servex/projects/FileDialogHandler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Host/base/FileSystem.h"
#include "Host/ui/Dialogs.h"
#include "Host/ui/ShellExecute.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/JsonTypes.h"

namespace fs = std::filesystem;

namespace {

using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

// Takes ownership of the cause and moves it into the response. Callers return right after it, so a
// request is answered once.
void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(cause)));
}

// The value must already have passed isString: JsonCpp's asString throws for an array or object.
RV_1_1::String text(const Json::Value& value)
{
    return RV_1_1::String::fromUTF8(value.asString());
}

// One optional member of the body: its type test and what it sets.
struct Option {
    // Both the member looked up in the body and the name reported when its test fails.
    const char* key;
    std::function<bool(const Json::Value&)> test;
    // Runs only after the test has accepted the value, so the as...() conversions inside need no
    // checks of their own.
    std::function<void(Yx::DlgFilename&, const Json::Value&)> apply;
};

bool isBool(const Json::Value& v) { return v.isBool(); }
bool isString(const Json::Value& v) { return v.isString(); }
// A string, or a list of them (null reads as an empty list).
bool isFileTypes(const Json::Value& v)
{
    if (v.isString())
        return true;
    if (!Yx::JsonTypes::isArrayOrNull(v))
        return false;
    // One wrong item refuses the whole list: ["*.txt", 5] fails. A null has nothing to iterate and
    // passes.
    for (const auto& item : v)
        if (!item.isString())
            return false;
    return true;
}
// JsonCpp's isInt supplies the range check: 3000000000 does not fit 32 bits and is refused here,
// where asInt would throw.
bool isInt(const Json::Value& v) { return Yx::JsonTypes::isIntegerTyped(v) && v.isInt(); }

const std::vector<Option>& options()
{
    using D = Yx::DlgFilename;
    using V = Json::Value;
    // Built on the first call and shared by later requests. The order matters when several members
    // are wrong: with both Title and FileName invalid, the error names Title.
    static const std::vector<Option> table = {
        {"MultiSelection", isBool, [](D& d, const V& v) { d.setMultiSelection(v.asBool()); }},
        {"FileTypes", isFileTypes,
         [](D& d, const V& v) {
             if (v.isString())
                 return d.setFileTypes(text(v));
             std::vector<RV_1_1::String> list;
             for (const auto& item : v)
                 list.push_back(text(item));
             // An empty list or null leaves the dialog's file types untouched.
             if (!list.empty())
                 d.setFileTypes(list);
         }},
        {"FileTypeIndex", isInt, [](D& d, const V& v) { d.setFileTypeIndex(v.asInt()); }},
        {"Title", isString, [](D& d, const V& v) { d.setTitle(text(v)); }},
        {"DefaultExtension", isString, [](D& d, const V& v) { d.setDefaultExtension(text(v)); }},
        {"DefaultDirectory", isString, [](D& d, const V& v) { d.setDefaultDirectory(text(v)); }},
        {"Directory", isString, [](D& d, const V& v) { d.setDirectory(text(v)); }},
        {"FileName", isString, [](D& d, const V& v) { d.setFileName(text(v)); }},
        {"ReadOnly", isBool, [](D& d, const V& v) { d.setNoReadOnlyReturn(v.asBool()); }},
        {"PathMustExist", isBool, [](D& d, const V& v) { d.setPathMustExist(v.asBool()); }},
        {"FileMustExist", isBool, [](D& d, const V& v) { d.setFileMustExist(v.asBool()); }},
        {"OverwritePrompt", isBool, [](D& d, const V& v) { d.setOverwritePrompt(v.asBool()); }},
        {"Key", isString,
         [](D& d, const V& v) {
             // Any other string passes the test but sets nothing.
             if (v.asString() == "open")
                 d.setClientGuid(D::LAST_DIR_OPEN);
             else if (v.asString() == "save")
                 d.setClientGuid(D::LAST_DIR_SAVE);
         }},
    };
    return table;
}

// The kinds of file the open route is for: documents, images, and point
// and mesh files. Everything else is refused, whatever its content.
bool isOpenableKind(const fs::path& path)
{
    static const std::set<std::string> kinds = {
        // documents
        ".pdf", ".txt", ".md", ".rtf", ".csv", ".html", ".htm", ".xml", ".json", ".log", ".odt", ".ods", ".odp",
        ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx",
        // images
        ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tif", ".tiff", ".webp",
        // point clouds, meshes and projects
        ".ply", ".pcd", ".xyz", ".xyzn", ".xyzrgb", ".pts", ".e57", ".las", ".laz", ".obj", ".stl", ".off",
        ".rvproj"};
    // Only the part from the last dot counts: "a.pdf.sh" gives ".sh" and is refused. A name
    // without a dot, or just ".pdf", has an empty extension and is refused too.
    std::string extension = path.extension().string();
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // of a non-ASCII name can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return kinds.count(extension) > 0;
}

// Whether opening the file would run it: a file with an execute bit, an ELF
// binary or a script ("#!"), whatever its name says.
bool isRunnable(const fs::path& path, const fs::file_status& status)
{
    // One bit of the three is enough: mode 0744 counts as runnable, while 0644 goes on to the
    // content test.
    if ((status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec))
        != fs::perms::none)
        return true;
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    // A file shorter than four bytes makes the read fail, yet gcount still tells how many arrived,
    // so a file holding just "#!" is recognised.
    const std::streamsize got = in.gcount();
    if (got >= 2 && head[0] == '#' && head[1] == '!')
        return true;
    return got == 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

} // namespace

namespace FileDialogHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, "OpenFlag"))
        return sendBadRequest(request, makeMissingElementError("OpenFlag"));
    const Json::Value& open = member(body, "OpenFlag");
    if (!open.isBool())
        return sendBadRequest(request, makeInvalidValueError("OpenFlag"));
    bool browseDirectory = false;
    if (hasMember(body, "BrowseDir")) {
        const Json::Value& value = member(body, "BrowseDir");
        if (!value.isBool())
            return sendBadRequest(request, makeInvalidValueError("BrowseDir"));
        browseDirectory = value.asBool();
    }
    // Both flags are constructor arguments, so they are checked ahead of the table's options.
    Yx::DlgFilename dialog(open.asBool(), browseDirectory);
    for (const Option& option : options()) {
        if (!hasMember(body, option.key))
            continue;
        const Json::Value& value = member(body, option.key);
        // Options applied before a failing one have no effect outside, as this dialog is discarded
        // without being shown.
        if (!option.test(value))
            return sendBadRequest(request, makeInvalidValueError(option.key));
        option.apply(dialog, value);
    }
    // No choice is still a success: the client gets 200 with an empty object and recognises it by
    // the absent "FilePath".
    if (!dialog.show())
        return request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
    Json::Value reply(Json::objectValue);
    // The dialog's setting decides the reply's shape, not the number of paths: with
    // multi-selection on, a single file still comes as an array of one.
    if (dialog.options().multiSelection) {
        Json::Value paths(Json::arrayValue);
        for (const auto& path : dialog.getResults())
            paths.append(path.stringUTF8());
        reply["FilePath"] = paths;
    } else {
        reply["FilePath"] = dialog.getResult().stringUTF8();
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace FileDialogHandler

namespace OpenHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, "Path"))
        return sendBadRequest(request, makeMissingElementError("Path"));
    const Json::Value& value = member(body, "Path");
    if (!value.isString())
        return sendBadRequest(request, makeInvalidValueError("Path"));
    // The path is resolved once (links followed); the resolved file is what
    // is checked and what the opener gets, so a link changed after the check
    // cannot swap another file in.
    std::error_code ec;
    const fs::path given = RV_1_1::toPath(RV_1_1::String::fromUTF8(value.asString()));
    // canonical needs an existing path and reports failure through ec. An empty path skips the
    // call and leaves ec clear, which is why the next test also looks at resolved.empty().
    const fs::path resolved = given.empty() ? fs::path() : fs::canonical(given, ec);
    if (resolved.empty() || ec)
        return sendBadRequest(request, makeInvalidValueError("Path"));
    const fs::file_status status = fs::status(resolved, ec);
    if (ec)
        return sendBadRequest(request, makeInvalidValueError("Path"));
    // Opening a program or a script would run it with the user's rights;
    // the route opens documents, images, point and mesh files and folders.
    const bool allowed = fs::is_directory(status) ||
                         (fs::is_regular_file(status) && isOpenableKind(resolved) && !isRunnable(resolved, status));
    // Folders skip the extension and content tests. For the rest, the regular-file test comes
    // first, so isRunnable never opens a pipe or device, where reading could block.
    if (!allowed)
        return sendBadRequest(request, makeNotAllowedError());
    // As with ShellExecute on Windows, a result of 32 or less means failure. The client sees the
    // same "Path" error as for a path that does not exist.
    if (Yx::Shell::open(RV_1_1::fromPath(resolved)) <= 32)
        return sendBadRequest(request, makeInvalidValueError("Path"));
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace OpenHandler
