// A test-only extension module (built beside tavorine, never installed) that reads FITS
// files through the images layer, so that its results can be compared from Python with
// an independent FITS and WCS reader before the image class exists.
//
//   fits_header(path)        (cards [(keyword, value or None)], shape (NumPy order), bitpix,
//                             bscale, bzero)
//   fits_data(path)          the raster as a new float32 or float64 array (NumPy order)
//   fits_record(path)        the coordinate record of the header's coordinate system
//   to_world(path, points)   per point (pixel axis order): a list of world values, or the
//   to_pixel(path, points)   error text of that point
//   create_image(path, shape, unit="")    an image table with the default coordinates
//   put_data(path, array)                 the array stored as the image table's raster
//   image_data(path)                      the raster as float32, read straight into it
//   image_meta(path)         (shape, unit, imageinfo, miscinfo, coordinate record)
//   tofits(source, target, unit="", imageinfo=None)
//                            the image at the path `source`, or an in-memory image of
//                            the array `source` (default coordinates, the unit and
//                            imageinfo given), written as a FITS file
//   regrid(source, axes, outshape, shift, linear=False)
//                            the image at the path `source` or of the array `source`
//                            (default coordinates; with `linear`, one linear coordinate
//                            of unit steps from 0 on every axis) regridded onto its own
//                            coordinates moved by `shift` pixels per NumPy axis, so that
//                            output pixel q reads source position q + shift; the
//                            raster as float32
// Every FITS and image error is a RuntimeError with the message text.
#include <variant>

#include "images/images.hpp"
#include "src/convert/callframe.hpp"
#include "src/convert/convert.hpp"
#include "src/convert/numpy_api.hpp"

namespace {

namespace images = tavorine::images;
namespace numpy_api = tavorine::py::numpy_api;
using tavorine::py::arg;
using tavorine::py::boundary;
using tavorine::py::Detached;
using tavorine::py::match_args;
using tavorine::py::raise;
using tavorine::py::raise_engine;
using tavorine::py::Ref;
using tavorine::py::Signature;

// Turns a parsed card value into a new Python reference: None for a card without a value,
// otherwise the Python type that matches the alternative held. The caller owns the result;
// h_fits_header passes it on through the "N" format.
PyObject* card_value(const std::optional<images::fits::CardValue>& value) {
  if (!value) Py_RETURN_NONE;
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        // The types are compared exactly, with no conversions, so a logical card comes out as True
        // or False and not as the integer 1 or 0.
        if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(v);
        if constexpr (std::is_same_v<T, std::int64_t>) return PyLong_FromLongLong(v);
        if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(v);
        if constexpr (std::is_same_v<T, std::string>) return tavorine::py::str_lossy(v);
      },
      *value);
}

// The path argument `path_arg` opened by `opener` (FitsImageInfo::open, Image::open)
// with the interpreter released; none with the error raised.
template <class Opener>
auto open_path(PyObject* path_arg, Opener opener) -> std::optional<typename decltype(opener(""))::value_type> {
  // The path is copied into a C++ string while the interpreter is still held, so the opener
  // touches no Python object once it runs detached.
  std::string path;
  if (!arg(path_arg, "path", path)) return std::nullopt;
  // The lambda bounds the life of `detached`: the interpreter is held again when it returns, which
  // raise_engine below needs in order to set a Python exception.
  auto opened = [&] {
    Detached detached;
    return opener(path);
  }();
  if (!opened) {
    raise_engine(opened.error());
    return std::nullopt;
  }
  // Moves the opened object out of the result instead of copying it, which is why `opened` is not
  // const.
  return std::move(*opened);
}

// The path argument of a one-argument hook, opened as a FITS image.
std::optional<images::image::FitsImageInfo> open_arg(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kw, PyObject** argv) {
  // Fills the caller's argv, so a hook with more arguments can read the rest afterwards, as
  // convert_points does with argv[1]. The caller's array needs a slot for each name in `sig`.
  if (!match_args(sig, args, nargs, kw, argv)) return std::nullopt;
  return open_path(argv[0], [](const std::string& p) { return images::image::FitsImageInfo::open(p); });
}

