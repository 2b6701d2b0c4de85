/*
 * Generates a throwaway directory tree with projects scattered through it, and has a running host
 * open one project over HTTP. The constructor does all the building under a unique temporary
 * directory and remembers the first project it creates. openSample depends on that: it writes a
 * sample project next to the tree and falls back to the remembered one. The destructor deletes
 * everything.
 */
#include "ProjectTree.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "../LoadGenerator.h"
#include "Host/base/FileSystem.h"
#include "Host/base/Uuid.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/SampleProject.h"

namespace fs = std::filesystem;

namespace benchtree {

ProjectTree::ProjectTree(unsigned directories, unsigned projects)
{
    std::string pattern = (fs::temp_directory_path() / "projects_bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    base_ = pattern;
    root_ = base_ / "tree";
    // Three levels: 20 groups, each of sites, each of leaf folders.
    const unsigned groups = 20;
    // Rounded up so that 20 groups always suffice: 2010 directories give 101 per group, and the
    // check on made stops the loops at 2010.
    const unsigned perGroup = (directories + groups - 1) / groups;
    const unsigned sites = 10;
    // Needs 0 < projects <= directories, or this division or the modulo below would be by zero.
    // For 25 directories and 10 projects the step is 2, and madeProjects stops it at 10.
    const unsigned every = directories / projects;
    unsigned made = 0, madeProjects = 0;
    for (unsigned g = 0; g < groups && made < directories; ++g) {
        for (unsigned i = 0; i < perGroup && made < directories; ++i, ++made) {
            const fs::path leaf = root_ / ("group" + std::to_string(g)) / ("site" + std::to_string(i % sites)) /
                                  ("folder" + std::to_string(i));
            fs::create_directories(leaf);
            if (made % every == 0 && madeProjects < projects) {
                auto directory = RV_1_1::Directory::fromUTF8(leaf.string());
                if (Yx::ProjectFormat_Rvproj::createProject(*directory, "P" + std::to_string(made),
                                                            Yx::Uuid::generate()))
                    throw std::runtime_error("cannot create a project in " + leaf.string());
                if (firstProject_.empty())
                    firstProject_ = leaf;
                ++madeProjects;
            }
        }
    }
}

ProjectTree::~ProjectTree()
{
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    fs::remove_all(base_, ignored);
}

std::string ProjectTree::openSample(uint16_t port) const
{
    fs::path project = base_ / "sample";
    std::string opened = "the sample project";
    if (Yx::SampleProject::write(project)) {
        // Without the sample (not built in this host), a project of the tree.
        project = firstProject_;
        opened = "an empty project of the tree (no sample project available)";
    }
    std::string reply, what;
    const std::string body = "{\"FilePath\": \"" + project.string() + "\"}";
    if (!bench::probe(port, "/kv/v1/project/open", "application/json", body, reply, what))
        throw std::runtime_error("cannot open " + project.string() + ": " + what);
    return opened;
}

} // namespace benchtree
