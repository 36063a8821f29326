// Class building: a namespace filled in declaration order, as a class body
// fills it, then handed to `type` or to `types.new_class`.
#pragma once

#include "function.hpp"

#include <initializer_list>
#include <string>

namespace zrt {

class ClassBuilder {
 public:
  // `module` is the module the class belongs to; its globals evaluate the
  // members' annotations and defaults. `doc` may be nullptr.
  ClassBuilder(py::module_ module, const char* name, const char* doc);

  // A class attribute.
  ClassBuilder& attr(const char* name, py::object value);
  // A method; `decorators` are applied as a class body applies them,
  // listed top first (the last one is applied first).
  ClassBuilder& method(const Decl& decl, std::initializer_list<py::object> decorators = {});
  // property(getter), and property(decorator(getter)) for each decorator.
  ClassBuilder& property(const Decl& getter, std::initializer_list<py::object> decorators = {});
  // ns[name] = ns[name].setter(fn): the property just declared gets a setter.
  ClassBuilder& setter(const Decl& setter);
  ClassBuilder& classmethod(const Decl& decl, std::initializer_list<py::object> decorators = {});
  ClassBuilder& staticmethod(const Decl& decl, std::initializer_list<py::object> decorators = {});

  // A member's function object, with the class's qualified name prefix.
  py::object function(const Decl& decl) const;
  py::dict& ns() { return ns_; }

  // type(name, (), ns): a class with no bases and the default metaclass.
  py::object build_plain();
  // types.new_class(name, bases, kwds): resolves generic bases through
  // their MRO entries and applies the most derived metaclass.
  py::object build(py::tuple bases, py::dict kwds = py::dict());

 private:
  py::object decorate(py::object fn, std::initializer_list<py::object> decorators) const;

  py::module_ module_;
  // The members' __class__ cell: the class fills it when it is created
  // (`__classcell__` in the namespace, as a class body passes it).
  py::object classcell_;
  std::string name_;
  std::string module_name_;
  py::dict globals_;
  py::dict ns_;
};

// super(C, first), C the class whose body defined the running method (its
// __class__ cell) and `first` its first argument (self, or cls in a class
// method): what a zero-argument super() gives in that method. A subclass
// holding the method under another name, a wrapper around it
// (functools.wraps) and a rebinding of the class's module name do not
// change C, as they do not change a `def`'s.
py::object super_of(const Call& call, py::handle first);

}  // namespace zrt
