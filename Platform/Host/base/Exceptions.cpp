/*
 * Renders host exceptions, alone or with their chain of causes, as JSON and keeps the process-wide
 * count of live Exception::Block objects. toJson builds the array and calls the virtual
 * toJsonObject for each entry, so a derived class adds its own fields without touching the walk
 * along the chain.
 */
#include "Host/base/Exceptions.h"
#include <atomic>

#include <cstring>

RV_DEFINE_ROOT_CLASS(Yx::ExceptionBase)
RV_DEFINE_CLASS(Yx::Exception, Yx::ExceptionBase)
RV_DEFINE_CLASS(Yx::JSONException, Yx::Exception)
RV_DEFINE_CLASS(Yx::LegacyException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::UnknownObjectException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::FindParentException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::AddChildException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::MethodNotAllowedException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::StateChangeException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::ConnectionException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::AuthenticationException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::AuthorizationException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::ServerResponseException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::BadRequestException, Yx::JSONException)
const RV_1_1::String Yx::BadRequestException::ELEMENT_TOS = L"TermsOfService";
RV_DEFINE_CLASS(Yx::ReadAttributeException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::WriteObjectException, Yx::JSONException)
RV_DEFINE_CLASS(Yx::RenameException, Yx::JSONException)

namespace Yx {

namespace {

// The class name without its namespace: "Yx::LegacyException" -> "LegacyException".
std::string shortClassName(const RV_1_1::YxClass& cls)
{
    const char* name = cls.getName();
    const char* last = name;
    // Adding 2 steps past the "::" just found. For "A::B::C" last moves to "B::C" and then to "C";
    // a name without "::" is kept whole.
    for (const char* p = name; (p = std::strstr(p, "::")) != nullptr; p += 2)
        last = p + 2;
    return last;
}

} // namespace

ExceptionBase::ExceptionBase(RV_1_1::String info, RV_1_1::String info2)
    : info_(std::move(info)), info2_(std::move(info2))
{
}

Exception::Exception(RV_1_1::String info, RV_1_1::String info2, RV_1_1::SmartPtr<Exception> cause)
    : ExceptionBase(std::move(info), std::move(info2)), cause_(std::move(cause))
{
}

// "Aborted" is written only when set, so a reader must take a missing key as false.
Json::Value JSONException::toJsonObject() const
{
    Json::Value json(Json::objectValue);
    json["Type"] = shortClassName(getClass());
    json["Info"] = getInfo().stringUTF8();
    json["Info2"] = getInfo2().stringUTF8();
    if (abort_)
        json["Aborted"] = true;
    return json;
}

Json::Value JSONException::toJson(bool withCauses) const
{
    Json::Value array(Json::arrayValue);
    array.append(toJsonObject());
    if (!withCauses)
        return array;
    // The walk ends at the first cause that does not render as JSON, and whatever lies behind it
    // is left out: a JSON exception caused by a plain one gives an array of one. The raw pointers
    // stay valid because each exception holds a reference to its cause.
    for (const Exception* cause = getCause().get(); cause; cause = cause->getCause().get()) {
        if (!cause->getClass().isDerivedFrom(JSONException::Class()))
            break;
        const auto* json = dynamic_cast<const JSONException*>(cause);
        if (!json)
            break;
        array.append(json->toJsonObject());
    }
    return array;
}

LegacyException::LegacyException(IOMessages::IOResult code, RV_1_1::String info, RV_1_1::String info2,
                                 RV_1_1::SmartPtr<Exception> cause)
    : JSONException(std::move(info), std::move(info2), std::move(cause)), code_(code)
{
}

Json::Value LegacyException::toJsonObject() const
{
    // The base object comes first, so the info texts and the abort mark appear here as well.
    Json::Value json = JSONException::toJsonObject();
    json["Code"] = code_;
    return json;
}

namespace {
// A count rather than a flag lets blocks nest: when the inner of two ends, the count goes from 2
// to 1 and isActive still answers true. It is atomic because blocks may live on different threads.
std::atomic<int> exceptionBlocks{0};
}

Exception::Block::Block()
{
    exceptionBlocks.fetch_add(1);
}

Exception::Block::~Block()
{
    exceptionBlocks.fetch_sub(1);
}

bool Exception::Block::isActive()
{
    return exceptionBlocks.load() > 0;
}

} // namespace Yx