// Builds the card list and the shape tuple one after the other and joins them with the scaling
// values of the layout. Cards keep the order of the header, and a repeated keyword gives one entry
// per card.
PyObject* h_fits_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"fits_header()", {"path"}, 1};
    PyObject* argv[1];
    const auto info = open_arg(sig, args, nargs, kw, argv);
    if (!info) return nullptr;
    const auto& cards = info->fits.header().cards();
    Ref list(PyList_New(static_cast<Py_ssize_t>(cards.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      // "N" hands both new references to the tuple. If either conversion returned null,
      // Py_BuildValue itself returns null and keeps the error already set, so one check after the
      // call covers all three objects.
      PyObject* item = Py_BuildValue("(NN)", tavorine::py::str_lossy(cards[i].keyword), card_value(cards[i].value));
      if (item == nullptr) return nullptr;
      // PyList_SET_ITEM takes over the reference to `item`. Slots not yet filled are null, which
      // the list's deallocation accepts, so an early return in this loop can simply drop the list.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    Ref shape(PyTuple_New(static_cast<Py_ssize_t>(info->shape.size())));
    if (!shape) return nullptr;
    for (std::size_t i = 0; i < info->shape.size(); ++i) {
      PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(info->shape[i]));
    }
    const auto& layout = info->fits.layout();
    // "O" adds a reference of its own to the list and the tuple, so the two Ref holders can still
    // drop theirs when the function returns.
    return Py_BuildValue("(OOidd)", list.get(), shape.get(), layout.bitpix, layout.bscale, layout.bzero);
  });
}

// Allocates the NumPy array first and decodes straight into its memory, so the raster is never
// held twice. On a decoding error the partly filled array is dropped with its Ref.
PyObject* h_fits_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"fits_data()", {"path"}, 1};
    PyObject* argv[1];
    const auto info = open_arg(sig, args, nargs, kw, argv);
    // The NumPy C API has to be loaded before the first array call below; a failed open is tested
    // first so that its error is the one reported.
    if (!info || !numpy_api::ensure()) return nullptr;
    // The layer's own choice of decoded type sets the dtype, and the same flag later picks the
    // pointer type, so element size and array memory agree.
    const bool single = images::fits::decoded_type(info->fits.layout()) == images::fits::Decoded::Float;
    std::vector<npy_intp> dims(info->shape.begin(), info->shape.end());
    Ref array(numpy_api::zeros(single ? numpy_api::Dtype::Float32 : numpy_api::Dtype::Float64,
                               static_cast<int>(dims.size()), dims.data()));
    if (!array) return nullptr;
    void* out = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
    // The span length comes from the layout while the array was sized from info->shape, so both
    // have to describe the same number of pixels.
    const std::size_t count = info->fits.layout().pixel_count();
    // Only the raw pointer and C++ objects are used while the interpreter is released; `array`
    // keeps the memory alive meanwhile.
    auto status = [&] {
      Detached detached;
      return single ? info->fits.decode_into(std::span(static_cast<float*>(out), count))
                    : info->fits.decode_into(std::span(static_cast<double*>(out), count));
    }();
    if (!status) return raise_engine(status.error());
    return array.release();
  });
}

PyObject* h_fits_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"fits_record()", {"path"}, 1};
    PyObject* argv[1];
    const auto info = open_arg(sig, args, nargs, kw, argv);
    if (!info) return nullptr;
    // The record is generated from the parsed coordinate system, so the dict shows what the images
    // layer understood of the header and not the raw cards.
    return tavorine::py::convert::table_record_to_dict_ctx(info->coords.to_record(), std::nullopt);
  });
}

