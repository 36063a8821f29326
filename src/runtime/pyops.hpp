// Small Python operations with the interpreter's exact semantics, for module
// bodies: new containers, membership and truth as `in`, `set()`, `list()`
// and `bool()` give them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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

// `value == ""`: the empty mask or condition, the name not given.
inline bool is_empty_text(py::handle value) { return py::reinterpret_borrow<py::object>(value).equal(py::str("")); }

// A built-in by name: builtin("sorted"), builtin("property").
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// str(value), as UTF-8.
inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace zrt
