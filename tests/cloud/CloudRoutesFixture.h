/*
 * Gives route tests a running host on a directory of their own, with helpers that send JSON
 * requests to it. SetUp runs the base class's setup, then writes the sample project if wanted,
 * then starts the host on both; TearDown undoes this in reverse, the directory last. Tests that
 * need a cloud session call login() first, which posts a body built by loginBody with the password
 * encrypted. Everything on disk lies under one root, so tests can look into the host's files
 * there.
 */
#pragma once

// The real host in-process with a small sample project open, its server on a
// loopback port, and a cloud peer the host's cloud client talks to.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include "Host/app/CryptoWrapper.h"
#include "Host/engines/SampleScene.h"
#include "Host/project/SampleProject.h"
#include "cloud/CloudFixture.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace cloudtest {

inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation gives one line without spaces, so tests can compare a reply with a
    // literal.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

inline Json::Value cipherOf(const std::string& text)
{
    std::vector<int> ints;
    // EXPECT, since gtest's ASSERT macros need a function returning void; on failure the array is
    // still returned.
    EXPECT_EQ(Yx::CryptoWrapper::encryptAESForUI(ints, RV_1_1::String::fromUTF8(text)), 0);
    Json::Value array(Json::arrayValue);
    for (int i : ints)
        array.append(i);
    return array;
}

inline Json::Value loginBody(const std::string& user = "anna", const std::string& password = "s3cret")
{
    Json::Value body(Json::objectValue);
    body["Tessel.Subdomain"] = "acme";
    body["Tessel.Domain"] = "example.com";
    body["Tessel.Username"] = user;
    body["Tessel.PasswordCipher"] = cipherOf(password);
    return body;
}

// The scene of the test project: a coarse grid keeps it small.
inline const Yx::SampleScene::Scene& testScene()
{
    // Generated once per process, so the written project and the points a test expects come from
    // the same scene.
    static const Yx::SampleScene::Scene scene = [] {
        Yx::SampleScene::Options options;
        options.gridWidth = 180;
        options.gridHeight = 90;
        return Yx::SampleScene::generate(options);
    }();
    return scene;
}

class CloudRoutesTest : public CloudPeerTest {
protected:
    void SetUp() override
    {
        CloudPeerTest::SetUp();
        // Process id and test name keep runs at the same time apart.
        root_ = std::filesystem::temp_directory_path() /
                ("cloud-routes-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "data" / "logs");
        testsupport::ServexHost::Options options;
        if (withProject()) {
            // A failure here leaves host_ null; gtest then skips the test body but still calls
            // TearDown, whose reset copes with null.
            ASSERT_EQ(Yx::SampleProject::write(root_ / "project", Yx::SampleProject::fromScene(testScene())),
                      nullptr);
            options.project = root_ / "project";
        }
        Yx::HostRuntime::Options hostOptions;
        hostOptions.dataDir = root_ / "data";
        hostOptions.logFile = (root_ / "data" / "logs" / "kaven.log").string();
        host_ = std::make_unique<testsupport::ServexHost>(options, hostOptions);
    }
    void TearDown() override
    {
        // The host goes before the peer it talks to and before the directory it writes in.
        host_.reset();
        CloudPeerTest::TearDown();
        std::filesystem::remove_all(root_);
    }
    virtual bool withProject() { return true; }

    testsupport::HttpResponse post(const std::string& path, const std::string& body)
    {
        return testsupport::httpRequest("POST", host_->url(path), body, {"Content-Type: application/json"}, 30000);
    }
    // Without this overload a literal would be ambiguous: both std::string and Json::Value convert
    // from const char*.
    testsupport::HttpResponse post(const std::string& path, const char* body) { return post(path, std::string(body)); }
    testsupport::HttpResponse post(const std::string& path, const Json::Value& body)
    {
        return post(path, compact(body));
    }
    testsupport::HttpResponse get(const std::string& path)
    {
        // The routes take a body, so their requests name a JSON content type.
        return testsupport::httpRequest("GET", host_->url(path), "", {"Content-Type: application/json"}, 30000);
    }
    void login()
    {
        // The ASSERT ends only this helper; the calling test goes on.
        auto reply = post("/kv/v1/tessel/login", loginBody());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Stops the host: its log file is complete afterwards.
    void stopHost() { host_.reset(); }
    const std::filesystem::path& root() const { return root_; }
    testsupport::ServexHost& host() { return *host_; }

private:
    std::filesystem::path root_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

} // namespace cloudtest
