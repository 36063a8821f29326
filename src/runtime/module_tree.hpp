// The package's modules inside one extension. The extension module is the
// package root; its submodules are found and loaded through the import
// system, as a Python package's are: the package's loader, one object in
// sys.meta_path, answers for the modules below a root of this extension in
// sys.modules. Module locks, `_initializing`, the parent attribute, reload
// and re-import are therefore the import system's own.
#pragma once

#include "function.hpp"

#include <initializer_list>
#include <string>

namespace zrt {

class Tree;

struct ModuleDef {
  const char* name;  // relative to the mount point; "" is the package root
  bool package;
  void (*exec)(Tree& tree, py::module_& module);
};

// What a module body sees of the package: the mount point (the root's full
// name) and its sibling modules.
class Tree {
 public:
  explicit Tree(std::string mount) : mount_(std::move(mount)) {}

  // The package module `rel` ("utils", "datasets.builders"), imported as a
  // relative import would: through the import system, which loads it (and
  // its parents) or waits while another thread loads it.
  py::module_ load(const std::string& rel) const;

  const std::string& mount() const { return mount_; }

 private:
  std::string mount_;
};

// The extension module's definition, for PyInit_<name> to return through
// PyModuleDef_Init; `modules` lists the package's modules, the root ("")
// first, and each module's body runs in the order the bodies' own imports
// ask for them. Made once per process; later calls return the same.
//
// Its create step makes the root a package before the import system
// registers it (so a submodule can be found from then on), its exec step
// takes the mount point from the root's spec name and runs the root's body.
// If that fails, every submodule loaded under this root during its import is
// removed from sys.modules again, so that a later import starts clean, and
// the error passes unchanged.
PyModuleDef* package_def(const char* name, const ModuleDef* modules, size_t count);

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