// Converts each point of a sequence of sequences of floats.
PyObject* convert_points(PyObject* const* args, Py_ssize_t nargs, PyObject* kw, bool to_world) {
  return boundary([&]() -> PyObject* {
    // Both to_world and to_pixel pass through here, so they share this one signature and its name.
    static constexpr Signature sig{"convert()", {"path", "points"}, 2};
    PyObject* argv[2];
    const auto info = open_arg(sig, args, nargs, kw, argv);
    if (!info) return nullptr;
    // PySequence_Fast returns a list or tuple as it is and copies any other iterable into a list;
    // it raises TypeError with the given text for the rest.
    Ref points(PySequence_Fast(argv[1], "points must be a sequence"));
    if (!points) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(points.get());
    Ref out(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref point(PySequence_Fast(PySequence_Fast_GET_ITEM(points.get(), i), "a point must be a sequence"));
      if (!point) return nullptr;
      std::vector<double> in;
      for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(point.get()); ++k) {
        in.push_back(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(point.get(), k)));
        // PyFloat_AsDouble returns -1.0 on failure, which is also a valid coordinate, so only the
        // error indicator tells the two apart.
        if (PyErr_Occurred()) return nullptr;
      }
      // A point that fails to convert does not end the call: its error text takes its place in the
      // output, and entry i of the result still belongs to point i.
      const auto result = to_world ? info->coords.to_world(in) : info->coords.to_pixel(in);
      PyObject* item = nullptr;
      if (!result) {
        item = tavorine::py::str_lossy(result.error().message());
      } else {
        item = PyList_New(static_cast<Py_ssize_t>(result->size()));
        for (std::size_t k = 0; item != nullptr && k < result->size(); ++k) {
          PyList_SET_ITEM(item, static_cast<Py_ssize_t>(k), PyFloat_FromDouble((*result)[k]));
        }
      }
      // Covers both branches: a failed string conversion and a failed list allocation.
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), i, item);
    }
    return out.release();
  });
}

PyObject* h_to_world(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return convert_points(args, nargs, kw, true);
}
PyObject* h_to_pixel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return convert_points(args, nargs, kw, false);
}

// The path argument of a hook, opened as an image of either kind.
std::optional<images::image::Image> open_image(PyObject* path_arg) {
  return open_path(path_arg, [](const std::string& p) { return images::image::Image::open(p); });
}

PyObject* h_create_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"create_image()", {"path", "shape", "unit"}, 2};
    PyObject* argv[3];
    std::string path, unit;
    std::vector<std::int64_t> lengths;
    // Two arguments are required, so argv[2] is null when the unit is left out and `unit` stays
    // empty. The chain stops at the first failure, leaving that error as the one raised.
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "path", path) ||
        !arg(argv[1], "shape", lengths) || (argv[2] && !arg(argv[2], "unit", unit))) {
      return nullptr;
    }
    const std::vector<std::uint64_t> shape(lengths.begin(), lengths.end());
    images::write::ImageMeta meta;
    meta.unit = unit;
    // The default coordinates are derived from the same shape as the table, so the number of axes
    // agrees between the two.
    const auto made = images::write::create_image_table(
        path, shape, images::coordsys::CoordinateSystem::default_for(shape), meta);
    if (!made) return raise_engine(made.error());
    Py_RETURN_NONE;
  });
}

PyObject* h_put_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"put_data()", {"path", "array"}, 2};
    PyObject* argv[2];
    std::string path;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "path", path)) return nullptr;
    auto value = tavorine::py::convert::pyobject_to_record(argv[1]);
    if (!value) return nullptr;
    // `array` points into `value`, which therefore has to stay alive until put_data has returned.
    const auto* array = value->get_if<tavorine::record::ArrayValue>();
    if (array == nullptr) return tavorine::py::raise(PyExc_TypeError, "array must be an array");
    const auto put = images::write::put_data(path, *array);
    if (!put) return raise_engine(put.error());
    Py_RETURN_NONE;
  });
}

PyObject* h_image_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"image_data()", {"path"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kw, argv)) return nullptr;
    const auto image = open_image(argv[0]);
    if (!image || !numpy_api::ensure()) return nullptr;
    std::vector<npy_intp> dims(image->shape().begin(), image->shape().end());
    Ref array(numpy_api::zeros(numpy_api::Dtype::Float32, static_cast<int>(dims.size()), dims.data()));
    if (!array) return nullptr;
    // The data pointer and the element count are read while the interpreter is held, because
    // read_into below runs detached. The count is the product of the dimensions: shape (2, 3)
    // gives 6.
    auto* out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    const auto count = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())));
    auto status = [&] {
      Detached detached;
      return image->read_into(std::span(out, count));
    }();
    if (!status) return raise_engine(status.error());
    return array.release();
  });
}

