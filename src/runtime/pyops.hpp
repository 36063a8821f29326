// Small Python operations with the interpreter's exact semantics, for module
// bodies: new containers, membership, truth, attribute tests, numbers and
// message texts as `in`, `set()`, `list()`, `bool()`, `hasattr()`, `int`,
// `float` and f-strings give them. A Python error raised on the way passes
// unchanged (KeyboardInterrupt included); nothing is converted through a
// C++ type that would replace it or cut a text at NUL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace zrt {

// A new reference from a C API call, or the pending Python error thrown.
inline py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// set(items): always a new set, even when `items` already is one.
inline py::object new_set(py::handle items) { return checked(PySet_New(items.ptr())); }

// list(items): always a new list.
inline py::list new_list(py::handle items) {
  return py::reinterpret_steal<py::list>(checked(PySequence_List(items.ptr())).release());
}

// `item in container`, with the interpreter's fallback to iteration.
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// bool(value)
inline bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// hasattr(value, name): only an AttributeError means "no".
inline bool has_attr(py::handle value, const char* name) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found) {
    Py_DECREF(found);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// `value == ""`: the empty mask or condition, the name not given.
inline bool is_empty_text(py::handle value) { return py::reinterpret_borrow<py::object>(value).equal(py::str("")); }

// A built-in by name: builtin("sorted"), builtin("property").
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// A Python integer as a C++ one (OverflowError, TypeError as the
// interpreter raises them).
inline long long to_int64(py::handle value) {
  long long n = PyLong_AsLongLong(value.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// float(value) as a C++ double.
inline double to_double(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// The numbers of `items` as floats, for an API that takes doubles only:
// `items` itself when every element already is a float (a subclass
// included), else a list in which every other element is converted as
// float() converts a number (through __float__ or __index__; a str is a
// TypeError, not parsed).
inline py::object floats(const py::object& items) {
  py::list out;
  bool converted = false;
  for (py::handle item : items) {
    if (PyFloat_Check(item.ptr())) {
      out.append(item);
    } else {
      out.append(py::float_(to_double(item)));
      converted = true;
    }
  }
  return converted ? py::object(std::move(out)) : items;
}

// A str as UTF-8 (NUL kept), for names the package looks up in C++ tables;
// a lone surrogate raises the interpreter's UnicodeEncodeError.
inline std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Message texts
// ---------------------------------------------------------------------------

namespace detail {
inline py::object piece(const char* literal) { return checked(PyUnicode_FromString(literal)); }
inline py::object piece(const std::string& literal) {
  return checked(PyUnicode_DecodeUTF8(literal.data(), static_cast<Py_ssize_t>(literal.size()), nullptr));
}
// f"{value}": format(value, "")
template <typename T, std::enable_if_t<std::is_base_of_v<py::handle, T>, int> = 0>
py::object piece(const T& value) {
  py::str spec("");
  return checked(PyObject_Format(value.ptr(), spec.ptr()));
}
template <typename Policy>
py::object piece(const py::detail::accessor<Policy>& value) {
  return piece(py::object(value));
}
}  // namespace detail

// A message as an f-string builds it: literal pieces (UTF-8, the package's
// own words) and Python values (each as `{value}` formats it), joined as
// Python text, so a caller's name keeps every code point, NUL and lone
// surrogates included.
//   message("Protected feature ", name, " not present in dataframe.")
template <typename... Parts>
py::str message(const Parts&... parts) {
  py::list pieces;
  (pieces.append(detail::piece(parts)), ...);
  py::str empty("");
  return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(empty.ptr(), pieces.ptr())).release());
}

}  // namespace zrt
