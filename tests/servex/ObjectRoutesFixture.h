#pragma once

// End-to-end fixture of the object, command, dialog, open, selection and
// unload routes: the real host on a copy of the generated sample project.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include "Host/base/Json.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Host/project/ScanDataRepository.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace objecttests {

namespace fs = std::filesystem;

// The sample project, written once per test program.
// (Removed again when the program ends; a folder of the same name left by an
// earlier program with the same process id is replaced.)
inline const fs::path& sampleProject()
{
    struct Written {
        fs::path dir;
        Written() : dir(fs::temp_directory_path() / ("servex-sample-" + std::to_string(::getpid())))
        {
            fs::remove_all(dir);
            if (Yx::SampleProject::write(dir))
                throw std::runtime_error("cannot write the sample project");
        }
        ~Written()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static const Written written;
    return written.dir;
}

// The names of listed objects.
inline std::set<std::string> names(const Json::Value& objects)
{
    std::set<std::string> out;
    for (const auto& o : objects)
        out.insert(o["Name"].asString());
    return out;
}

class ObjectRoutesTest : public ::testing::Test {
protected:
    void SetUp() override { startHost(true); }
    void TearDown() override
    {
        host_.reset();
        std::error_code ec;
        fs::remove_all(projectDir_, ec);
    }

    // Starts the host, with a fresh copy of the sample project open or with none.
    void startHost(bool withProject)
    {
        host_.reset();
        static int counter = 0;
        projectDir_ = fs::temp_directory_path()
            / ("servex-objects-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(projectDir_); // one left by an earlier program with the same process id
        testsupport::ServexHost::Options options;
        if (withProject) {
            fs::copy(sampleProject(), projectDir_, fs::copy_options::recursive);
            options.project = projectDir_;
        }
        host_ = std::make_unique<testsupport::ServexHost>(options);
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& path, const Json::Value& body,
                                   std::vector<std::string> headers = {})
    {
        headers.push_back("Content-Type: application/json");
        return testsupport::httpRequest(method, host_->url(path), body.toStyledString(), headers);
    }
    testsupport::HttpResponse call(const std::string& method, const std::string& path)
    {
        return testsupport::httpRequest(method, host_->url(path));
    }
    Json::Value list(const std::string& query = "") { return call("GET", "/kv/v1/objects" + query).json(); }

    Yx::ModelContext* context() { return host_->runtime().models().context(Yx::Models::CURRENT); }
    Yx::RootObject* root() { return dynamic_cast<Yx::RootObject*>(context()->root().get()); }
    // The first listed object of a class with that name (any name when empty).
    Json::Value find(const std::string& cls, const std::string& name = "")
    {
        for (const auto& o : list("?class=" + cls))
            if (name.empty() || o["Name"].asString() == name)
                return o;
        return {};
    }
    std::string uuidOf(const std::string& cls, const std::string& name = "") { return find(cls, name)["Uuid"].asString(); }
    // Creates an object; its JSON.
    Json::Value create(const std::string& cls, const std::string& name, const std::string& parent = "")
    {
        Json::Value body;
        body["Class"] = cls;
        body["Name"] = name;
        if (!parent.empty())
            body["ParentUuid"] = parent;
        auto r = call("POST", "/kv/v1/objects", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    Json::Value command(const std::string& name, const std::string& method, const Json::Value& payload = {})
    {
        Json::Value body;
        body["Command"] = name;
        body["Method"] = method;
        if (!payload.isNull())
            body["Payload"] = payload;
        return call("POST", "/kv/v1/command", body).json();
    }

    static Json::Value object() { return Json::Value(Json::objectValue); }

    fs::path projectDir_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

} // namespace objecttests
