/*
 * Turns a chain of host exceptions into a chain of error objects. convertToError() first converts
 * the cause by calling itself, then searches an ordered table for the exception's class and hands
 * the converted cause to the error that the matching row builds. Without a match it builds a
 * FallbackError, which renders the JSON of the original exceptions instead.
 */
#include "Servex/frame/ErrorConversion.h"

#include <functional>
#include <utility>

#include "Host/base/ExceptionErrors.h"

namespace Yx {

FallbackError::FallbackError(const RV_1_1::SmartPtr<JSONException>& exception, std::unique_ptr<IError> cause)
    : BaseError("UnexpectedError", std::string(), std::move(cause)), json_(Json::objectValue)
{
    if (!exception)
        return;
    const Json::Value chain = exception->toJson(true);
    if (!chain.isArray())
        return;
    // Marks the slot to fill. For [A, B], the first round stores A and opens a cause object inside
    // it; the second overwrites that object with B and stops, giving A with cause B. An empty
    // array leaves an empty object.
    Json::Value* current = &json_;
    for (Json::ArrayIndex i = 0; i < chain.size(); ++i) {
        *current = chain[i];
        if (i + 1 == chain.size())
            break;
        // Only an object can hold a cause member; an element of another kind
        // ends the nesting rather than fail the conversion.
        if (!current->isObject())
            break;
        Json::Value& next = (*current)[ATTR_CAUSE];
        // Discards any cause the element brought along, since the next element takes its place.
        next = Json::Value(Json::objectValue);
        current = &next;
    }
}

FallbackError::~FallbackError() = default;

// The cause given to the base class is not rendered here, as json_ already holds the whole chain.
Json::Value FallbackError::toJson() const
{
    return json_;
}

namespace {

using Converter = std::function<std::unique_ptr<IError>(const RV_1_1::SmartPtr<JSONException>&, CausePtr)>;

struct ConversionRow {
    const RV_1_1::YxClass& (*kind)();
    Converter convert;
};

// Err must be constructible from a smart pointer to Exc and the cause, and Exc must derive from
// JSONException.
template <class Exc, class Err>
ConversionRow row()
{
    return {&Exc::Class, [](const RV_1_1::SmartPtr<JSONException>& exception, CausePtr cause) {
                // The kind was tested on the class descriptor, so the cast is exact.
                RV_1_1::SmartPtr<Exc> typed(static_cast<Exc*>(exception.get()));
                return std::unique_ptr<IError>(std::make_unique<Err>(typed, std::move(cause)));
            }};
}

// Tested in this order; the first kind the exception derives from decides.
const std::vector<ConversionRow>& conversionTable()
{
    static const std::vector<ConversionRow> table = [] {
        std::vector<ConversionRow> rows;
        // Written out because LegacyError takes a result code and two texts, not the exception.
        rows.push_back({&LegacyException::Class,
                        [](const RV_1_1::SmartPtr<JSONException>& exception, CausePtr cause) {
                            const auto* legacy = static_cast<const LegacyException*>(exception.get());
                            return std::unique_ptr<IError>(std::make_unique<LegacyError>(
                                legacy->getResultCode(), legacy->getInfo().stringUTF8(),
                                legacy->getInfo2().stringUTF8(), std::move(cause)));
                        }});
        // A new row for a derived class belongs above the row of its base, which would otherwise
        // claim its exceptions first.
        rows.push_back(row<UnknownObjectException, UnknownObjectError>());
        rows.push_back(row<FindParentException, FindParentError>());
        rows.push_back(row<AddChildException, AddChildError>());
        rows.push_back(row<MethodNotAllowedException, InvalidMethodError>());
        rows.push_back(row<StateChangeException, StateChangeError>());
        rows.push_back(row<ConnectionException, WebConnectionError>());
        rows.push_back(row<AuthenticationException, WebAuthenticationError>());
        rows.push_back(row<AuthorizationException, WebAuthorizationError>());
        rows.push_back(row<ServerResponseException, WebResponseError>());
        rows.push_back(row<BadRequestException, BadWebRequestError>());
        rows.push_back(row<ReadAttributeException, ReadAttributeError>());
        rows.push_back(row<WriteObjectException, WriteObjectError>());
        rows.push_back(row<RenameException, RenameObjectError>());
        return rows;
    }();
    return table;
}

} // namespace

std::unique_ptr<IError> convertToError(const RV_1_1::SmartPtr<JSONException>& exception)
{
    if (!exception)
        return nullptr;

    std::unique_ptr<IError> cause;
    const RV_1_1::SmartPtr<Exception>& rawCause = exception->getCause();
    // The class test must precede the cast. A cause of another kind ends the chain, so anything
    // beneath it is lost too.
    if (rawCause && rawCause->getClass().isDerivedFrom(JSONException::Class()))
        cause = convertToError(RV_1_1::SmartPtr<JSONException>(static_cast<JSONException*>(rawCause.get())));

    const RV_1_1::YxClass& kind = exception->getClass();
    for (const ConversionRow& r : conversionTable()) {
        if (kind.isDerivedFrom(r.kind()))
            return r.convert(exception, std::move(cause));
    }
    return std::make_unique<FallbackError>(exception, std::move(cause));
}

} // namespace Yx
