#include "module_tree.hpp"

#include <stdexcept>

namespace zrt {

Tree::Tree(py::module_ root, const ModuleDef* defs, size_t count)
    : root_(root), defs_(defs), count_(count) {
  py::object spec = root.attr("__spec__");
  mount_ = py::str(spec.attr("name")).cast<std::string>();
  loader_ = spec.attr("loader");
  origin_ = spec.attr("origin");
}

const ModuleDef& Tree::def(const std::string& rel) const {
  for (size_t i = 0; i < count_; ++i)
    if (rel == defs_[i].name) return defs_[i];
  throw std::logic_error("unknown package module " + rel);
}

py::module_ Tree::create(const ModuleDef& d) {
  std::string full = mount_ + "." + d.name;
  std::string rel = d.name;
  std::string parent = rel.rfind('.') == std::string::npos ? "" : rel.substr(0, rel.rfind('.'));
  py::module_ importlib_machinery = py::module_::import("importlib.machinery");
  py::object spec = importlib_machinery.attr("ModuleSpec")(full, loader_, py::arg("origin") = origin_,
                                                            py::arg("is_package") = d.package);
  spec.attr("has_location") = true;
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New(full.c_str()));
  if (!m) throw py::error_already_set();
  m.attr("__spec__") = spec;
  m.attr("__loader__") = loader_;
  m.attr("__file__") = origin_;
  m.attr("__builtins__") = py::module_::import("builtins");
  m.attr("__package__") = d.package ? full : (parent.empty() ? mount_ : mount_ + "." + parent);
  if (d.package) {
    py::list path;
    m.attr("__path__") = path;
    spec.attr("submodule_search_locations") = path;
  }
  return m;
}

py::module_ Tree::load(const std::string& rel) {
  std::string full = mount_ + "." + rel;
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains(full.c_str())) return modules[full.c_str()];
  const ModuleDef& d = def(rel);
  size_t dot = rel.rfind('.');
  py::module_ parent = dot == std::string::npos ? root_ : load(rel.substr(0, dot));
  py::module_ m = create(d);
  modules[full.c_str()] = m;
  registered_.push_back(full);
  try {
    d.exec(*this, m);
  } catch (...) {
    // Only C calls here: nothing may replace the error in flight.
    if (PyDict_DelItemString(modules.ptr(), full.c_str()) < 0) PyErr_Clear();
    throw;
  }
  // As the import system does: the child becomes an attribute of its
  // parent once its body has run.
  parent.attr(rel.substr(dot == std::string::npos ? 0 : dot + 1).c_str()) = m;
  return m;
}

void Tree::exec_root() {
  py::object spec = root_.attr("__spec__");
  py::list path;
  root_.attr("__path__") = path;
  spec.attr("submodule_search_locations") = path;
  root_.attr("__package__") = mount_;
  root_.attr("__builtins__") = py::module_::import("builtins");
  try {
    def("").exec(*this, root_);
  } catch (...) {
    // Leave nothing behind, so that a later import starts clean; the error
    // itself passes unchanged (it is held by the C++ exception).
    PyObject* modules = PySys_GetObject("modules");
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it)
      if (modules && PyDict_DelItemString(modules, it->c_str()) < 0) PyErr_Clear();
    registered_.clear();
    throw;
  }
}

namespace {

void bind_from(py::module_& into, py::handle source, const char* spec) {
  std::string s(spec);
  std::string name = s, as = s;
  size_t pos = s.find(" as ");
  if (pos != std::string::npos) {
    name = s.substr(0, pos);
    as = s.substr(pos + 4);
  }
  into.attr(as.c_str()) = source.attr(name.c_str());
}

}  // namespace

void import_module(py::module_& into, const char* module, const char* as) {
  py::module_ m = py::module_::import(module);
  into.attr(as ? as : module) = m;
}

void from_import(py::module_& into, const char* module, std::initializer_list<const char*> names) {
  py::module_ m = py::module_::import(module);
  for (const char* n : names) bind_from(into, m, n);
}

void from_import(py::module_& into, py::module_ source, std::initializer_list<const char*> names) {
  for (const char* n : names) bind_from(into, source, n);
}

void set_all(py::module_& into, std::initializer_list<const char*> names) {
  py::list all;
  for (const char* name : names) all.append(name);
  into.attr("__all__") = all;
}

py::object define(py::module_& into, const Decl& decl, py::handle decorator) {
  py::object fn = make_function(decl, into.attr("__dict__"), py::str(into.attr("__name__")).cast<std::string>());
  if (decorator) fn = decorator(fn);
  into.attr(decl.name) = fn;
  return fn;
}

py::object global(const Call& call, const char* name) {
  py::dict globals = call.function().attr("__globals__");
  PyObject* v = PyDict_GetItemString(globals.ptr(), name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace zrt
