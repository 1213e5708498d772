/* The least a one-cell read or write from Python can cost here, for bench/api_speed.py's
 * getcell and putcell rows. The read: a method of a C extension taking a column name and
 * a row as getcell does, asking the file's size of the descriptor once a call (the check
 * that a mapped file was not cut short, which a read must make before it touches a mapped
 * page: a system call), and returning the row's double from a mapping of a file of
 * doubles as a new float. The write: a method taking putcell's arguments that converts
 * the value to a double and holds it in memory (a write must not reach the file before
 * the flush), and a close that writes the rows held to the file in one call.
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

/* The column name and row that getcell and putcell take first, as they take them: the
 * name's UTF-8 asked for, the row converted. -1 with an error set on a wrong call. */
static long long column_and_row(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t want, const char* usage) {
  if (nargs != want || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return -1;
  }
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(args[0], &size) == NULL) return -1;
  const long long row = PyLong_AsLongLong(args[1]);
  if (row < 0 && !PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, "row");
  return row < 0 ? -1 : row;
}

static PyObject* cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  const long long row = column_and_row(args, nargs, 2, "cell(column, row)");
  if (row < 0) return NULL;
  if (row >= count || lseek(fd, 0, SEEK_END) < (off_t)(count * (Py_ssize_t)sizeof(double))) {
    PyErr_SetString(PyExc_IndexError, "row");
    return NULL;
  }
  return PyFloat_FromDouble(values[row]);
}

static int put_fd = -1;
static double* held = NULL;
static Py_ssize_t held_count = 0;
static Py_ssize_t held_end = 0;

static PyObject* open_for_puts(PyObject* self, PyObject* path) {
  (void)self;
  const char* name = PyUnicode_AsUTF8(path);
  if (name == NULL) return NULL;
  put_fd = open(name, O_RDWR);
  struct stat st;
  if (put_fd < 0 || fstat(put_fd, &st) != 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name);
  held_count = (Py_ssize_t)(st.st_size / (off_t)sizeof(double));
  held = PyMem_RawMalloc((size_t)held_count * sizeof(double) + 1);
  held_end = 0;
  if (held == NULL) return PyErr_NoMemory();
  Py_RETURN_NONE;
}

static PyObject* put(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  const long long row = column_and_row(args, nargs, 3, "put(column, row, value)");
  if (row < 0) return NULL;
  const double value = PyFloat_AsDouble(args[2]);
  if (value == -1.0 && PyErr_Occurred()) return NULL;
  if (row >= held_count) {
    PyErr_SetString(PyExc_IndexError, "row");
    return NULL;
  }
  held[row] = value;
  if (row >= held_end) held_end = (Py_ssize_t)row + 1;
  Py_RETURN_NONE;
}

static PyObject* close_puts(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  const size_t bytes = (size_t)held_end * sizeof(double);
  const ssize_t written = pwrite(put_fd, held, bytes, 0);
  close(put_fd);
  PyMem_RawFree(held);
  held = NULL;
  put_fd = -1;
  if (written != (ssize_t)bytes) return PyErr_SetFromErrno(PyExc_OSError);
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"open", open_file, METH_O, "Maps a file of doubles."},
    {"cell", (PyCFunction)(void (*)(void))cell, METH_FASTCALL, "The double of a row, its file's size asked."},
    {"open_for_puts", open_for_puts, METH_O, "Opens a file of doubles for puts held until close_puts."},
    {"put", (PyCFunction)(void (*)(void))put, METH_FASTCALL, "Holds the double of a row."},
    {"close_puts", close_puts, METH_NOARGS, "Writes the rows held to the file in one call."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "cell_call_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_cell_call_floor(void) { return PyModule_Create(&module); }
