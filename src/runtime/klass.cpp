/*
 * Builds a class as a class body would: each member call stores into one namespace dict, in call
 * order, a function made with the module's globals, the qualified name "Class.member" and a
 * __class__ cell shared by all members. build_plain or build then passes the namespace, with that
 * cell under __classcell__, to type or types.new_class. Creating the class fills the cell, which
 * is what super_of reads. setter only works after property has stored a property under the same
 * name.
 */
#include "klass.hpp"
#include "pyops.hpp"

namespace zrt {

ClassBuilder::ClassBuilder(py::module_ module, const char* name, const char* doc)
    : module_(module),
      classcell_(checked(PyCell_New(nullptr))),
      name_(name),
      module_name_(utf8(module.attr("__name__"))),
      globals_(module.attr("__dict__")) {
  // Set explicitly: type() would otherwise take __module__ from the calling
  // Python frame, which is not this module.
  ns_["__module__"] = py::str(module_name_);
  ns_["__qualname__"] = py::str(name_);
  if (doc) ns_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::function(const Decl& decl) const {
  // For class "Point" and decl "area", qualname is "Point.area".
  return make_function(decl, globals_, module_name_, name_ + "." + decl.name, classcell_);
}

py::object ClassBuilder::decorate(py::object fn, std::initializer_list<py::object> decorators) const {
  // Applied in reverse, so {a, b} yields a(b(fn)), as "@a" above "@b" does.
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
  // ns_[setter.name] must already hold a property.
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
  // type fills the cell with the new class only when the namespace carries it.
  ns_["__classcell__"] = classcell_;
  py::object type = builtin("type");
  return type(py::str(name_), py::tuple(), ns_);
}

py::object ClassBuilder::build(py::tuple bases, py::dict kwds) {
  ns_["__classcell__"] = classcell_;
  py::dict ns = ns_;
  // Copies the entries into the namespace the metaclass's __prepare__ returned.
  py::cpp_function exec_body([ns](py::dict target) { target.attr("update")(ns); });
  return py::module_::import("types").attr("new_class")(py::str(name_), bases, kwds, exec_body);
}

py::object super_of(const Call& call, py::handle first) {
  return builtin("super")(call.defining_class(), first);
}

}  // namespace zrt
