// Writer states: one shared state per directory for every writable object of the
// process, registered so that later opens join it.
#include "table_open.hpp"

namespace tavorine::py::table {

std::unique_ptr<Native> write_roads(const OpenRequest&, const TableKey&) {
  raise(PyExc_RuntimeError, "writable tables are not available yet; open with readonly=True");
  return nullptr;
}

void flush_registered_writer(const std::string&) {}

}  // namespace tavorine::py::table