PyObject* h_image_meta(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"image_meta()", {"path"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kw, argv)) return nullptr;
    const auto image = open_image(argv[0]);
    if (!image) return nullptr;
    Ref shape(PyTuple_New(static_cast<Py_ssize_t>(image->shape().size())));
    if (!shape) return nullptr;
    for (std::size_t i = 0; i < image->shape().size(); ++i) {
      PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(image->shape()[i]));
    }
    using tavorine::py::convert::table_record_to_dict_ctx;
    // "O" leaves the Ref its own reference to the shape, while each "N" consumes the new object
    // made in place. If any of the four conversions returns null, the whole call returns null with
    // that error.
    return Py_BuildValue("(ONNNN)", shape.get(), tavorine::py::str_lossy(image->unit()),
                         table_record_to_dict_ctx(image->imageinfo(), std::nullopt),
                         table_record_to_dict_ctx(image->miscinfo(), std::nullopt),
                         table_record_to_dict_ctx(image->coords().to_record(), std::nullopt));
  });
}

// An in-memory image of a NumPy array with the default coordinates of its shape.
std::optional<images::image::Image> memory_image(PyObject* array_arg, PyObject* unit_arg, PyObject* info_arg) {
  auto value = tavorine::py::convert::pyobject_to_record(array_arg);
  if (!value) return std::nullopt;
  // Not const, because the array is moved out of `value` at the end instead of being copied.
  auto* array = value->get_if<tavorine::record::ArrayValue>();
  if (array == nullptr) {
    tavorine::py::raise(PyExc_TypeError, "source must be a path or an array");
    return std::nullopt;
  }
  images::write::ImageMeta meta;
  // A null unit_arg means the argument was left out, and meta.unit keeps its default; h_regrid
  // passes null for both optional arguments.
  if (unit_arg && !arg(unit_arg, "unit", meta.unit)) return std::nullopt;
  // Leaving imageinfo out and passing None have the same effect: the default imageinfo stays.
  if (info_arg && info_arg != Py_None) {
    auto info = tavorine::py::convert::dict_to_table_record(info_arg);
    if (!info) return std::nullopt;
    meta.imageinfo = std::move(*info);
  }
  // The shape has to be copied, and the coordinates derived from it, before the return statement
  // moves the array and the shape into the image.
  std::vector<std::uint64_t> shape(array->shape.begin(), array->shape.end());
  auto coords = images::coordsys::CoordinateSystem::default_for(shape);
  return images::image::Image(
      images::image::MemoryImage{std::move(*array), std::move(shape), std::move(coords), std::move(meta)});
}

PyObject* h_tofits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"tofits()", {"source", "target", "unit", "imageinfo"}, 2};
    PyObject* argv[4];
    std::string target;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[1], "target", target)) return nullptr;
    // A str is taken as a path and anything else as an array. The unit and imageinfo arguments are
    // read only for an array; with a path they are ignored.
    const auto image = PyUnicode_Check(argv[0]) ? open_image(argv[0]) : memory_image(argv[0], argv[2], argv[3]);
    if (!image) return nullptr;
    // The image and the target path are C++ values by now, so the whole write can run with the
    // interpreter released.
    const auto written = [&] {
      Detached detached;
      return images::write::tofits(*image, target);
    }();
    if (!written) return raise_engine(written.error());
    Py_RETURN_NONE;
  });
}

