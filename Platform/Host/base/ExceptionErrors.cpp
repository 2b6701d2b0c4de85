/*
 * Turns host result codes and host exceptions into error objects that render as JSON.
 * convertToIError picks an error class by code, and LegacyError keeps the number of a code that
 * has no case of its own. ExceptionError instead carries the JSON of an existing exception, and
 * the addDetails overrides put these fields into the output.
 */
#include "Host/base/ExceptionErrors.h"

namespace Yx {

LegacyError::LegacyError(IOMessages::IOResult code, std::string info, std::string info2, CausePtr cause)
    : BaseError("LegacyError", std::string(), std::move(cause)),
      code_(code),
      info_(std::move(info)),
      info2_(std::move(info2))
{
}

void LegacyError::addDetails(Json::Value& json) const
{
    json["Code"] = code_;
    json["Info"] = info_;
    json["Info2"] = info2_;
}

// The exception is rendered here, once, so a later setAbort on it does not show in this error. A
// null exception gives an empty JSON object.
ExceptionError::ExceptionError(std::string type, const RV_1_1::SmartPtr<JSONException>& exception, CausePtr cause)
    : BaseError(std::move(type), std::string(), std::move(cause)),
      exception_(exception ? exception->toJsonObject() : Json::Value(Json::objectValue))
{
}

void ExceptionError::addDetails(Json::Value& json) const
{
    json["Exception"] = exception_;
}

namespace IOMessages {

// With no path, the read-only message ends without a name in parentheses.
ErrorPtr convertToIError(IOResult code)
{
    return convertToIError(code, std::string());
}

// Code 0 gives null, so a caller must test the result before using it. With code 7 and the path
// "a.x" the message reads "The project is read-only and cannot be changed (a.x)."
ErrorPtr convertToIError(IOResult code, const std::string& path)
{
    // The codes of the project store (Host/app/AppInterface.h), of the scans
    // (Host/model/ProjectObjects.h) and of the import (Host/engines/FileImport.h).
    const std::string about = path.empty() ? std::string() : " (" + path + ")";
    switch (code) {
    case 0:
        return nullptr;
    case 1:
        return std::make_unique<UnexpectedError>("7c1e5a0b-93d4-4f6e-b2a8-5d0e61c47f39",
                                                 "The operation did not run.", nullptr);
    case 3:
        return std::make_unique<UnexpectedError>("e04b8d26-1f7a-4c93-8e5b-a2d69c3f0b17",
                                                 "No application is running.", nullptr);
    case 4:
    // 4 and 254 give the same error, so the code cannot be told from the result.
    case 254:
        return std::make_unique<NoProjectOpenedError>("No project is open.", nullptr);
    case 5:
        return std::make_unique<ReadError>(path, "The project cannot be read.", nullptr);
    case 6:
        return std::make_unique<WriteError>(path, "The project cannot be written.", nullptr);
    case 7:
        return std::make_unique<NotAllowedError>("The project is read-only and cannot be changed" + about + ".",
                                                 nullptr);
    case 9:
        return std::make_unique<NotAllowedError>("The scan has unsaved changes; save the project before unloading it.",
                                                 nullptr);
    case 11:
        // The outer error says that reading failed; the nested cause holds the path as the value
        // that was not acceptable. Code 14 has no such cause, since there the file could not be
        // opened at all.
        return std::make_unique<ReadError>(path, "Files of this kind cannot be imported.",
                                           std::make_unique<InvalidValueError>(path));
    case 13:
        return std::make_unique<ReadError>(path, "The file's content cannot be read.",
                                           std::make_unique<InvalidValueError>(path));
    case 14:
        return std::make_unique<ReadError>(path, "The file is missing or cannot be opened.", nullptr);
    case 23:
        return std::make_unique<CancellationError>("The operation was canceled.", nullptr);
    case 26:
        return std::make_unique<OutOfMemoryError>("There is not enough memory for the operation.", nullptr);
    case 28:
        return std::make_unique<DuplicateIdentifierError>(path, "The file is already imported into the project.",
                                                          nullptr);
    case 93:
        return std::make_unique<UnexpectedError>("3f6d2a81-5c4e-4b07-9e1a-c8d27b5f4e90",
                                                 "The processing has to run again.", nullptr);
    case 272:
        return std::make_unique<NotAllowedError>("The scan's grid is too large to be processed.", nullptr);
    case 268:
        // 268 and 269 give a Warning through the same pointer type, so a caller that takes each
        // non-null result for a failure takes these for one too.
        return std::make_unique<Warning>("materialFileMissing", "Some material files could not be found.");
    case 269:
        return std::make_unique<Warning>("textureFileMissing", "Some texture files could not be found.");
    default:
        // The path travels as the first info text: code 42 with "a.x" renders as Code 42, Info
        // "a.x" and an empty Info2.
        return std::make_unique<LegacyError>(code, path, std::string());
    }
}

} // namespace IOMessages

} // namespace Yx
