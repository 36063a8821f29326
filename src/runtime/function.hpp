// The native function type: a C++ body behind a Python-visible function
// object that looks and behaves like a `def` function to the interpreter,
// to `inspect`, to decorators and to pickle.
#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zrt {

class Call;

// A function body: receives the bound arguments, returns the result or
// throws (py::error_already_set carries a Python exception unchanged).
using Body = py::object (*)(Call&);

// The one declaration of a function. `signature` is written as a Python
// parameter list, e.g. "(df: SparkDataFrame, bins: int = 15) -> int"; its
// annotations and defaults are Python expressions evaluated, once, in the
// namespace of the module that creates the function (as a `def` statement
// evaluates them). A string literal annotation stays text.
struct Decl {
  const char* name;
  const char* signature;
  const char* doc;  // nullptr: no docstring
  Body body;
};

enum class Kind { Positional, VarPositional, KeywordOnly, VarKeyword };

// The bound arguments of one call, in declaration order: `*args` arrives as
// a tuple and `**kwargs` as a dict.
class Call {
 public:
  Call(PyObject* fn, size_t n) : fn_(fn), n_(n) {
    if (n > kInline) big_.resize(n);
    args_ = n > kInline ? big_.data() : small_;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  const py::object& operator[](size_t i) const { return args_[i]; }
  py::object& slot(size_t i) { return args_[i]; }
  size_t size() const { return n_; }
  // The function object being called (for closures and its own metadata).
  py::handle function() const { return fn_; }
  // The values a nested function captured, in capture order.
  py::object captured(size_t i) const;
  // The class whose body defined the running method: what the hidden
  // __class__ cell of a `def` holds, fixed when the class was built.
  // RuntimeError as super() raises it when there is none.
  py::object defining_class() const;

 private:
  static constexpr size_t kInline = 8;  // most declarations fit: no allocation per call
  PyObject* fn_;
  size_t n_;
  py::object small_[kInline];
  std::vector<py::object> big_;
  py::object* args_;
};

// Make a function object from its declaration. `globals` is the namespace
// the declaration's expressions are evaluated in; `qualname` defaults to the
// declared name; `module` is the owning module's full name. `classcell`, a
// cell object, is the method's __class__ cell (ClassBuilder passes it; the
// class fills it when it is created).
py::object make_function(const Decl& decl, const py::dict& globals,
                         const std::string& module,
                         const std::string& qualname = {},
                         py::handle classcell = py::handle());

// A function nested in the running one, as a `def` inside its body makes
// it: in the running function's globals (its module is their __name__),
// with the qualified name `qualname` and the captured values `closure`. It
// pickles as a call of the package's reconstructor with those values, so
// they travel with it (a Spark broadcast variable, for instance).
py::object make_nested(const Call& outer, const Decl& decl, const char* qualname, py::tuple closure);

// Records `decl`, the declaration of a function nested in a function of
// `module`, under the module's name and its qualified name, for
// rebuild_nested.
void register_nested(const std::string& module, const char* qualname, const Decl& decl);

// A nested function of `module` by qualified name, carrying `closure`: made
// from the registered declaration in the namespace of the module registered
// as `module` in sys.modules now (imported if it is not), as a `def` nested
// in a function of that module would be; the body of the reconstructor.
py::object rebuild_nested(const std::string& module, const std::string& qualname,
                          py::tuple closure);

// `_closure(module, qualname, closure)`, the reconstructor of nested
// functions, which each package root binds (define). A nested function
// pickles as a call of the one bound in the root of its package that is
// loaded when it is pickled, found through sys.modules; so what a loaded
// package's functions pickle to depends on no import that came later.
extern const Decl kReconstructor;

bool is_function(py::handle obj);

// Raise a Python exception of `type` with `message` from a body: a literal
// of the package's own, or Python text (see zrt::message in pyops.hpp).
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);

// raise ImportError(message, name=name, path=path); a null handle leaves
// that attribute None.
[[noreturn]] void raise_import_error(py::handle message, py::handle name, py::handle path = py::handle());

// Raise `type(message)` as `raise` inside an `except` block that handles
// `handled` does: the handled exception becomes the new one's __context__.
[[noreturn]] void raise_while_handling(const py::error_already_set& handled, PyObject* type,
                                       py::handle message);

// Runs `f` for a C callback of the interpreter (a slot, getter, setter or
// entry point): no C++ exception escapes it; each becomes the Python
// exception it carries, or a RuntimeError, and `failure` is returned.
template <typename R, typename F>
R guarded(R failure, F&& f) noexcept {
  try {
    return f();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return failure;
}

}  // namespace zrt
