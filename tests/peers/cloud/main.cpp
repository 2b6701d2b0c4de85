// cloud_peer: the stand-in of the Tessel cloud service, for trying the host
// program by hand (README, "Cloud service").
//
//   cloud_peer [--port N] [--tls] [--data content.json] [--verbose]
//
// Without --data it holds one user "demo" (password "demo") and one project.
// It prints the address to set as KAVEN_CLOUD_ROOT (and with --tls the CA
// file to set as KAVEN_CLOUD_CA) and serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <json/reader.h>

#include "peers/cloud/CloudPeer.h"

namespace {

Json::Value defaultContent()
{
    Json::Value content;
    Json::Value user;
    user["username"] = "demo";
    user["password"] = "demo";
    user["roleIds"].append(1);
    user["roleIds"].append(7);
    user["isProjectManager"] = true;
    content["users"].append(user);
    Json::Value project;
    project["ProjectUuid"] = "7d5f3c2a-0b1e-4c3d-9a8b-112233445566";
    project["DisplayName"] = "Demo project";
    project["ExportUuid"] = "00000000-0000-0000-0000-000000000000";
    project["UploadState"] = "Completed";
    project["State"] = "Published";
    Json::Value cls;
    cls["ClassName"] = "Pole";
    cls["Route"] = "poles";
    cls["Scope"] = "own";
    project["classes"].append(cls);
    content["projects"].append(project);
    return content;
}

} // namespace

int main(int argc, char** argv)
{
    cloudpeer::CloudPeer::Options options;
    std::string dataFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc)
            options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
        else if (arg == "--tls")
            options.tls = true;
        else if (arg == "--data" && i + 1 < argc)
            dataFile = argv[++i];
        else if (arg == "--verbose")
            options.verbose = true;
        else {
            std::fprintf(stderr, "usage: cloud_peer [--port N] [--tls] [--data content.json] [--verbose]\n");
            return 2;
        }
    }
    Json::Value content = defaultContent();
    if (!dataFile.empty()) {
        std::ifstream in(dataFile);
        std::stringstream text;
        text << in.rdbuf();
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream stream(text.str());
        if (!in || !Json::parseFromStream(builder, stream, &content, &errors)) {
            std::fprintf(stderr, "cloud_peer: cannot read %s\n", dataFile.c_str());
            return 1;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    cloudpeer::CloudPeer peer(options);
    std::string error;
    if (!peer.load(content, error)) {
        std::fprintf(stderr, "cloud_peer: %s\n", error.c_str());
        return 1;
    }
    std::printf("KAVEN_CLOUD_ROOT=%s\n", peer.root().c_str());
    if (options.tls)
        std::printf("KAVEN_CLOUD_CA=%s\n", peer.caFile().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    peer.stop();
    return 0;
}
