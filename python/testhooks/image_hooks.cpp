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
// Every FITS error is a RuntimeError with the message text.
#include <variant>

#include "callframe.hpp"
#include "convert.hpp"
#include "images/images.hpp"
#include "numpy_api.hpp"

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

PyObject* card_value(const std::optional<images::fits::CardValue>& value) {
  if (!value) Py_RETURN_NONE;
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(v);
        if constexpr (std::is_same_v<T, std::int64_t>) return PyLong_FromLongLong(v);
        if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(v);
        if constexpr (std::is_same_v<T, std::string>) return tavorine::py::str_lossy(v);
      },
      *value);
}

// The path argument of a one-argument hook, opened as a FITS image.
std::optional<images::image::FitsImageInfo> open_arg(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kw, PyObject** argv) {
  std::string path;
  if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "path", path)) return std::nullopt;
  auto info = [&] {
    Detached detached;
    return images::image::FitsImageInfo::open(path);
  }();
  if (!info) {
    raise_engine(info.error());
    return std::nullopt;
  }
  return std::move(*info);
}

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
      PyObject* item = Py_BuildValue("(NN)", tavorine::py::str_lossy(cards[i].keyword), card_value(cards[i].value));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    Ref shape(PyTuple_New(static_cast<Py_ssize_t>(info->shape.size())));
    if (!shape) return nullptr;
    for (std::size_t i = 0; i < info->shape.size(); ++i) {
      PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(info->shape[i]));
    }
    const auto& layout = info->fits.layout();
    return Py_BuildValue("(OOidd)", list.get(), shape.get(), layout.bitpix, layout.bscale, layout.bzero);
  });
}

PyObject* h_fits_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"fits_data()", {"path"}, 1};
    PyObject* argv[1];
    const auto info = open_arg(sig, args, nargs, kw, argv);
    if (!info || !numpy_api::ensure()) return nullptr;
    const bool single = images::fits::decoded_type(info->fits.layout().bitpix) == images::fits::Decoded::Float;
    std::vector<npy_intp> dims(info->shape.begin(), info->shape.end());
    Ref array(numpy_api::zeros(single ? numpy_api::Dtype::Float32 : numpy_api::Dtype::Float64,
                               static_cast<int>(dims.size()), dims.data()));
    if (!array) return nullptr;
    void* out = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
    const std::size_t count = info->fits.layout().pixel_count();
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
    return tavorine::py::convert::table_record_to_dict_ctx(info->coords.to_record(), std::nullopt);
  });
}

// Converts each point of a sequence of sequences of floats.
PyObject* convert_points(PyObject* const* args, Py_ssize_t nargs, PyObject* kw, bool to_world) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"convert()", {"path", "points"}, 2};
    PyObject* argv[2];
    const auto info = open_arg(sig, args, nargs, kw, argv);
    if (!info) return nullptr;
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
        if (PyErr_Occurred()) return nullptr;
      }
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

#define HOOK(name, fn) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef kHooks[] = {
    HOOK("fits_header", h_fits_header),
    HOOK("fits_data", h_fits_data),
    HOOK("fits_record", h_fits_record),
    HOOK("to_world", h_to_world),
    HOOK("to_pixel", h_to_pixel),
    {nullptr, nullptr, 0, nullptr},
};
#undef HOOK

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tavorine_image_hooks", "", -1, kHooks,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavorine_image_hooks(void) {
  PyObject* module = PyModule_Create(&kDef);
  if (module != nullptr && !tavorine::py::declare_gil_free(module)) Py_CLEAR(module);
  return module;
}
