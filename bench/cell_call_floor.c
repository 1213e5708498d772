/* The least a one-cell read from Python can cost here, for bench/api_speed.py's getcell
 * rows: a method of a C extension taking a column name and a row as getcell does, asking
 * the file's size of the descriptor once a call (the check that a mapped file was not cut
 * short, which a read must make before it touches a mapped page: a system call), and
 * returning the row's double from a mapping of a file of doubles as a new float.
 * Built by bench/native.py; no part of the module. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int fd = -1;
static const double* values = NULL;
static Py_ssize_t count = 0;

static PyObject* open_file(PyObject* self, PyObject* path) {
  (void)self;
  const char* name = PyUnicode_AsUTF8(path);
  if (name == NULL) return NULL;
  fd = open(name, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name);
  void* map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name);
  values = map;
  count = (Py_ssize_t)(st.st_size / (off_t)sizeof(double));
  Py_RETURN_NONE;
}

static PyObject* cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "cell(column, row)");
    return NULL;
  }
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(args[0], &size) == NULL) return NULL;
  const long long row = PyLong_AsLongLong(args[1]);
  if (row == -1 && PyErr_Occurred()) return NULL;
  if (row < 0 || row >= count || lseek(fd, 0, SEEK_END) < (off_t)(count * (Py_ssize_t)sizeof(double))) {
    PyErr_SetString(PyExc_IndexError, "row");
    return NULL;
  }
  return PyFloat_FromDouble(values[row]);
}

static PyMethodDef methods[] = {
    {"open", open_file, METH_O, "Maps a file of doubles."},
    {"cell", (PyCFunction)(void (*)(void))cell, METH_FASTCALL, "The double of a row, its file's size asked."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "cell_call_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_cell_call_floor(void) { return PyModule_Create(&module); }
