// `for row in t`: the iterator over a table's rows. Each row comes as indexing with its
// number gives it; a read-only object's rows are read a block at a time and handed out
// from the block for as long as nothing can have changed what the block holds.
#include <algorithm>
#include <memory>
#include <mutex>

#include "src/convert/convert.hpp"
#include "src/table/module.hpp"
#include "src/table/state.hpp"

namespace tavorine::py::table {

namespace {

using lockfile::Held;

// Rows read at once, and the array elements after which a block ends early, so that a
// table of large cells does not hold hundreds of them.
constexpr std::uint64_t kBlockRows = 512;
constexpr std::uint64_t kBlockElements = std::uint64_t{1} << 16;

// Rows first .. first + rows - 1 of one engine table, as it read them. The table is not
// kept alive by its block: an engine table the object let go of gives its lock back, and
// a writer of another process may be waiting for it.
struct Block {
  std::weak_ptr<const EngineTable> table;
  const EngineTable* table_address = nullptr;
  std::uint64_t gate_changes = 0;
  std::uint64_t first = 0;
  std::uint64_t rows = 0;
  std::size_t columns = 0;
  std::vector<types::RecordValue> cells;

  bool covers(std::uint64_t row) const { return row >= first && row - first < rows; }
};

struct IterState {
  // Guards the fields below. Taken alone (no other mutex is taken while it is held) and
  // never held while Python code runs.
  std::mutex mu;
  std::uint64_t index = 0;  // the row the next step gives
  std::shared_ptr<const Block> block;
  Ref names;  // the block's column names, a tuple of str
};

struct RowIterObject {
  PyObject_HEAD
  PyObject* table;  // the table object; null once the loop has ended
  IterState* state;
};

// Whether a block read from the reader's engine table may be handed out later: nothing
// but a flush of this process, which the directory's flush gate counts, can change what
// the table reads. So while the table holds the lock (its own or the user's), which
// keeps other processes' writers out; and in the mode nolock, where no step of this
// object looks at what other processes do (a reference table's source is read so too).
bool blocks_last(const Native& native, const ReadOnlyInner& ro) {
  if (!ro.table->gate()) return false;
  if (native.options.mode == LockMode::NoLock) return true;
  if (ro.user_hold.held() != Held::None) return true;
  return ro.table->held() != Held::None && !ro.table->lock_yielded();
}

// Whether `block` still holds the rows of the object's engine table `current`: read from
// that very table (one still alive at the block's table's address is it), and no flush
// of this process since.
bool block_holds(const Block& block, const EngineTable& current) {
  return block.table_address == &current && !block.table.expired() &&
         current.gate()->changes() == block.gate_changes;
}

PyObject* names_tuple(const tabledesc::TableDesc& desc) {
  Ref names(PyTuple_New(static_cast<Py_ssize_t>(desc.columns.size())));
  if (!names) return nullptr;
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    PyObject* name = str_lossy(desc.columns[c].name);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(c), name);
  }
  return names.release();
}

