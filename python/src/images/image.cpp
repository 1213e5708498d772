// The class `image` (one image table, FITS file or in-memory raster), the error mapping
// of the images layer and the submodule `tavorine.images`.
//
// An object's shape and name are fixed when it is made and read without a lock; the held
// image, the one thing that changes (putdata), sits under the object's reader-writer lock.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/convert/convert.hpp"
#include "src/convert/numpy_api.hpp"
#include "src/images/module.hpp"
#include "table/table.hpp"
#include "text.hpp"

namespace tavorine::py::images {

PyObject* err(const CoordError& error) { return raise_engine(error); }
PyObject* err(const ImageError& error) {
  // A value the raster cannot hold is refused as the table cells refuse one.
  if (error.is<ImageError::BeyondFloat>()) return raise(PyExc_OverflowError, error.message());
  return raise_engine(error);
}

namespace {

using tavorine::images::image::MemoryImage;
using tavorine::images::image::TableImage;
using types::ArrayValue;
using types::ElementKind;
namespace write = tavorine::images::write;

struct ImageState {
  ImageState(Image held, std::string held_name)
      : shape(held.shape()), name(std::move(held_name)), image(std::move(held)) {}

  const std::vector<std::uint64_t> shape;  // NumPy order, as the image had it when made
  const std::string name;                  // the path as text; empty in memory
  // Guards `image`. Held alone among the object locks; the flush gate of an image
  // table is taken inside it by the reads and writes of the layer below.
  ObjectLock lock;
  Image image;
};

ImageState& state_of(PyObject* self) { return images::state_of<ImageState>(self); }

PyObject* image_type();

PyObject* new_image(Image image, std::string name) {
  return new_object(image_type(), std::make_unique<ImageState>(std::move(image), std::move(name)));
}

// ---------------------------------------------------------------------------------------
// Arguments

// match_args for a call that arrives as an argument tuple and a keyword dict.
bool match_call_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  Ref kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t position = 0, i = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  return match_args(sig, flat.data(), nargs, kwnames.get(), out);
}

// A str as it stands, anything else through its __fspath__ (whose result must be a str);
// the text becomes path bytes of the file-system encoding.
bool image_path(PyObject* name, std::string& out) {
  Ref text = Ref::borrowed(name);
  if (!PyUnicode_Check(name)) {
    text = Ref(PyObject_CallMethod(name, "__fspath__", nullptr));
    if (!text) return false;
    std::string refused;
    if (!PyUnicode_Check(text.get())) return extract(text.get(), refused);
  }
  return convert::path_string(text.get(), out);
}

// A str argument (path-like objects refused), as path bytes.
bool str_path_arg(PyObject* o, const char* name, std::string& out) {
  std::string checked;
  return arg(o, name, checked) && convert::path_string(o, out);
}

// ---------------------------------------------------------------------------------------
// Construction

// The cards of an opened FITS file read otherwise than written (unquoted text, a number
// for a name), each as a UserWarning, as other readers warn of them. False when a
// warning filter turned one into an exception.
bool warn_of_cards(const Image& image) {
  const auto* fits = std::get_if<tavorine::images::image::FitsImageInfo>(&image.source());
  if (fits == nullptr) return true;
  for (const std::string& warning : fits->fits.layout().warnings) {
    const std::string message = fmt::format("{}: {}", text::lossy_utf8(fits->path), warning);
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return false;
  }
  return true;
}

PyObject* image_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"image()", {"imagename", "shape", "coordsys", "overwrite"}, 0};
    PyObject* argv[4];
    if (!match_call_args(sig, args, kwargs, argv)) return nullptr;
    std::optional<std::vector<std::uint64_t>> shape;
    if (argv[1] != nullptr && argv[1] != Py_None) {
      shape.emplace();
      if (!arg(argv[1], "shape", *shape)) return nullptr;
    }
    bool overwrite = true;
    if (argv[3] != nullptr && !arg(argv[3], "overwrite", overwrite)) return nullptr;
    if (argv[0] == nullptr || argv[0] == Py_None) {
      return raise(PyExc_ValueError, "image() needs a path (or imagename= + shape=)");
    }
    std::string given;
    if (!image_path(argv[0], given)) return nullptr;
    const std::string path = tavorine::table::absolute_dir(given);
    if (!shape) {
      auto image = Image::open(path);
      if (!image) return err(image.error());
      if (!warn_of_cards(*image)) return nullptr;
      return new_image(std::move(*image), path);
    }
    struct stat info;
    if (!overwrite && ::stat(path.c_str(), &info) == 0) {
      return raise(PyExc_RuntimeError, fmt::format("File {} already exists and should not be overwritten", path));
    }
    CoordinateSystem system;
    if (argv[2] == nullptr || argv[2] == Py_None) {
      system = CoordinateSystem::default_for(*shape);
    } else if (!copy_coordinates(argv[2], system)) {
      return nullptr;
    }
    // An existing image table at the path is replaced; anything else there is refused.
    if (auto made = write::create_image_table(path, *shape, system, write::ImageMeta{}); !made) {
      return err(made.error());
    }
    auto image = Image::open(path);
    if (!image) return err(image.error());
    return new_image(std::move(*image), path);
  });
}

