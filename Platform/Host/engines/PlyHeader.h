#pragma once

// A check of a PLY file's header before it goes to the PLY reader of the
// point and mesh library: that reader keeps header lines and words in fixed
// buffers and aborts the whole process on a line or a word longer than them,
// instead of failing the read.

#include <filesystem>
#include <string_view>

namespace Yx::PlyHeader {

// The longest header line the reader takes (bytes, without the line break).
constexpr size_t MAX_LINE = 1023;
// The longest word of a header statement it takes (comments excepted).
constexpr size_t MAX_WORD = 255;

// Whether the header in `bytes` (the start of a PLY file, at least up to its
// "end_header") stays within those limits. False too when it does not begin
// with "ply" or ends before "end_header": the reader refuses such a file.
bool fits(std::string_view bytes);
// The same for a file; false when it cannot be read.
bool fits(const std::filesystem::path& file);

} // namespace Yx::PlyHeader
