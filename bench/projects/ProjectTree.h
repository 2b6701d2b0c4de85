#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace benchtree {

// A generated directory tree in a temporary folder (removed with the
// object): `directories` folders three levels deep, `projects` of them
// project-file projects written by the host's own format, spread evenly.
class ProjectTree {
public:
    ProjectTree(unsigned directories, unsigned projects);
    ~ProjectTree();
    ProjectTree(const ProjectTree&) = delete;
    ProjectTree& operator=(const ProjectTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Writes the generated sample project beside the tree and opens it
    // through the open route of the host on `port` (a project of the tree
    // when no sample can be written); says which was opened.
    std::string openSample(uint16_t port) const;

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path firstProject_;
};

} // namespace benchtree