// ---------------------------------------------------------------------------------------
// Reading

// A tuple of make(v) for the values of a sized range.
template <class Range, class Make>
PyObject* tuple_of(Range&& values, Make make) {
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(std::ranges::size(values))));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (const auto v : values) {
    PyObject* item = make(v);
    if (item == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i++, item);
  }
  return tuple.release();
}

// The raster as a NumPy array of its own element type and shape; a numeric raster's
// elements are handed over, not copied.
PyObject* raster_to_ndarray(ArrayValue&& raster) {
  std::uint64_t count = 1;
  for (const auto extent : raster.shape) count *= extent;
  if (raster.data.kind() == ElementKind::String || raster.data.size() != count) {
    return convert::array_to_ndarray(raster);
  }
  const std::vector<std::uint64_t> shape(raster.shape.begin(), raster.shape.end());
  return std::visit(
      [&](auto& elements) -> PyObject* {
        using T = typename std::decay_t<decltype(elements)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return nullptr;  // handled above
        } else {
          return convert::reshape_from(std::move(elements), shape);
        }
      },
      raster.data.storage());
}

// A Float or Double raster is read straight from its storage into a new, uninitialised
// NumPy array: the array is made between two turns of the read lock (making it may run
// Python code), and the raster is read only when the image still stores that element
// type. Other rasters, and that rare change, go through the image's own array value.
template <class T>
std::optional<Ref> read_into_new_array(ImageState& st, const std::vector<std::uint64_t>& shape, ElementKind kind,
                                       int type_number) {
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  Ref array(PyArray_EMPTY(static_cast<int>(dims.size()), dims.data(), type_number, 0));
  if (!array) return Ref();
  auto* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  const auto count = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())));
  auto read = [&]() -> std::optional<Status<ImageError>> {
    auto guard = read_lock(st.lock);
    if (st.image.data_kind() != kind) return std::nullopt;
    return st.image.read_into(std::span<T>(data, count));
  }();
  if (!read) return std::nullopt;
  if (!*read) {
    err(read->error());
    return Ref();
  }
  return array;
}

PyObject* getdata(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    ImageState& st = state_of(self);
    const auto kind = [&] {
      auto guard = read_lock(st.lock);
      return st.image.data_kind();
    }();
    // The shape never changes: putdata keeps it.
    if (kind == ElementKind::Float || kind == ElementKind::Double) {
      if (!numpy_api::ensure()) return nullptr;
      auto filled = kind == ElementKind::Float ? read_into_new_array<float>(st, st.shape, kind, NPY_FLOAT32)
                                               : read_into_new_array<double>(st, st.shape, kind, NPY_FLOAT64);
      if (filled) return filled->release();
    }
    auto raster = [&] {
      auto guard = read_lock(st.lock);
      return st.image.getdata();
    }();
    if (!raster) return err(raster.error());
    return raster_to_ndarray(std::move(*raster));
  });
}

PyObject* coordinates(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    ImageState& st = state_of(self);
    CoordinateSystem copy;
    {
      auto guard = read_lock(st.lock);
      copy = st.image.coords();
    }
    return new_coordinates(std::move(copy));
  });
}

