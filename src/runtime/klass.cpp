#include "klass.hpp"

namespace zrt {

ClassBuilder::ClassBuilder(py::module_ module, const char* name, const char* doc)
    : module_(module),
      name_(name),
      module_name_(py::str(module.attr("__name__")).cast<std::string>()),
      globals_(module.attr("__dict__")) {
  // Set explicitly: type() would otherwise take __module__ from the calling
  // Python frame, which is not this module.
  ns_["__module__"] = py::str(module_name_);
  ns_["__qualname__"] = py::str(name_);
  if (doc) ns_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::function(const Decl& decl) const {
  return make_function(decl, globals_, module_name_, name_ + "." + decl.name);
}

py::object ClassBuilder::decorate(py::object fn, std::initializer_list<py::object> decorators) const {
  for (auto it = std::rbegin(decorators); it != std::rend(decorators); ++it) fn = (*it)(fn);
  return fn;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::method(const Decl& decl, std::initializer_list<py::object> decorators) {
  ns_[decl.name] = decorate(function(decl), decorators);
  return *this;
}

ClassBuilder& ClassBuilder::property(const Decl& getter, std::initializer_list<py::object> decorators) {
  py::object property = py::module_::import("builtins").attr("property");
  ns_[getter.name] = property(decorate(function(getter), decorators));
  return *this;
}

ClassBuilder& ClassBuilder::setter(const Decl& setter) {
  py::object prop = ns_[setter.name];
  py::object set = prop.attr("setter");  // evaluated before the function is made
  ns_[setter.name] = set(function(setter));
  return *this;
}

ClassBuilder& ClassBuilder::classmethod(const Decl& decl, std::initializer_list<py::object> decorators) {
  py::object classmethod = py::module_::import("builtins").attr("classmethod");
  ns_[decl.name] = classmethod(decorate(function(decl), decorators));
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const Decl& decl, std::initializer_list<py::object> decorators) {
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  ns_[decl.name] = staticmethod(decorate(function(decl), decorators));
  return *this;
}

py::object ClassBuilder::build_plain() {
  py::object type = py::module_::import("builtins").attr("type");
  return type(py::str(name_), py::tuple(), ns_);
}

py::object ClassBuilder::build(py::tuple bases, py::dict kwds) {
  py::dict ns = ns_;
  py::cpp_function exec_body([ns](py::dict target) { target.attr("update")(ns); });
  return py::module_::import("types").attr("new_class")(py::str(name_), bases, kwds, exec_body);
}

py::object defining_class(const Call& call, py::handle self, const char* member) {
  // The last holder: a subclass that binds the same function under the
  // same name (an alias) comes before the class that defined it.
  py::tuple mro = py::type::of(self).attr("__mro__");
  py::handle found;
  for (py::handle klass : mro) {
    PyObject* ns = reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict;
    if (!ns) continue;  // a static builtin type holds none of ours
    if (PyDict_GetItemString(ns, member) == call.function().ptr()) found = klass;
  }
  if (found) return py::reinterpret_borrow<py::object>(found);
  PyErr_SetString(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
  throw py::error_already_set();
}

py::object super_of(const Call& call, py::handle self, const char* member) {
  py::object super = py::module_::import("builtins").attr("super");
  return super(defining_class(call, self, member), self);
}

py::object defining_class_of_classmethod(const Call& call, py::handle cls, const char* member) {
  if (PyType_Check(cls.ptr())) {
    py::tuple mro = cls.attr("__mro__");
    for (py::handle klass : mro) {
      PyObject* ns = reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict;
      if (!ns) continue;
      PyObject* held = PyDict_GetItemString(ns, member);
      if (!held || !PyObject_TypeCheck(held, &PyClassMethod_Type)) continue;
      py::object fn = py::reinterpret_borrow<py::object>(held).attr("__func__");
      if (fn.ptr() == call.function().ptr()) return py::reinterpret_borrow<py::object>(klass);
    }
  }
  PyErr_SetString(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
  throw py::error_already_set();
}

py::object class_super_of(const Call& call, py::handle cls, const char* member) {
  py::object super = py::module_::import("builtins").attr("super");
  return super(defining_class_of_classmethod(call, cls, member), cls);
}

}  // namespace zrt
