#include "module_tree.hpp"
#include "pyops.hpp"

namespace zrt {

namespace {

// ---------------------------------------------------------------------------
// The extension's definition and its roots
// ---------------------------------------------------------------------------

struct Package {
  PyModuleDef def;
  const ModuleDef* modules;
  size_t count;
};

Package* g_package = nullptr;  // set by package_def, before any import

const Package& package() { return *g_package; }

bool is_root(PyObject* module) {
  return PyModule_Check(module) && PyModule_GetDef(module) == &package().def;
}

// A module of the package below a root that is in sys.modules.
struct Located {
  py::module_ root;
  std::string mount;  // the root's name in sys.modules
  const ModuleDef* def;
};

// Where `fullname` lies in the package: below the nearest name in sys.modules
// that holds a root of this extension, as the import system finds a
// submodule below its parent package. False when no such root is loaded, or
// when the package has no module of that name.
bool locate(const std::string& fullname, Located& out) {
  PyObject* modules = PyImport_GetModuleDict();
  for (size_t dot = fullname.rfind('.'); dot != std::string::npos && dot > 0;
       dot = fullname.rfind('.', dot - 1)) {
    py::str prefix(fullname.substr(0, dot));
    PyObject* m = PyDict_GetItemWithError(modules, prefix.ptr());
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    if (!m || !is_root(m)) continue;
    std::string rel = fullname.substr(dot + 1);
    const Package& p = package();
    for (size_t i = 1; i < p.count; ++i)
      if (rel == p.modules[i].name) {
        out = {py::reinterpret_borrow<py::module_>(m), fullname.substr(0, dot), &p.modules[i]};
        return true;
      }
    return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The package's loader: a finder and loader in the import system's protocol,
// one object for the process, in sys.meta_path. It keeps no state: what it
// needs is the root in sys.modules and the module table.
// ---------------------------------------------------------------------------

// find_spec(fullname, path=None, target=None): a spec whose loader is this
// object, with the extension's file as origin, for a module of a loaded
// package; None for any other name. Its loader state names (weakly) the root
// the module is loaded under, for the clean-up after a failed root.
py::object find_spec(PyObject* self, const std::string& fullname) {
  Located at;
  if (!locate(fullname, at)) return py::none();
  py::object spec = py::module_::import("importlib.machinery")
                        .attr("ModuleSpec")(fullname, py::handle(self),
                                            py::arg("origin") = at.root.attr("__spec__").attr("origin"),
                                            py::arg("loader_state") = py::weakref(at.root),
                                            py::arg("is_package") = at.def->package);
  spec.attr("has_location") = true;
  return spec;
}

// exec_module(module): runs the module's body in `module`, a new module or,
// for reload, the one already registered.
void exec_module(py::module_ module) {
  std::string name = utf8(module.attr("__name__"));
  Located at;
  if (!locate(name, at)) raise(PyExc_ImportError, message("no package loaded that has a module ", name));
  module.attr("__builtins__") = py::module_::import("builtins");
  Tree tree(at.mount);
  at.def->exec(tree, module);
}

PyObject* loader_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fullname", "path", "target", nullptr};
  PyObject *fullname, *path = Py_None, *target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char**>(keywords), &fullname,
                                   &path, &target))
    return nullptr;
  // A name that is not UTF-8 (a lone surrogate) names none of ours.
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(fullname, &size);
  if (!name) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return guarded<PyObject*>(nullptr, [&] {
    return find_spec(self, std::string(name, static_cast<size_t>(size))).release().ptr();
  });
}

// The import system makes the module object itself.
PyObject* loader_create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* loader_exec_module(PyObject*, PyObject* module) {
  return guarded<PyObject*>(nullptr, [module] {
    exec_module(py::reinterpret_borrow<py::module_>(module));
    return Py_NewRef(Py_None);
  });
}

PyMethodDef loader_methods[] = {
    {"find_spec", (PyCFunction)(void (*)(void))loader_find_spec, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", loader_create_module, METH_O, nullptr},
    {"exec_module", loader_exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The one loader of the process, made with its type on first use, when the
// first root is created; the type is named in that root's module.
PyObject* loader(const std::string& mount) {
  static PyObject* instance = [&mount] {
    static std::string name = mount + ".package_loader";
    static PyType_Slot slots[] = {{Py_tp_methods, loader_methods}, {0, nullptr}};
    static PyType_Spec spec = {name.c_str(), sizeof(PyObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release().ptr());
    PyObject* obj = PyObject_New(PyObject, type);
    if (!obj) throw py::error_already_set();
    return obj;  // kept for the life of the process
  }();
  return instance;
}

// The loader joins sys.meta_path at the end, after the finders of files:
// a root's __path__ is empty, so they never answer for its modules, and
// imports they do answer never reach it. Joined again only if removed.
void join_meta_path(const std::string& mount) {
  PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
  if (!meta_path) raise(PyExc_RuntimeError, "sys.meta_path is missing");
  PyObject* self = loader(mount);
  if (!contains(meta_path, self) && PyList_Append(meta_path, self) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// The root: create and exec steps
// ---------------------------------------------------------------------------

// A package from the moment the import system registers it: another thread
// may import a submodule while the root's body has not started yet.
PyObject* create_root(PyObject* spec, PyModuleDef*) {
  return guarded<PyObject*>(nullptr, [spec] {
    py::handle s(spec);
    join_meta_path(utf8(s.attr("name")));
    if (s.attr("submodule_search_locations").is_none()) s.attr("submodule_search_locations") = py::list();
    return checked(PyModule_NewObject(s.attr("name").ptr())).release().ptr();
  });
}

// spec._initializing: the module is being loaded now.
bool initializing(py::handle spec) {
  return !spec.is_none() && truthy(py::getattr(spec, "_initializing", py::bool_(false)));
}

// Removes from sys.modules every submodule loaded under `root` and finished
// (one that another thread is still loading is left to that import). Runs
// while the root's error is held by a C++ exception; its own errors are
// dropped so that this error is the one that passes.
void forget_loaded(py::handle root, const std::string& mount) {
  PyObject* modules = PyImport_GetModuleDict();
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(modules));
  if (!items) {
    PyErr_Clear();
    return;
  }
  std::string prefix = mount + ".";
  for (py::handle item : items) {
    try {
      py::handle name = PyTuple_GET_ITEM(item.ptr(), 0), module = PyTuple_GET_ITEM(item.ptr(), 1);
      if (!PyUnicode_Check(name.ptr()) || utf8(name).rfind(prefix, 0) != 0) continue;
      py::object spec = py::getattr(module, "__spec__", py::none());
      py::object state = py::getattr(spec, "loader_state", py::none());
      if (!PyWeakref_CheckRef(state.ptr()) || !state().is(root)) continue;
      if (initializing(spec)) continue;
      if (PyDict_GetItemWithError(modules, name.ptr()) == module.ptr() && PyDict_DelItem(modules, name.ptr()) < 0)
        throw py::error_already_set();
    } catch (py::error_already_set&) {
    }
  }
}

int exec_root(PyObject* self) {
  return guarded<int>(-1, [self] {
    // pybind11 makes its internals on first use. Made here, they never have
    // to be made while a body fails at the recursion limit, when building
    // them would itself recurse without end.
    py::detail::get_internals();
    py::module_ root = py::reinterpret_borrow<py::module_>(self);
    root.attr("__builtins__") = py::module_::import("builtins");
    std::string mount = utf8(root.attr("__spec__").attr("name"));
    Tree tree(mount);
    try {
      package().modules[0].exec(tree, root);
    } catch (...) {
      forget_loaded(root, mount);
      throw;
    }
    return 0;
  });
}

PyModuleDef_Slot root_slots[] = {{Py_mod_create, (void*)create_root},
                                 {Py_mod_exec, (void*)exec_root},
#if PY_VERSION_HEX >= 0x030C0000
                                 {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
                                 {0, nullptr}};

// ---------------------------------------------------------------------------
// A module whose lock another thread holds
// ---------------------------------------------------------------------------

bool is_deadlock(const py::error_already_set& e) {
  py::object deadlock = py::getattr(py::module_::import("importlib._bootstrap"), "_DeadlockError", py::none());
  return !deadlock.is_none() && e.matches(deadlock);
}

// Loads `full`, a module of the package, as the import system loads a module
// but without its module lock, which another thread holds.
py::module_ load_past_lock(const std::string& full, const std::string& mount) {
  py::object spec = find_spec(loader(mount), full);
  if (spec.is_none()) raise(PyExc_ModuleNotFoundError, message("No module named '", full, "'"));
  py::module_ module = py::module_::import("importlib.util").attr("module_from_spec")(spec);
  py::str name(full);
  PyObject* modules = PyImport_GetModuleDict();
  // Set before the module is registered: another thread that imports it
  // meanwhile waits until it is loaded, as for any module being loaded.
  spec.attr("_initializing") = true;
  if (PyDict_SetItem(modules, name.ptr(), module.ptr()) < 0) throw py::error_already_set();
  try {
    exec_module(module);
  } catch (...) {
    // Only C calls here: nothing may replace the error in flight.
    if (PyDict_GetItemWithError(modules, name.ptr()) == module.ptr() && PyDict_DelItem(modules, name.ptr()) < 0)
      PyErr_Clear();
    if (PyObject_SetAttrString(spec.ptr(), "_initializing", Py_False) < 0) PyErr_Clear();
    throw;
  }
  spec.attr("_initializing") = false;
  size_t dot = full.rfind('.');
  PyObject* parent = PyDict_GetItemString(modules, full.substr(0, dot).c_str());
  if (parent) py::setattr(parent, full.substr(dot + 1).c_str(), module);
  return module;
}

}  // namespace

PyModuleDef* package_def(const char* name, const ModuleDef* modules, size_t count) {
  static Package made = {{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, root_slots, nullptr, nullptr, nullptr},
                         modules,
                         count};
  g_package = &made;
  return &made.def;
}

py::module_ Tree::load(const std::string& rel) const {
  std::string full = mount_ + "." + rel;
  try {
    return py::module_::import(full.c_str());
  } catch (py::error_already_set& e) {
    // The import system takes a module's lock before it imports the
    // module's parents. A thread that began importing this module before
    // the package's root was registered holds that lock while it waits for
    // the root, which this thread is importing, and the import system
    // reports the deadlock here. Once it has the root, that thread takes
    // the module from sys.modules, so this thread loads it.
    if (!is_deadlock(e) || PyDict_GetItemString(PyImport_GetModuleDict(), full.c_str())) throw;
    return load_past_lock(full, mount_);
  }
}

namespace {

// `from source import name`, as the interpreter runs it: the module's
// attribute, else its submodule of that name in sys.modules (a circular
// import), else ImportError with the interpreter's own text.
py::object import_from(py::handle source, const std::string& name) {
  py::str attr(name);
  PyObject* value = PyObject_GetAttr(source.ptr(), attr.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object package = py::getattr(source, "__name__", py::none());
  if (PyUnicode_Check(package.ptr())) {
    py::str submodule = message(package, ".", attr);
    PyObject* found = PyImport_GetModule(submodule.ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    package = py::str("<unknown module name>");
  }
  PyObject* path = PyModule_Check(source.ptr()) ? PyModule_GetFilenameObject(source.ptr()) : nullptr;
  if (!path || !PyUnicode_Check(path)) {
    PyErr_Clear();
    Py_XDECREF(path);
    raise_import_error(message("cannot import name ", py::repr(attr), " from ", py::repr(package), " (unknown location)"),
                       package);
  }
  py::object where = py::reinterpret_steal<py::object>(path);
  if (initializing(py::getattr(source, "__spec__", py::none())))
    raise_import_error(message("cannot import name ", py::repr(attr), " from partially initialized module ",
                               py::repr(package), " (most likely due to a circular import) (", where, ")"),
                       package, where);
  raise_import_error(message("cannot import name ", py::repr(attr), " from ", py::repr(package), " (", where, ")"),
                     package, where);
}

void bind_from(py::module_& into, py::handle source, const char* spec) {
  std::string s(spec);
  std::string name = s, as = s;
  size_t pos = s.find(" as ");
  if (pos != std::string::npos) {
    name = s.substr(0, pos);
    as = s.substr(pos + 4);
  }
  into.attr(as.c_str()) = import_from(source, name);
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
  py::object fn = make_function(decl, into.attr("__dict__"), utf8(into.attr("__name__")));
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