// toworld and topixel: the tuple's items as floats before the lock is taken, reversed
// into coordinate-system order and the result reversed back.
PyObject* convert_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const Signature& sig, bool to_world) {
  return boundary([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* given = argv[0];
    if (!PyTuple_Check(given)) {
      raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyTuple'", type_name(given)));
      wrap_arg_error(sig.names[0]);
      return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(given);
    std::vector<double> position(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!extract(PyTuple_GET_ITEM(given, i), position[static_cast<std::size_t>(n - 1 - i)])) return nullptr;
    }
    ImageState& st = state_of(self);
    auto converted = [&] {
      auto guard = read_lock(st.lock);
      return to_world ? st.image.coords().to_world(position) : st.image.coords().to_pixel(position);
    }();
    if (!converted) return err(converted.error());
    return tuple_of(std::views::reverse(*converted), PyFloat_FromDouble);
  });
}

PyObject* toworld(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"image.toworld()", {"pixel"}, 1};
  return convert_position(self, args, nargs, kw, sig, true);
}

PyObject* topixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"image.topixel()", {"world"}, 1};
  return convert_position(self, args, nargs, kw, sig, false);
}

// imageinfo and miscinfo: the record copied under the lock, its dict built after.
template <class Read>
PyObject* info_dict(PyObject* self, Read read) {
  return boundary([&]() -> PyObject* {
    ImageState& st = state_of(self);
    types::TableRecord record;
    {
      auto guard = read_lock(st.lock);
      record = read(st.image);
    }
    return convert::table_record_to_dict_ctx(record, std::nullopt);
  });
}

PyObject* imageinfo(PyObject* self, PyObject*) {
  return info_dict(self, [](const Image& image) { return image.imageinfo(); });
}

PyObject* miscinfo(PyObject* self, PyObject*) {
  return info_dict(self, [](const Image& image) { return image.miscinfo(); });
}

PyObject* unit(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    ImageState& st = state_of(self);
    std::string text;
    {
      auto guard = read_lock(st.lock);
      text = st.image.unit();
    }
    return str_lossy(text);
  });
}

PyObject* shape(PyObject* self, PyObject*) {
  return boundary([&] { return tuple_of(state_of(self).shape, PyLong_FromUnsignedLongLong); });
}

PyObject* name(PyObject* self, PyObject*) {
  return boundary([&] { return str_lossy(state_of(self).name); });
}

PyObject* image_repr(PyObject* self) {
  return boundary([&] {
    const ImageState& st = state_of(self);
    return str_lossy(fmt::format("<image '{}' shape [{}]>", st.name, fmt::join(st.shape, ", ")));
  });
}

// ---------------------------------------------------------------------------------------
// Writing

// Whether an array's dtype is one of the numeric element types of the value model.
bool has_raster_dtype(PyObject* array) {
  using numpy_api::Dtype;
  for (const Dtype d : {Dtype::UInt8, Dtype::Int16, Dtype::UInt16, Dtype::Int32, Dtype::UInt32, Dtype::Int64,
                        Dtype::Float32, Dtype::Float64}) {
    if (numpy_api::array_has_dtype(array, d)) return true;
  }
  return false;
}

// A pixel value no image can hold, noted while the value is converted, and the shape of
// the array holding it: refused once that shape is known to fit the image.
struct Unheld {
  ImageError::BeyondFloat value;
  std::vector<std::uint64_t> shape;
};

// A long double array's first finite element that double precision would hold as an
// infinity: the cast to float64 would make it an infinity that the raster's own check
// takes as given. Nothing inside when every one fits.
convert::PyResult<std::optional<Unheld>> unheld_long_double(PyObject* array) {
  const auto found = TV_TRY(convert::first_rounded_infinity(array, "float64"));
  if (!found) return std::optional<Unheld>();
  Ref numpy(PyImport_ImportModule("numpy"));
  Ref flat(numpy ? PyObject_CallMethod(array, "ravel", nullptr) : nullptr);
  Ref element(flat ? PySequence_GetItem(flat.get(), static_cast<Py_ssize_t>(*found)) : nullptr);
  Ref text(element ? PyObject_Str(element.get()) : nullptr);
  Ref shape(text ? PyObject_GetAttrString(array, "shape") : nullptr);
  Ref position(shape ? PyObject_CallMethod(numpy.get(), "unravel_index", "KO",
                                           static_cast<unsigned long long>(*found), shape.get())
                     : nullptr);
  if (!position) return convert::py_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return convert::py_error();
  Unheld out{{std::string(utf8, static_cast<std::size_t>(size)), {}}, {}};
  for (const Ref& index : convert::sequence_items(position.get())) {
    Ref number(PyNumber_Index(index.get()));
    if (!number) return convert::py_error();
    const unsigned long long at = PyLong_AsUnsignedLongLong(number.get());
    if (PyErr_Occurred()) return convert::py_error();
    out.value.pixel.push_back(at);
  }
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  for (int d = 0; d < PyArray_NDIM(a); ++d) out.shape.push_back(static_cast<std::uint64_t>(PyArray_DIM(a, d)));
  return std::optional(std::move(out));
}