// Row `row` of the block as a dict, as indexing builds it from the same cells.
PyObject* block_row(const Block& block, PyObject* names, std::uint64_t row) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  const types::RecordValue* cells = block.cells.data() + (row - block.first) * block.columns;
  for (std::size_t c = 0; c < block.columns; ++c) {
    Ref value(convert::cell_to_py(cells[c]));
    if (!value || PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(c)), value.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

// Reads the block of rows from `row` on of `table` and keeps it as the iterator's; null
// when not even that row could be read (the row's read by indexing then says why).
std::shared_ptr<const Block> read_block(IterState& state, std::shared_ptr<const EngineTable> table,
                                        std::uint64_t row, Ref& names) {
  auto block = std::make_shared<Block>();
  {
    Detached detached;
    const std::uint64_t count = std::min(kBlockRows, table->nrow() - row);
    auto read = table->getrows(row, count, kBlockElements);
    block->gate_changes = read.gate_changes;
    block->rows = read.rows;
    block->cells = std::move(read.cells);
  }
  if (block->rows == 0) return nullptr;
  block->first = row;
  block->columns = table->desc().columns.size();
  names = Ref(names_tuple(table->desc()));
  if (!names) return nullptr;
  block->table = table;
  block->table_address = table.get();
  std::shared_ptr<const Block> old;  // the blocks replaced go once the mutex is let go
  Ref old_names;
  {
    auto guard = lock_detached(state.mu);
    old = std::exchange(state.block, block);
    old_names = std::exchange(state.names, Ref::borrowed(names.get()));
  }
  return block;
}

// The dict of row `row`: out of the iterator's block when it still holds, or a new block
// read, else indexing's own read of the row (which also raises its errors: the
// IndexError past the last row, a cell that cannot be read).
PyObject* next_row(Native& native, IterState& state, std::uint64_t row) {
  std::shared_ptr<const Block> block;
  Ref names;
  {
    auto guard = lock_detached(state.mu);
    block = state.block;
    names = Ref::borrowed(state.names.get());
  }
  std::shared_ptr<const EngineTable> table;
  bool held = false;
  {
    auto inner = lock_detached(native.inner_mu);
    const auto* ro = std::get_if<ReadOnlyInner>(&native.inner);
    if (ro != nullptr && blocks_last(native, *ro)) {
      held = block && block->covers(row) && block_holds(*block, *ro->table);
      if (!held) table = ro->table;
    }
  }
  if (!held) {
    if (!table || row >= table->nrow()) return row_dict(native, static_cast<std::int64_t>(row));
    block = read_block(state, std::move(table), row, names);
    if (!block) return PyErr_Occurred() ? nullptr : row_dict(native, static_cast<std::int64_t>(row));
  }
  return block_row(*block, names.get(), row);
}

PyObject* rows_next(PyObject* self) {
  auto* it = reinterpret_cast<RowIterObject*>(self);
  if (it->table == nullptr) return nullptr;
  Ref table = Ref::borrowed(it->table);  // kept while a step runs, whatever it runs
  IterState& state = *it->state;
  // The row is claimed before it is read, so that threads sharing the iterator each get
  // rows of their own while a read lets the interpreter go.
  std::uint64_t row = 0;
  {
    auto guard = lock_detached(state.mu);
    row = state.index++;
  }
  PyObject* dict = read_method<false>(table.get(), [&](Native& native) -> PyObject* {
    if (native.pending_build.load(std::memory_order_acquire) && !build_held(native)) return nullptr;
    return next_row(native, state, row);
  });
  if (dict != nullptr) return dict;
  // As a loop over a sequence: an IndexError (past the last row) or StopIteration ends
  // the loop for good; any other error leaves the row to be asked again.
  {
    auto guard = lock_detached(state.mu);
    if (state.index == row + 1) state.index = row;
  }
  if (PyErr_ExceptionMatches(PyExc_IndexError) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    std::shared_ptr<const Block> old;
    {
      auto guard = lock_detached(state.mu);
      old = std::move(state.block);
    }
    Py_CLEAR(it->table);
  }
  return nullptr;
}

void rows_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<RowIterObject*>(self);
  delete it->state;
  Py_CLEAR(it->table);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot rows_slots[] = {
    {Py_tp_doc, const_cast<char*>("The rows of a table, each a dict {column name: value}.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(rows_next)},
    {0, nullptr},
};

PyType_Spec rows_spec = {
    "tavorine.tables.table_rows",
    sizeof(RowIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    rows_slots,
};

PyObject* rows_type() {
  // Created once per process, on the first loop; kept for the process.
  static std::mutex creation;
  static PyObject* type = nullptr;
  std::lock_guard guard(creation);
  if (type == nullptr) type = PyType_FromSpec(&rows_spec);
  return type;
}

}  // namespace

PyObject* table_iter(PyObject* self) {
  auto* type = reinterpret_cast<PyTypeObject*>(rows_type());
  if (type == nullptr) return nullptr;
  auto state = std::make_unique<IterState>();
  PyObject* it = type->tp_alloc(type, 0);
  if (it == nullptr) return nullptr;
  auto* rows = reinterpret_cast<RowIterObject*>(it);
  rows->state = state.release();
  rows->table = Ref::borrowed(self).release();
  return it;
}

}  // namespace tavorine::py::table
