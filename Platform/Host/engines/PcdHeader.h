#pragma once

// A check of a PCD file's header before it goes to the PCD reader of the
// point and mesh library: that reader trusts the header's field tables and
// reads past its buffers (crashing the process) when they disagree, instead
// of failing the read. Only headers that are well formed and consistent pass.

#include <filesystem>
#include <string_view>

namespace Yx::PcdHeader {

// The longest header the check reads (bytes).
constexpr size_t MAX_HEADER = 64 * 1024;
// The most fields a point may have.
constexpr size_t MAX_FIELDS = 256;
// The most elements one field may have.
constexpr long MAX_COUNT = 4096;

// Whether `bytes` (the start of a PCD file, at least up to its DATA line)
// hold a header of known statements, each at most once, whose FIELDS, SIZE,
// TYPE and COUNT tables agree, with a point count that WIDTH and HEIGHT
// agree with, a known DATA kind, and no more points than the data after the
// header can hold (the reader sizes its tables by that count first). For
// bytes, they are taken as the whole file.
bool fits(std::string_view bytes);
// The same for a file; false when it cannot be read.
bool fits(const std::filesystem::path& file);

} // namespace Yx::PcdHeader