// The putdata value as an array value, converted before any lock is taken: NumPy arrays
// keep their element type, lists and tuples go through numpy.asarray; anything else is
// "putdata expects an array". A value no image can hold is noted in `unheld` instead.
std::optional<ArrayValue> putdata_array(PyObject* data, std::optional<Unheld>& unheld) {
  if (!numpy_api::ensure()) return std::nullopt;
  Ref array = Ref::borrowed(data);
  if (PyList_Check(data) || PyTuple_Check(data)) {
    array = Ref(PyArray_FromAny(data, nullptr, 0, 0, 0, nullptr));
    if (!array) return std::nullopt;
  } else if (!PyArray_Check(data)) {
    raise(PyExc_ValueError, "putdata expects an array");
    return std::nullopt;
  }
  // Real numbers of a width the value model lacks (int8, uint64, float16, ...) are stored
  // as Float all the same: they go through float64.
  const char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array.get()))->kind;
  if ((kind == 'i' || kind == 'u' || kind == 'f') && !has_raster_dtype(array.get())) {
    // Only a long double reaches beyond double precision (a float16 never does).
    if (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(array.get())) == NPY_LONGDOUBLE) {
      auto found = unheld_long_double(array.get());
      if (!found) return std::nullopt;
      unheld = std::move(*found);
      if (unheld) return ArrayValue{};
    }
    array = Ref(PyArray_Cast(reinterpret_cast<PyArrayObject*>(array.get()), NPY_FLOAT64));
    if (!array) return std::nullopt;
  }
  auto value = convert::pyobject_to_record(array.get(), {convert::ValueForm::Kind::Keyword, {}});
  if (!value) return std::nullopt;
  auto* raster = value->get_if<ArrayValue>();
  if (raster == nullptr) {
    raise(PyExc_ValueError, "putdata expects an array");
    return std::nullopt;
  }
  return std::move(*raster);
}

// A raster of another shape than the image's is refused before anything is written.
template <class Extent>
Status<ImageError> check_raster_shape(const Image& image, std::span<const Extent> given) {
  const auto& shape = image.shape();
  if (std::ranges::equal(given, shape, [](Extent a, std::uint64_t b) { return std::uint64_t{a} == b; })) return {};
  return fail(ImageError(ImageError::ShapeMismatch{std::vector<std::uint64_t>(given.begin(), given.end()), shape}));
}

// Reopens an image table after its raster was stored, so that later reads see it; on
// failure the old image stays.
Status<ImageError> reopen(Image& image, const std::string& path) {
  image = TV_TRY(Image::open(path));
  return {};
}

// Replaces the raster of the held image. REQUIRES: the write side of its lock.
Status<ImageError> store_raster(Image& image, ArrayValue raster) {
  TV_CHECK(check_raster_shape(image, std::span<const std::uint32_t>(raster.shape)));
  switch (raster.data.kind()) {
    case ElementKind::Bool:
    case ElementKind::Complex:
    case ElementKind::DComplex:
    case ElementKind::String:
      return fail(ImageError(ImageError::DataType{std::string(types::element_kind_name(raster.data.kind()))}));
    default: break;
  }
  if (auto* memory = std::get_if<MemoryImage>(&image.source())) {
    memory->raster = TV_TRY(write::coerce_float(raster));
    return {};
  }
  if (std::holds_alternative<TableImage>(image.source())) {
    const std::string path = image.path();
    TV_TRY(write::put_data(path, std::move(raster)));
    return reopen(image, path);
  }
  return fail(ImageError::invalid(image.path(), "cannot putdata into a FITS file"));
}

