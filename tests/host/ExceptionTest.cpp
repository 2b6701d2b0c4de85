/*
 * Checks two ways of reporting failures as JSON. Exceptions are reference-counted, carry a class
 * descriptor and link to a cause; a chain of them is rendered as a flat array, outermost first.
 * Error objects own their cause through a unique pointer and render it nested under "Cause". An
 * integer result code can also be converted to such an error, with 0 meaning none.
 */
#include <gtest/gtest.h>

#include "Host/base/ExceptionErrors.h"
#include "Host/base/Exceptions.h"

using RV_1_1::SmartPtr;

TEST(ExceptionTest, ClassDescriptorsFollowTheHierarchy)
{
    const auto& cls = Yx::UnknownObjectException::Class();
    EXPECT_STREQ(cls.getName(), "Yx::UnknownObjectException");
    EXPECT_TRUE(cls.isDerivedFrom(Yx::JSONException::Class()));
    EXPECT_TRUE(cls.isDerivedFrom(Yx::ExceptionBase::Class()));
    EXPECT_FALSE(cls.isDerivedFrom(Yx::LegacyException::Class()));
    EXPECT_FALSE(Yx::Exception::Class().isDerivedFrom(Yx::JSONException::Class()));

    SmartPtr<Yx::Exception> e(new Yx::RenameException(L"x"));
    // Compares addresses: a class has a single descriptor, and the call through the base pointer
    // must reach the one of the actual class.
    EXPECT_EQ(&e->getClass(), &Yx::RenameException::Class());
}

TEST(ExceptionTest, ChainRendersJsonCausesAndStopsAtAPlainException)
{
    SmartPtr<Yx::Exception> plain(new Yx::Exception(L"plain"));
    SmartPtr<Yx::Exception> legacy(new Yx::LegacyException(42, L"disk \u00E4", L"full", plain));
    SmartPtr<Yx::Exception> below(new Yx::ReadAttributeException(L"never shown"));
    SmartPtr<Yx::Exception> middle(new Yx::ConnectionException(L"no link", L"", legacy));
    // Hide `below` behind the plain exception: it must not be reached.
    SmartPtr<Yx::Exception> plainWithCause(new Yx::Exception(L"p", L"", below));
    // The chain runs top, middle, legacy, plain. The plain exception is no JSONException, so the
    // array ends after three entries.
    SmartPtr<Yx::JSONException> top(new Yx::UnknownObjectException(L"missing", L"id", middle));

    const Json::Value all = top->toJson(true);
    ASSERT_TRUE(all.isArray());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["Type"], "UnknownObjectException");
    EXPECT_EQ(all[0]["Info"], "missing");
    EXPECT_EQ(all[0]["Info2"], "id");
    EXPECT_EQ(all[1]["Type"], "ConnectionException");
    EXPECT_EQ(all[2]["Type"], "LegacyException");
    EXPECT_EQ(all[2]["Code"], 42);
    // The wide character U+00E4 becomes the two UTF-8 bytes C3 A4.
    EXPECT_EQ(all[2]["Info"], "disk \xC3\xA4");
    EXPECT_FALSE(all[0].isMember("Code"));

    const Json::Value one = top->toJson(false);
    // Without causes the result is still an array, just with one entry.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], all[0]);

    SmartPtr<Yx::JSONException> stopped(new Yx::RenameException(L"r", L"", plainWithCause));
    // The hidden cause could be rendered itself, but the walk ends at the plain exception and does
    // not look behind it.
    EXPECT_EQ(stopped->toJson(true).size(), 1u);
}

TEST(ExceptionTest, ErrorsRenderCodeExceptionAndCause)
{
    Yx::CausePtr cause = std::make_unique<Yx::LegacyError>(7, "inner", "");
    // The outer error takes over ownership, so the local pointer is empty from here on.
    Yx::LegacyError outer(3, "info", "info2", std::move(cause));
    const Json::Value json = outer.toJson();
    EXPECT_EQ(json["Type"], "LegacyError");
    EXPECT_EQ(json["Code"], 3);
    EXPECT_EQ(json["Info"], "info");
    EXPECT_EQ(json["Info2"], "info2");
    EXPECT_EQ(json["Cause"]["Code"], 7);
    EXPECT_EQ(json["Cause"]["Info"], "inner");

    SmartPtr<Yx::ConnectionException> exception(new Yx::ConnectionException(L"down", L"host"));
    Yx::WebConnectionError error(exception, std::make_unique<Yx::LegacyError>(1, "", ""));
    const Json::Value e = error.toJson();
    EXPECT_EQ(e["Type"], "WebConnectionError");
    // The exception is embedded as a single object, not as the array that toJson gives.
    EXPECT_EQ(e["Exception"], exception->toJsonObject());
    EXPECT_EQ(e["Cause"]["Type"], "LegacyError");
}

TEST(ExceptionTest, ConvertToIError)
{
    EXPECT_EQ(Yx::IOMessages::convertToIError(0), nullptr);
    const Yx::ErrorPtr error = Yx::IOMessages::convertToIError(-5);
    ASSERT_NE(error, nullptr);
    // The error pointer is of a general type, so the code can only be read after a cast to the
    // concrete class.
    const auto* legacy = dynamic_cast<const Yx::LegacyError*>(error.get());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->getCode(), -5);
    EXPECT_EQ(error->toJson()["Info"], "");
}
