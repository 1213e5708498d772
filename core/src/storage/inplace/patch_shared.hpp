// What the patching of StandardStMan files (patch_plan.cpp, patch.cpp) and of tiled
// files (patch_tiled.cpp) shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/inplace.hpp"

namespace tavorine::inplace {

inline std::uint64_t element_count(const record::ArrayValue& a) { return a.data.size(); }

// The size of the open file `fd` at `path`.
Result<std::uint64_t, InplaceError> file_size(int fd, const std::string& path);

// Writes a new file of `size` bytes through `fill` and renames it over `path`: a reader,
// or a writer killed halfway, has the whole old file or the whole new one, and the
// flush's journal keeps the old file by a link instead of a copy of its bytes.
Status<InplaceError> replace_whole(const std::string& path, std::uint64_t size,
                                   const std::function<Status<InplaceError>(int)>& fill);

}  // namespace tavorine::inplace
