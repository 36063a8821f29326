// The package's modules inside one extension: each is created, registered in
// sys.modules and attached to its parent when it is first imported, in the
// order the package's own imports ask for them.
#pragma once

#include "function.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace zrt {

class Tree;

struct ModuleDef {
  const char* name;  // relative to the mount point; "" is the package root
  bool package;
  void (*exec)(Tree& tree, py::module_& module);
};

class Tree {
 public:
  // `root` is the extension module itself; its spec name is the mount point.
  Tree(py::module_ root, const ModuleDef* defs, size_t count);

  // Run the root's body. On failure every module this import registered is
  // removed again and the error passes unchanged.
  void exec_root();

  // The package module `rel` ("utils", "datasets.builders"), loading it and
  // its parents first, as a relative import would.
  py::module_ load(const std::string& rel);

  const std::string& mount() const { return mount_; }

 private:
  const ModuleDef& def(const std::string& rel) const;
  py::module_ create(const ModuleDef& def);

  py::module_ root_;
  std::string mount_;
  py::object loader_;
  py::object origin_;
  const ModuleDef* defs_;
  size_t count_;
  std::vector<std::string> registered_;
};

// Module-body helpers: each binds names in the module in the order given,
// one as soon as its import succeeded, as an import statement does.
//   import_module(m, "numpy", "np")                import numpy as np
//   from_import(m, "typing", {"List", "Tuple"})    from typing import List, Tuple
//   from_import(m, "pyspark.sql.functions", {"max as spark_max"})
void import_module(py::module_& into, const char* module, const char* as = nullptr);
void from_import(py::module_& into, const char* module, std::initializer_list<const char*> names);
void from_import(py::module_& into, py::module_ source, std::initializer_list<const char*> names);

// __all__ = [names...]
void set_all(py::module_& into, std::initializer_list<const char*> names);

// Create a module-level function from its declaration and bind it; with a
// `decorator`, as a decorated `def`: bind what the decorator makes of it.
py::object define(py::module_& into, const Decl& decl, py::handle decorator = py::handle());

// A module-level name looked up at call time in the module that defines the
// running function, so that rebinding the name is seen.
py::object global(const Call& call, const char* name);

}  // namespace zrt
