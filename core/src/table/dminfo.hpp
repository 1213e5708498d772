// Data-manager info of a table on disk: which storage manager holds which columns and
// with which parameters, read from table.dat and the managers' own headers; and the
// rebinding of a table's columns to other managers by rewriting the table.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "values/tabledat.hpp"
#include "values/record.hpp"
#include "result.hpp"

namespace tavorine::table {

using tabledat::TableDat;
using tabledat::TableDatError;

using DmShape = std::vector<std::int64_t>;  // first axis first, as stored

struct DmSpecStandard {
  std::uint32_t max_cache_size = 0;  // the persistent cache size: nothing else is stored
  std::uint32_t bucket_size = 0;
  std::uint32_t pers_cache_size = 0;
  std::uint32_t index_length = 0;
  bool operator==(const DmSpecStandard&) const = default;
};

struct DmSpecIncremental {
  std::uint32_t max_cache_size = 0;  // the persistent cache size, as above
  std::uint32_t bucket_size = 0;
  std::uint32_t pers_cache_size = 0;
  bool operator==(const DmSpecIncremental&) const = default;
};

// One per cube, in stored order.
struct DmSpecTiledColumn {
  std::vector<DmShape> cube_shapes;
  std::vector<DmShape> tile_shapes;
  bool operator==(const DmSpecTiledColumn&) const = default;
};

struct TsmHypercube {
  DmShape cube_shape;
  DmShape tile_shape;
  DmShape cell_shape;        // the cube shape without its row axis
  std::uint64_t bucket_size = 0;  // bytes of one tile
  bool operator==(const TsmHypercube&) const = default;
};

struct DmSpecTiledShape {
  DmShape default_tile_shape;
  std::vector<TsmHypercube> hypercubes;
  std::uint32_t sequence_number = 0;  // as stored in the tiled header
  bool operator==(const DmSpecTiledShape&) const = default;
};

// Any other manager type: just its name.
struct DmSpecOther {
  std::string type;
  bool operator==(const DmSpecOther&) const = default;
};

using DmSpec = std::variant<DmSpecStandard, DmSpecIncremental, DmSpecTiledColumn, DmSpecTiledShape, DmSpecOther>;

struct DmInfo {
  std::string type;
  std::string name;
  DmSpec spec;
  std::vector<std::string> columns;  // ascending by bytes
  std::uint32_t sequence_number = 0;
  bool operator==(const DmInfo&) const = default;
};

// Keyed "*1", "*2", ... in the order of table.dat (managers without columns get no key),
// held in that order: "*10" comes after "*9".
struct DmInfoMap : std::vector<std::pair<std::string, DmInfo>> {
  using std::vector<std::pair<std::string, DmInfo>>::at;
  // The entry of a key. REQUIRES: the key is present.
  const DmInfo& at(std::string_view key) const;
};

// The data-manager info of the table in `dir` whose table.dat is `dat`. Any manager file
// that cannot be opened fails the whole call with a Storage error carrying its text.
Result<DmInfoMap, TableDatError> get_dminfo(const std::string& dir, const TableDat& dat);

// Rewrites the table in `dir` with the dminfo record applied to its description (the
// rules of tabledesc::apply_dminfo); row count and cells stay as they were. Managers
// whose columns keep their binding keep their files; the others are rebuilt one at a
// time, so memory stays near one manager's worth. Takes no table lock: the caller owns
// the directory. A refused dminfo or an unreadable cell leaves the table untouched.
Status<TableDatError> apply_dminfo_in_place(std::string_view dir, const record::TableRecord& dminfo);

}  // namespace tavorine::table
