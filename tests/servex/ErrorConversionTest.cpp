/*
 * Builds host exceptions, passes them to Yx::convertToError and checks the class, the JSON and the
 * causes of the error that comes back. A table of cases pairs exceptions with the error class
 * expected for them, and one loop runs them all. Further tests follow chains of causes, including
 * those that end in the fallback error, which renders the exception's own JSON. The last test
 * calls the error factories directly, without a conversion.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/base/ExceptionErrors.h"
#include "Host/base/Exceptions.h"
#include "Servex/frame/ErrorConversion.h"
#include "Servex/frame/ErrorFactories.h"

namespace {

using Yx::JSONException;
using ExceptionPtr = RV_1_1::SmartPtr<JSONException>;

// A host exception derived from one of the converted kinds.
class DerivedConnectionException : public Yx::ConnectionException {
    RV_DECLARE_CLASS(DerivedConnectionException)
public:
    using Yx::ConnectionException::ConnectionException;
};

// A JSON exception of a kind the conversion does not know.
class CustomJsonException : public JSONException {
    RV_DECLARE_CLASS(CustomJsonException)
public:
    using JSONException::JSONException;
};

// Each definition belongs to an RV_DECLARE_CLASS above and names the same base as the C++ class
// does.
RV_DEFINE_CLASS(DerivedConnectionException, Yx::ConnectionException)
RV_DEFINE_CLASS(CustomJsonException, Yx::JSONException)

const Yx::BaseError* asBase(const Yx::IError* error)
{
    // Needed because the causes are read through BaseError. The result is null for any other
    // error, and callers use it at once, so they must pass an error derived from BaseError.
    return dynamic_cast<const Yx::BaseError*>(error);
}

// One row of the table. An empty errorType marks a case that ends in the fallback, which is
// checked against the exception's JSON instead of a type name.
struct ConversionCase {
    std::string exceptionName;
    // A function rather than a finished object, so the exception is created only when the loop
    // reaches its case.
    std::function<ExceptionPtr()> make;
    std::string errorType;
    std::function<bool(const Yx::IError*)> isExpectedClass;
};

// Covers the exceptions that can be built from two wide strings alone. LegacyException also takes
// a code, so its row is written out by hand in the table.
template <class Exc, class Err>
ConversionCase caseOf(const std::string& exceptionName, const std::string& errorType)
{
    return {exceptionName, [] { return ExceptionPtr(new Exc(L"info", L"info2")); }, errorType,
            [](const Yx::IError* e) { return dynamic_cast<const Err*>(e) != nullptr; }};
}

// Most rows map a kind to an error of its own. DerivedConnectionException expects its base's
// error, which shows that a subclass is matched through its base, while CustomJsonException
// derives only from JSONException and so falls through to the fallback.
std::vector<ConversionCase> conversionCases()
{
    return {
        {"LegacyException", [] { return ExceptionPtr(new Yx::LegacyException(42, L"info", L"info2")); },
         "LegacyError", [](const Yx::IError* e) { return dynamic_cast<const Yx::LegacyError*>(e) != nullptr; }},
        caseOf<Yx::UnknownObjectException, Yx::UnknownObjectError>("UnknownObjectException", "UnknownObjectError"),
        caseOf<Yx::FindParentException, Yx::FindParentError>("FindParentException", "FindParentError"),
        caseOf<Yx::AddChildException, Yx::AddChildError>("AddChildException", "AddChildError"),
        caseOf<Yx::MethodNotAllowedException, Yx::InvalidMethodError>("MethodNotAllowedException",
                                                                      "InvalidMethodError"),
        caseOf<Yx::StateChangeException, Yx::StateChangeError>("StateChangeException", "StateChangeError"),
        caseOf<Yx::ConnectionException, Yx::WebConnectionError>("ConnectionException", "WebConnectionError"),
        caseOf<Yx::AuthenticationException, Yx::WebAuthenticationError>("AuthenticationException",
                                                                         "WebAuthenticationError"),
        caseOf<Yx::AuthorizationException, Yx::WebAuthorizationError>("AuthorizationException",
                                                                       "WebAuthorizationError"),
        caseOf<Yx::ServerResponseException, Yx::WebResponseError>("ServerResponseException", "WebResponseError"),
        caseOf<Yx::BadRequestException, Yx::BadWebRequestError>("BadRequestException", "BadWebRequestError"),
        caseOf<Yx::ReadAttributeException, Yx::ReadAttributeError>("ReadAttributeException", "ReadAttributeError"),
        caseOf<Yx::WriteObjectException, Yx::WriteObjectError>("WriteObjectException", "WriteObjectError"),
        caseOf<Yx::RenameException, Yx::RenameObjectError>("RenameException", "RenameObjectError"),
        caseOf<DerivedConnectionException, Yx::WebConnectionError>("DerivedConnectionException",
                                                                    "WebConnectionError"),
        {"JSONException", [] { return ExceptionPtr(new JSONException(L"info", L"info2")); }, "",
         [](const Yx::IError* e) { return dynamic_cast<const Yx::FallbackError*>(e) != nullptr; }},
        {"CustomJsonException", [] { return ExceptionPtr(new CustomJsonException(L"info", L"info2")); }, "",
         [](const Yx::IError* e) { return dynamic_cast<const Yx::FallbackError*>(e) != nullptr; }},
    };
}

TEST(ErrorConversionTest, EachExceptionKindBecomesItsErrorClass)
{
    for (const ConversionCase& c : conversionCases()) {
        SCOPED_TRACE(c.exceptionName);
        const ExceptionPtr exception = c.make();
        const auto error = Yx::convertToError(exception);
        ASSERT_NE(error, nullptr);
        // The cast would also accept a subclass of the expected error, which is why the type name
        // in the JSON is compared as well.
        EXPECT_TRUE(c.isExpectedClass(error.get()));
        const Json::Value json = error->toJson();
        if (!c.errorType.empty()) {
            EXPECT_EQ(json["Type"].asString(), c.errorType);
        } else {
            // The fallback renders the exception itself, not an error type of its own.
            EXPECT_EQ(json, exception->toJson(true)[0]);
        }
        // None of the exceptions in the table was given a cause, so the conversion must not invent
        // one.
        EXPECT_EQ(asBase(error.get())->getCause(), nullptr);
    }
}

TEST(ErrorConversionTest, NullExceptionGivesNoError)
{
    // A null pointer is valid input and gives null back, not a fallback error.
    EXPECT_EQ(Yx::convertToError(ExceptionPtr()), nullptr);
}

TEST(ErrorConversionTest, LegacyErrorCarriesCodeAndTextsAsUtf8)
{
    // The negative code checks that the sign survives. The é is one wide character, U+00E9, and
    // must come out as the two bytes c3 a9.
    const auto error = Yx::convertToError(ExceptionPtr(new Yx::LegacyException(-7, L"caf\u00e9", L"second")));
    const auto* legacy = dynamic_cast<const Yx::LegacyError*>(error.get());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->getCode(), -7);
    EXPECT_EQ(legacy->getInfo(), "caf\xc3\xa9");
    EXPECT_EQ(legacy->getInfo2(), "second");
}

TEST(ErrorConversionTest, JsonCauseChainIsConvertedInOrder)
{
    // The chain is built from the inside out, since an exception takes its cause as the last
    // constructor argument. Seen from the top it reads connection, authentication, legacy.
    RV_1_1::SmartPtr<Yx::Exception> legacy(new Yx::LegacyException(5, L"disk", L"full"));
    RV_1_1::SmartPtr<Yx::Exception> auth(new Yx::AuthenticationException(L"auth", L"", legacy));
    const ExceptionPtr top(new Yx::ConnectionException(L"conn", L"", auth));

    const auto error = Yx::convertToError(top);
    ASSERT_NE(dynamic_cast<const Yx::WebConnectionError*>(error.get()), nullptr);
    // Each step down the error chain must match the same step of the exception chain, and each
    // cause must have its own converted class, not the fallback.
    const Yx::IError* cause = asBase(error.get())->getCause();
    ASSERT_NE(dynamic_cast<const Yx::WebAuthenticationError*>(cause), nullptr);
    const auto* legacyError = dynamic_cast<const Yx::LegacyError*>(asBase(cause)->getCause());
    ASSERT_NE(legacyError, nullptr);
    EXPECT_EQ(legacyError->getCode(), 5);
    EXPECT_EQ(legacyError->getInfo(), "disk");
    EXPECT_EQ(legacyError->getInfo2(), "full");
    // The innermost exception has no cause, so the error chain ends here after three errors.
    EXPECT_EQ(legacyError->getCause(), nullptr);

    const Json::Value json = error->toJson();
    // The JSON nests the causes in the same order, one "Cause" inside the other.
    EXPECT_EQ(json["Cause"]["Type"].asString(), "WebAuthenticationError");
    EXPECT_EQ(json["Cause"]["Cause"]["Type"].asString(), "LegacyError");
}

TEST(ErrorConversionTest, CauseThatIsNotAJsonExceptionIsDropped)
{
    // A plain Yx::Exception is not a JSONException, so it has no converted form. The outer error
    // is still made, only without a cause.
    RV_1_1::SmartPtr<Yx::Exception> plain(new Yx::Exception(L"plain"));
    const auto error = Yx::convertToError(ExceptionPtr(new Yx::UnknownObjectException(L"x", L"", plain)));
    ASSERT_NE(dynamic_cast<const Yx::UnknownObjectError*>(error.get()), nullptr);
    EXPECT_EQ(asBase(error.get())->getCause(), nullptr);
    // The member is left out altogether, not written as null.
    EXPECT_FALSE(error->toJson().isMember("Cause"));
}

TEST(ErrorConversionTest, FallbackNestsAThreeElementChain)
{
    // Again built from the inside: first is caused by second, and second by third. toJson(true)
    // lists them outermost first in a flat array of three.
    RV_1_1::SmartPtr<Yx::Exception> third(new CustomJsonException(L"third"));
    RV_1_1::SmartPtr<Yx::Exception> second(new JSONException(L"second", L"", third));
    const ExceptionPtr first(new CustomJsonException(L"first", L"", second));
    const Json::Value chain = first->toJson(true);
    ASSERT_EQ(chain.size(), 3u);

    // The fallback gets no converted cause here, so the nested JSON can only come from the
    // exception's own chain.
    Yx::FallbackError fallback(first, nullptr);
    Json::Value expected = chain[0];
    // This assignment has to come before the next one, because it replaces the whole "Cause"
    // member and would drop a deeper one set earlier.
    expected["Cause"] = chain[1];
    expected["Cause"]["Cause"] = chain[2];
    EXPECT_EQ(fallback.toJson(), expected);
    // The type can be read from the object, yet it must not appear anywhere in the JSON, as the
    // following search confirms.
    EXPECT_EQ(fallback.getType(), "UnexpectedError");
    EXPECT_EQ(fallback.toJson().toStyledString().find("UnexpectedError"), std::string::npos);

    // The conversion makes the same rendering, with the converted causes kept as causes.
    const auto converted = Yx::convertToError(first);
    ASSERT_NE(dynamic_cast<const Yx::FallbackError*>(converted.get()), nullptr);
    // Here the error also has a converted cause object, unlike the one built by hand. The JSON is
    // still the same, so the causes appear once and not twice.
    EXPECT_EQ(converted->toJson(), expected);
    EXPECT_NE(dynamic_cast<const Yx::FallbackError*>(asBase(converted.get())->getCause()), nullptr);
}

TEST(ErrorConversionTest, FallbackOfASingleExceptionHasNoCauseMember)
{
    const ExceptionPtr only(new CustomJsonException(L"only"));
    Yx::FallbackError fallback(only, nullptr);
    // With one exception, the array has one element, and the fallback's JSON is that element
    // without anything added.
    EXPECT_EQ(fallback.toJson(), only->toJson(true)[0]);
    EXPECT_FALSE(fallback.toJson().isMember("Cause"));
}

TEST(ErrorFactoriesTest, FactoriesMakeTheirClassesWithoutCause)
{
    // The factories are called unqualified, as they do not belong to the Yx namespace of the error
    // classes. What they return owns the error, so `u` is usable only while `unexpected` exists.
    const auto unexpected = makeUnexpectedError("0a1b2c3d-0000-4000-8000-000000000001");
    const auto* u = dynamic_cast<const Yx::UnexpectedError*>(unexpected.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->getId(), "0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(u->getCause(), nullptr);

    // The name can be given as a std::string or, as in the later call, as a literal.
    const auto invalid = makeInvalidValueError(std::string("Uuid"));
    ASSERT_NE(dynamic_cast<const Yx::InvalidValueError*>(invalid.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const Yx::InvalidValueError*>(invalid.get())->getName(), "Uuid");
    EXPECT_EQ(dynamic_cast<const Yx::InvalidValueError*>(makeInvalidValueError("Path").get())->getName(), "Path");

    const auto missing = makeMissingElementError("FilePath");
    ASSERT_NE(dynamic_cast<const Yx::MissingElementError*>(missing.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const Yx::MissingElementError*>(missing.get())->getName(), "FilePath");

    EXPECT_NE(dynamic_cast<const Yx::NotAllowedError*>(makeNotAllowedError().get()), nullptr);
}

} // namespace
