// The writer's own pieces, shared by the files of the table engine (edits, flush, full
// rewrite) and by no other module.
#pragma once

#include <string>

#include "result.hpp"
#include "values/pending.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::table {

using tabledesc::ColumnDesc;
using tabledesc::TableDesc;

// Whether two descriptions are equal as table.dat stores them: everything but the tile
// shapes, floating-point defaults compared numerically (a NaN default never equal).
bool desc_equal_on_disk(const TableDesc& stored, const TableDesc& edited);

// Whether every cell of a pending block can be stored in the column as it is: the
// column's own element type (no conversion) and a cell shape conform_cell accepts.
Status<CellError> conform_block(const ColumnDesc& column, const pending::CellBlock& block);

}  // namespace tavorine::table