// Copies the image's own coordinates, moves their reference pixels by the shift and regrids onto
// the result, so the expected raster is simply the source sampled at shifted positions.
PyObject* h_regrid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"regrid()", {"source", "axes", "outshape", "shift", "linear"}, 4};
    PyObject* argv[5];
    std::vector<std::int64_t> axes, outshape;
    bool linear = false;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[1], "axes", axes) ||
        !arg(argv[2], "outshape", outshape) || (argv[4] && !arg(argv[4], "linear", linear))) {
      return nullptr;
    }
    // Shifts are read as doubles, so fractions of a pixel are allowed; their number is checked
    // only once the image's axis count is known.
    std::vector<double> shift;
    Ref shifts(PySequence_Fast(argv[3], "shift must be a sequence"));
    if (!shifts) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(shifts.get()); ++i) {
      shift.push_back(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(shifts.get(), i)));
      if (PyErr_Occurred()) return nullptr;
    }
    auto image = PyUnicode_Check(argv[0]) ? open_image(argv[0]) : memory_image(argv[0], nullptr, nullptr);
    if (!image) return nullptr;
    const std::size_t n = image->shape().size();
    // Linear coordinates are put in by changing the image in place, which is possible only for one
    // held in memory.
    if (linear && !std::holds_alternative<images::image::MemoryImage>(image->source())) {
      return tavorine::py::raise(PyExc_ValueError, "linear coordinates only for an array source");
    }
    if (linear) {
      // One PerAxis covers all the axes, so each vector has n entries; its axis list is filled by
      // the loop below with 0 to n - 1.
      images::coordsys::PerAxis axis{"linear0", std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                                     std::vector<double>(n, 1.0), std::vector<double>(n, 1.0), {}, {}};
      for (std::size_t i = 0; i < n; ++i) axis.axes.push_back(i);
      // Has to happen before the target is copied from image->coords(), so that source and target
      // both use the linear coordinates.
      std::get<images::image::MemoryImage>(image->source()).coords.coords = {axis};
    }
    // The loops below index `shift` by axis without a bounds check, so this length test has to
    // come first.
    if (shift.size() != n) return tavorine::py::raise(PyExc_ValueError, "one shift per axis");
    // A copy, because the regridding needs the source's unmoved coordinates alongside the moved
    // ones.
    images::coordsys::CoordinateSystem target = image->coords();
    target.record.reset();
    // Pixel axis i is NumPy axis n - 1 - i.
    for (auto& c : target.coords) {
      if (auto* d = std::get_if<images::coordsys::Direction>(&c)) {
        // Lowering crpix by s gives output pixel q the offset q - (crpix - s) = (q + s) - crpix,
        // which is that of source pixel q + s. With crpix 10 and shift 2 the target has crpix 8,
        // and output pixel 5 has offset -3, as source pixel 7 does. With three axes, pixel axis 0
        // takes shift[2].
        for (int e = 0; e < 2; ++e) d->crpix[e] -= shift[n - 1 - d->axes[e]];
      } else {
        // Anything that is not a Direction is taken to be a PerAxis; std::get would throw
        // std::bad_variant_access for another kind, so a new coordinate kind needs its own branch
        // here.
        auto& p = std::get<images::coordsys::PerAxis>(c);
        // crpix and axes run in parallel: entry e of crpix belongs to pixel axis axes[e], which
        // need not equal e.
        for (std::size_t e = 0; e < p.axes.size(); ++e) p.crpix[e] -= shift[n - 1 - p.axes[e]];
      }
    }
    const std::vector<std::uint64_t> axis_list(axes.begin(), axes.end());
    const std::vector<std::uint64_t> out_shape(outshape.begin(), outshape.end());
    auto result = [&] {
      Detached detached;
      return images::regrid::regrid(*image, axis_list, target, out_shape);
    }();
    if (!result) return raise_engine(result.error());
    // A reference into `result`, which has to outlive the conversion to a NumPy array below.
    const auto& raster = std::get<images::image::MemoryImage>(result->source()).raster;
    return tavorine::py::convert::array_to_ndarray(raster);
  });
}

// The hooks take four arguments, unlike a plain PyCFunction. The flags tell CPython the real
// calling convention, and the step through void (*)() avoids compiler warnings about mismatched
// function types.
#define HOOK(name, fn) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef kHooks[] = {
    HOOK("fits_header", h_fits_header),
    HOOK("fits_data", h_fits_data),
    HOOK("fits_record", h_fits_record),
    HOOK("to_world", h_to_world),
    HOOK("to_pixel", h_to_pixel),
    HOOK("create_image", h_create_image),
    HOOK("put_data", h_put_data),
    HOOK("image_data", h_image_data),
    HOOK("image_meta", h_image_meta),
    HOOK("tofits", h_tofits),
    HOOK("regrid", h_regrid),
    {nullptr, nullptr, 0, nullptr},
};
#undef HOOK

// The size -1 declares that the module keeps no per-module state and does not support
// sub-interpreters. The definition is static because the module object goes on pointing to it.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tavorine_image_hooks", "", -1, kHooks,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavorine_image_hooks(void) {
  PyObject* module = PyModule_Create(&kDef);
  // If the declaration fails, the new module is released and set to null, so the import fails
  // instead of yielding a module without that declaration.
  if (module != nullptr && !tavorine::py::declare_gil_free(module)) Py_CLEAR(module);
  return module;
}
