#include "klass.hpp"
#include "pyops.hpp"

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
  py::object property = builtin("property");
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
  py::object classmethod = builtin("classmethod");
  ns_[decl.name] = classmethod(decorate(function(decl), decorators));
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const Decl& decl, std::initializer_list<py::object> decorators) {
  py::object staticmethod = builtin("staticmethod");
  ns_[decl.name] = staticmethod(decorate(function(decl), decorators));
  return *this;
}

py::object ClassBuilder::build_plain() {
  py::object type = builtin("type");
  return type(py::str(name_), py::tuple(), ns_);
}

py::object ClassBuilder::build(py::tuple bases, py::dict kwds) {
  py::dict ns = ns_;
  py::cpp_function exec_body([ns](py::dict target) { target.attr("update")(ns); });
  return py::module_::import("types").attr("new_class")(py::str(name_), bases, kwds, exec_body);
}

namespace {

// The last class in `type`'s method resolution order whose own namespace
// holds the running function under `member`, directly or (for a class
// method) as the function the classmethod wraps. The last: a subclass that
// binds the same function under the same name (an alias) comes before the
// class that defined it.
py::object last_holder(const Call& call, py::handle type, const char* member, bool wrapped) {
  py::handle found;
  if (PyType_Check(type.ptr()))
    for (py::handle klass : py::tuple(type.attr("__mro__"))) {
      PyObject* ns = reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict;
      if (!ns) continue;  // a static builtin type holds none of ours
      PyObject* held = PyDict_GetItemString(ns, member);
      if (held && wrapped) {
        if (!PyObject_TypeCheck(held, &PyClassMethod_Type)) continue;
        held = checked(PyObject_GetAttrString(held, "__func__")).ptr();  // the classmethod keeps it alive
      }
      if (held == call.function().ptr()) found = klass;
    }
  return py::reinterpret_borrow<py::object>(found);
}

// What super() says when no class fits.
py::object or_refused(py::object klass) {
  if (klass) return klass;
  PyErr_SetString(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
  throw py::error_already_set();
}

}  // namespace

py::object defining_class_in(const Call& call, py::handle type, const char* member) {
  return last_holder(call, type, member, false);
}

py::object defining_class(const Call& call, py::handle self, const char* member) {
  return or_refused(last_holder(call, py::type::of(self), member, false));
}

py::object super_of(const Call& call, py::handle self, const char* member) {
  return builtin("super")(defining_class(call, self, member), self);
}

py::object class_super_of(const Call& call, py::handle cls, const char* member) {
  return builtin("super")(or_refused(last_holder(call, cls, member, true)), cls);
}

}  // namespace zrt
