#pragma once

// File helpers shared by the octree builder and reader: an owned POSIX file
// descriptor with whole-buffer reads and writes at offsets, and the byte
// layout of the records (the host is little-endian; see Octree.h).

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "Geometry/octree/Octree.h"

namespace Geo::Octree::detail {

static_assert(std::endian::native == std::endian::little, "octree files are written little-endian");

struct PointRecord {
    float x, y, z, intensity;
};
static_assert(sizeof(PointRecord) == POINT_RECORD_SIZE);

class Fd {
public:
    Fd() = default;
    // Opens for reading, or creates/truncates for writing.
    static Fd openRead(const std::filesystem::path& path);
    static Fd create(const std::filesystem::path& path);
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    bool valid() const { return fd_ >= 0; }
    std::uint64_t size() const;
    // Whole-buffer transfers; FileError on failure or a short read.
    void readAt(void* data, std::size_t size, std::uint64_t offset) const;
    void writeAt(const void* data, std::size_t size, std::uint64_t offset) const;
    void close();

private:
    explicit Fd(int fd) : fd_(fd) {}
    int fd_ = -1;
};

template <class T> void put(unsigned char* p, T v) { std::memcpy(p, &v, sizeof v); }
template <class T> T get(const unsigned char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace Geo::Octree::detail