// A float32 or float64 array in C order, aligned and in native byte order, is stored into
// an image table from its own buffer, with no copy before the conversion to the table's
// type; none (nothing done) for any other array or image. REQUIRES: the write side of the
// image's lock.
std::optional<Status<ImageError>> store_from_buffer(Image& image, PyObject* data) {
  if (!std::holds_alternative<TableImage>(image.source()) || !PyArray_Check(data)) return std::nullopt;
  const bool single = numpy_api::array_has_dtype(data, numpy_api::Dtype::Float32);
  if (!single && !numpy_api::array_has_dtype(data, numpy_api::Dtype::Float64)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(data);
  if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array)) return std::nullopt;
  std::vector<std::uint64_t> shape;
  for (int d = 0; d < PyArray_NDIM(array); ++d) shape.push_back(static_cast<std::uint64_t>(PyArray_DIM(array, d)));
  if (auto checked = check_raster_shape(image, std::span<const std::uint64_t>(shape)); !checked) return checked;
  const auto count = static_cast<std::size_t>(PyArray_SIZE(array));
  const std::string path = image.path();
  auto stored = single ? write::put_floats(path, shape, {static_cast<const float*>(PyArray_DATA(array)), count})
                       : write::put_doubles(path, shape, {static_cast<const double*>(PyArray_DATA(array)), count});
  if (!stored) return stored;
  return reopen(image, path);
}

PyObject* putdata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"image.putdata()", {"data"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kw, argv)) return nullptr;
    ImageState& st = state_of(self);
    if (!numpy_api::ensure()) return nullptr;
    if (PyArray_Check(argv[0])) {
      // The array may not change while its buffer is written out.
      numpy_api::ArrayBorrow borrow;
      if (!borrow.acquire(reinterpret_cast<PyArrayObject*>(argv[0]), numpy_api::ArrayBorrow::Mode::Shared)) {
        return nullptr;
      }
      auto guard = write_lock(st.lock);
      if (auto stored = store_from_buffer(st.image, argv[0])) {
        if (!*stored) return err(stored->error());
        Py_RETURN_NONE;
      }
    }
    std::optional<Unheld> unheld;
    auto raster = putdata_array(argv[0], unheld);
    if (!raster) return nullptr;
    auto guard = write_lock(st.lock);
    // A raster of another shape is refused as that first, as store_raster refuses it.
    if (unheld) {
      if (auto shaped = check_raster_shape(st.image, std::span<const std::uint64_t>(unheld->shape)); !shaped) {
        return err(shaped.error());
      }
      return err(ImageError(std::move(unheld->value)));
    }
    if (auto stored = store_raster(st.image, std::move(*raster)); !stored) return err(stored.error());
    Py_RETURN_NONE;
  });
}

// saveas and tofits: a copy of the image written at an absolute path; the object keeps
// its own image.
template <class Write>
PyObject* write_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const Signature& sig,
                     Write write) {
  return boundary([&]() -> PyObject* {
    PyObject* argv[1];
    std::string filename;
    if (!match_args(sig, args, nargs, kw, argv) || !str_path_arg(argv[0], "filename", filename)) return nullptr;
    ImageState& st = state_of(self);
    auto written = [&] {
      auto guard = read_lock(st.lock);
      return write(st.image, tavorine::table::absolute_dir(filename));
    }();
    if (!written) return err(written.error());
    Py_RETURN_NONE;
  });
}

PyObject* saveas(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"image.saveas()", {"filename"}, 1};
  return write_copy(self, args, nargs, kw, sig, write::save_image);
}

PyObject* tofits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"image.tofits()", {"filename"}, 1};
  return write_copy(self, args, nargs, kw, sig, write::tofits);
}

