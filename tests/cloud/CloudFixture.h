/*
 * Gives each cloud test a peer of its own and leads the client to it through the environment.
 * SetUp fills the peer from content() before it publishes the peer's root, and TearDown undoes the
 * process-wide settings before it destroys the peer. Those settings, the variables and the
 * client's timeouts, are shared by the whole process, so two such tests cannot run at once in it.
 * Counts and names expected by the tests are read off content() and must change with it.
 */
#pragma once

// A cloud peer with a known content, started for each test on a loopback
// port, with KAVEN_CLOUD_ROOT pointing at it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <json/reader.h>

#include "Host/cloud/CloudClient.h"
#include "peers/cloud/CloudPeer.h"

namespace cloudtest {

// Must stay equal to the first ProjectUuid in content(), which spells the id out again.
inline constexpr const char* PROJECT_ID = "5b0c1f4e-3a2d-4e6f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* OTHER_PROJECT_ID = "9e8d7c6b-5a49-4382-b1a0-f0e1d2c3b4a5";

// Returns false for text that is not valid JSON; the parser's messages are dropped.
inline bool parse(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Each class has a different scope, and p-3 alone is shared, so every filter flag changes a count.
inline Json::Value content()
{
    const char* text = R"({
      "users": [{"username": "anna", "password": "s3cret", "roleIds": [3, 5], "isProjectManager": true},
                {"username": "tom", "password": "pw", "termsAccepted": false},
                {"username": "eve", "password": "pw", "forbidden": true}],
      "projects": [
        {"ProjectUuid": "5b0c1f4e-3a2d-4e6f-8a9b-0c1d2e3f4a5b", "DisplayName": "Sample",
         "ExportUuid": "11111111-2222-3333-4444-555555555555", "UploadState": "Completed", "State": "Published",
         "classes": [{"ClassName": "Pole", "Route": "poles", "Scope": "own"},
                     {"ClassName": "Sign", "Route": "signs", "Scope": "shared"},
                     {"ClassName": "Tree", "Route": "trees", "Scope": "other"}],
         "categories": [{"Name": "Street", "Scope": "own"}, {"Name": "Park", "Scope": "shared"}],
         "tags": [{"Name": "new", "Scope": "own"}, {"Name": "old", "Scope": "other"}],
         "objects": [
           {"Class": "Pole", "Uuid": "p-1", "Name": "P1", "ParentUuid": null, "DisplayName": "Pole 1",
            "Categories": ["Street"], "Tags": ["new"]},
           {"Class": "Pole", "Uuid": "p-2", "Name": "P2", "ParentUuid": "p-1", "DisplayName": "Pole 2",
            "Categories": ["Park"], "Tags": ["old"], "Height": 7.5},
           {"Class": "Pole", "Uuid": "p-3", "Name": "P3", "ParentUuid": null, "DisplayName": "Pole 3",
            "Shared": true, "Categories": ["Street"], "Tags": []}]},
        {"ProjectUuid": "9e8d7c6b-5a49-4382-b1a0-f0e1d2c3b4a5", "DisplayName": "Other",
         "ExportUuid": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "UploadState": "Processing", "State": "Draft"}]
    })";
    Json::Value value;
    parse(text, value);
    return value;
}

class CloudPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer_ = std::make_unique<cloudpeer::CloudPeer>(options());
        std::string error;
        // A fatal failure here skips the test's body, but TearDown still runs.
        ASSERT_TRUE(peer_->load(content(), error)) << error;
        setenv("KAVEN_CLOUD_ROOT", peer_->root().c_str(), 1);
        Yx::CloudClient::setTimeouts({5000, 10000, 10000});
    }
    void TearDown() override
    {
        unsetenv("KAVEN_CLOUD_ROOT");
        unsetenv("KAVEN_CLOUD_CA");
        Yx::CloudClient::setTimeouts({});
        peer_.reset();
    }
    // Called from SetUp, not from a constructor, so a derived fixture's override takes effect.
    virtual cloudpeer::CloudPeer::Options options() { return {}; }
    // Valid only between SetUp and TearDown.
    cloudpeer::CloudPeer& peer() { return *peer_; }

private:
    std::unique_ptr<cloudpeer::CloudPeer> peer_;
};

} // namespace cloudtest
