// getdminfo: which storage managers hold the columns, with their parameters.
#include "src/table/module.hpp"
#include "src/table/state.hpp"
#include "table/dminfo.hpp"

namespace tavorine::py::table {

namespace {

using namespace tavorine::table;

// Takes over the new reference in `value`, since PyDict_SetItemString adds its own. A null value
// returns false with the creator's exception still set, so a creating call can stand directly as
// the argument. Pass no borrowed reference here: it would be released once too often.
bool set_new(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Returns a new reference, or null with the exception set; the extents keep the order of `shape`,
// and an empty shape gives an empty list.
PyObject* shape_list(const DmShape& shape) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::int64_t extent : shape) {
    Ref item(PyLong_FromLongLong(extent));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// unsigned long has at least 32 bits, so no value is cut or turns negative.
PyObject* u32(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }

// The || chain stops at the first failure, so later values are not even created, and `dict` frees
// what was filled so far. "ID" is an empty dict for every cube.
PyObject* hypercube_dict(const TsmHypercube& cube) {
  Ref dict(PyDict_New());
  if (!dict || !set_new(dict.get(), "CubeShape", shape_list(cube.cube_shape)) ||
      !set_new(dict.get(), "TileShape", shape_list(cube.tile_shape)) ||
      !set_new(dict.get(), "CellShape", shape_list(cube.cell_shape)) ||
      !set_new(dict.get(), "BucketSize", PyLong_FromUnsignedLongLong(cube.bucket_size)) ||
      !set_new(dict.get(), "ID", PyDict_New())) {
    return nullptr;
  }
  return dict.release();
}

// The "SPEC" entries of one manager, keys in the order each type lists them.
bool fill_spec(PyObject* spec, const DmSpec& variant) {
  // The branch is picked at compile time for each alternative of the variant. Python dicts keep
  // insertion order, so the order of the set_new calls is the order a user sees; keep it when
  // adding a key.
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, DmSpecStandard>) {
          return set_new(spec, "MaxCacheSize", u32(s.max_cache_size)) &&
                 set_new(spec, "BUCKETSIZE", u32(s.bucket_size)) &&
                 set_new(spec, "PERSCACHESIZE", u32(s.pers_cache_size)) &&
                 set_new(spec, "IndexLength", u32(s.index_length));
        } else if constexpr (std::is_same_v<S, DmSpecIncremental>) {
          return set_new(spec, "MaxCacheSize", u32(s.max_cache_size)) &&
                 set_new(spec, "BUCKETSIZE", u32(s.bucket_size)) &&
                 set_new(spec, "PERSCACHESIZE", u32(s.pers_cache_size));
        } else if constexpr (std::is_same_v<S, DmSpecTiledColumn>) {
          // Only the first tile shape is reported as the default: with [4, 32] and [4, 16] the
          // entry is [4, 32]. With none the key is left out, and the same goes for the cube shape
          // below.
          if (!s.tile_shapes.empty() && !set_new(spec, "DEFAULTTILESHAPE", shape_list(s.tile_shapes.front()))) {
            return false;
          }
          return s.cube_shapes.empty() || set_new(spec, "DEFAULTCUBESHAPE", shape_list(s.cube_shapes.front()));
        } else if constexpr (std::is_same_v<S, DmSpecTiledShape>) {
          Ref cubes(PyDict_New());
          if (!cubes) return false;
          for (std::size_t i = 0; i < s.hypercubes.size(); ++i) {
            // Keys count from 1 while the vector counts from 0, so three hypercubes become "*1",
            // "*2" and "*3", and "IndexSize" below is 3.
            if (!set_new(cubes.get(), ("*" + std::to_string(i + 1)).c_str(), hypercube_dict(s.hypercubes[i]))) {
              return false;
            }
          }
          // Both cache sizes are reported as a constant 0 for this type; they are not read from
          // `s`.
          return set_new(spec, "MaxCacheSize", u32(0)) &&
                 set_new(spec, "DEFAULTTILESHAPE", shape_list(s.default_tile_shape)) &&
                 set_new(spec, "MAXIMUMCACHESIZE", u32(0)) &&
                 PyDict_SetItemString(spec, "HYPERCUBES", cubes.get()) == 0 &&
                 set_new(spec, "SEQNR", u32(s.sequence_number)) &&
                 set_new(spec, "IndexSize", PyLong_FromSize_t(s.hypercubes.size()));
        } else {
          // Any other alternative has no parameters listed here, just its type name under "SPEC".
          return set_new(spec, "SPEC", str_lossy(s.type));
        }
      },
      variant);
}

// One entry per key of `info`, each with its own fresh dicts and list. On failure the Refs free
// the partial result and null is returned with the exception set.
PyObject* dminfo_dict(const DmInfoMap& info) {
  Ref result(PyDict_New());
  if (!result) return nullptr;
  for (const auto& [key, dm] : info) {
    Ref entry(PyDict_New());
    Ref spec(PyDict_New());
    Ref columns(PyList_New(0));
    // fill_spec completes `spec` before it is stored; "COLUMNS" follows last, after its list is
    // filled, so the entry's keys run TYPE, NAME, SEQNR, SPEC, COLUMNS.
    if (!entry || !spec || !columns || !set_new(entry.get(), "TYPE", str_lossy(dm.type)) ||
        !set_new(entry.get(), "NAME", str_lossy(dm.name)) ||
        !set_new(entry.get(), "SEQNR", u32(dm.sequence_number)) || !fill_spec(spec.get(), dm.spec) ||
        PyDict_SetItemString(entry.get(), "SPEC", spec.get()) < 0) {
      return nullptr;
    }
    for (const auto& column : dm.columns) {
      Ref name(str_lossy(column));
      if (!name || PyList_Append(columns.get(), name.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(entry.get(), "COLUMNS", columns.get()) < 0 ||
        PyDict_SetItemString(result.get(), key.c_str(), entry.get()) < 0) {
      return nullptr;
    }
  }
  return result.release();
}

}  // namespace

PyObject* m_getdminfo(PyObject* self, PyObject*) {
  return method(self, [](Native& native) -> PyObject* {
    // Pending cells of a writer reach the disk first; the source is then its snapshot.
    if (!flush_object(native)) return nullptr;
    // The shared pointer keeps the table alive while its directory and description are read below.
    std::shared_ptr<const EngineTable> source = source_table(native);
    if (!source) return nullptr;
    // The directory goes as its bytes: a name that is not UTF-8 still names it.
    auto info = get_dminfo(source->dir(), source->dat());
    // An engine error is turned into a Python exception here; past this point only building the
    // Python objects can fail.
    if (!info) return raise_engine(info.error());
    return dminfo_dict(*info);
  });
}

}  // namespace tavorine::py::table