PyObject* regrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"image.regrid()", {"axes", "coordsys", "outshape"}, 2};
    PyObject* argv[3];
    std::vector<std::uint64_t> axes;
    std::optional<std::vector<std::uint64_t>> outshape;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "axes", axes)) return nullptr;
    if (argv[2] != nullptr && argv[2] != Py_None) {
      outshape.emplace();
      if (!arg(argv[2], "outshape", *outshape)) return nullptr;
    }
    // The target system is copied before this image's lock is taken, so that no call
    // holds two locks.
    CoordinateSystem target;
    if (!copy_coordinates(argv[1], target)) return nullptr;
    ImageState& st = state_of(self);
    auto resampled = [&] {
      auto guard = read_lock(st.lock);
      const std::span<const std::uint64_t> shape = outshape ? *outshape : st.image.shape();
      return tavorine::images::regrid::regrid(st.image, axes, target, shape);
    }();
    if (!resampled) return err(resampled.error());
    return new_image(std::move(*resampled), std::string());
  });
}

using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyCFunction fastcall(Fastcall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

PyMethodDef kMethods[] = {
    {"getdata", getdata, METH_NOARGS, "getdata($self)\n--\n\nThe raster as a NumPy array."},
    {"coordinates", coordinates, METH_NOARGS,
     "coordinates($self)\n--\n\nA copy of the coordinate system, as a coordinates object."},
    {"toworld", fastcall(toworld), METH_FASTCALL | METH_KEYWORDS,
     "toworld($self, pixel)\n--\n\nThe world coordinates of a pixel tuple (NumPy axis order)."},
    {"topixel", fastcall(topixel), METH_FASTCALL | METH_KEYWORDS,
     "topixel($self, world)\n--\n\nThe pixel position of a world tuple (NumPy axis order)."},
    {"imageinfo", imageinfo, METH_NOARGS, "imageinfo($self)\n--\n\nThe image information record."},
    {"miscinfo", miscinfo, METH_NOARGS, "miscinfo($self)\n--\n\nThe free-form information record."},
    {"unit", unit, METH_NOARGS, "unit($self)\n--\n\nThe brightness unit, in single quotes."},
    {"shape", shape, METH_NOARGS, "shape($self)\n--\n\nThe raster's shape (NumPy axis order)."},
    {"name", name, METH_NOARGS, "name($self)\n--\n\nThe image's absolute path; empty in memory."},
    {"putdata", fastcall(putdata), METH_FASTCALL | METH_KEYWORDS,
     "putdata($self, data)\n--\n\nReplaces the raster by data, an array of the image's shape."},
    {"saveas", fastcall(saveas), METH_FASTCALL | METH_KEYWORDS,
     "saveas($self, filename)\n--\n\nWrites a copy as an image table at the path filename."},
    {"tofits", fastcall(tofits), METH_FASTCALL | METH_KEYWORDS,
     "tofits($self, filename)\n--\n\nWrites a copy as a FITS file at the path filename."},
    {"regrid", fastcall(regrid), METH_FASTCALL | METH_KEYWORDS,
     "regrid($self, axes, coordsys, outshape=None)\n--\n\n"
     "Resamples onto the coordinate system coordsys (a `coordinates` object), interpolating\n"
     "linearly along `axes`; a new image of shape outshape (default: this image's shape)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("image(imagename=None, shape=None, coordsys=None, overwrite=True)\n--\n\n"
                                  "The image table or FITS file at the path imagename; with shape, a new "
                                  "image table of that shape\n"
                                  "created there, on the coordinate system coordsys (a `coordinates` object; "
                                  "default: the standard one for that shape).\n"
                                  "overwrite=False refuses a path that exists.")},
    {Py_tp_new, reinterpret_cast<void*>(image_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<ImageState>)},
    {Py_tp_repr, reinterpret_cast<void*>(image_repr)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tavorine.images.image",
    sizeof(Object<ImageState>),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

PyObject* image_type() {
  static ClassOnce type;
  return type.get(kSpec);
}

}  // namespace

bool images_submodule(PyObject* parent) {
  static constexpr const char* kDoc =
      "Images held as image tables or FITS files: the class image (pixels, mask, units, metadata,\n"
      "pixel/world conversion, regridding, saving as an image table or a FITS file) and the class\n"
      "coordinates (an image's coordinate system). Shapes and pixel/world tuples are in NumPy\n"
      "axis order; world values of a sky direction are in radians.";
  return build_submodule(parent, "images", kDoc, [](PyObject* module) {
    PyObject* image = image_type();
    PyObject* coords = coordinates_type();
    return image != nullptr && coords != nullptr && add_attr(module, "image", image) &&
           add_attr(module, "coordinates", coords);
  });
}

}  // namespace tavorine::py::images
