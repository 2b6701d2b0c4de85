/*
 * Pins down percent-encoding, its decoding and the text of the request methods. Encoding and
 * decoding must be inverse for every byte value, while malformed input passes through decoding
 * unchanged.
 */
#include <gtest/gtest.h>

#include "Reqhub/HttpHelper.h"

using Reqhub::HttpHelper;
using Reqhub::RequestMethod;

TEST(HttpHelper, UrlEncode)
{
    EXPECT_EQ(HttpHelper::urlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(HttpHelper::urlEncode("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd%3De%26f%2Bg");
    EXPECT_EQ(HttpHelper::urlEncode("J\xC3\xBCrgen"), "J%C3%BCrgen");
    // The length is needed: without it the string would end at the leading zero byte and be empty.
    EXPECT_EQ(HttpHelper::urlEncode(std::string("\0\xFF", 2)), "%00%FF");
    EXPECT_EQ(HttpHelper::urlEncode(""), "");
}

TEST(HttpHelper, UrlDecode)
{
    EXPECT_EQ(HttpHelper::urlDecode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(HttpHelper::urlDecode("J%c3%bcrgen"), "J\xC3\xBCrgen");
    EXPECT_EQ(HttpHelper::urlDecode("a+b"), "a+b"); // '+' stays
    // Malformed sequences are kept as they are.
    EXPECT_EQ(HttpHelper::urlDecode("100%"), "100%");
    EXPECT_EQ(HttpHelper::urlDecode("%2"), "%2");
    // "%zz" is not hexadecimal and stays, but decoding goes on behind it, so "%41" still becomes
    // "A".
    EXPECT_EQ(HttpHelper::urlDecode("%zz%41"), "%zzA");
    EXPECT_EQ(HttpHelper::urlDecode("%00"), std::string(1, '\0'));
}

TEST(HttpHelper, RoundTrip)
{
    std::string all;
    // An int counter, since an 8-bit one could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(HttpHelper::urlDecode(HttpHelper::urlEncode(all)), all);
}

TEST(HttpHelper, RequestMethodToString)
{
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::GET), "GET");
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::HEAD), "HEAD");
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::POST), "POST");
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::PUT), "PUT");
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::PATCH), "PATCH");
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::DELETE), "DELETE");
    EXPECT_EQ(HttpHelper::requestMethodToString(RequestMethod::OPTIONS), "OPTIONS");
    // A value that matches no listed method gives an empty string.
    EXPECT_EQ(HttpHelper::requestMethodToString(static_cast<RequestMethod>(42)), "");
}
