#include "function.hpp"
#include "pyops.hpp"

#include <pthread.h>
#include <structmember.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace zrt {

namespace {

// ---------------------------------------------------------------------------
// Parsed declaration
// ---------------------------------------------------------------------------

struct Param {
  std::string name;
  Kind kind;
  std::string annotation;  // expression text; empty: none
  std::string default_;    // expression text; empty: none
};

struct Spec {
  const Decl* decl = nullptr;
  std::vector<Param> params;
  std::string returns;           // expression text; empty: none
  Py_ssize_t n_positional = 0;   // positional-or-keyword parameters
  Py_ssize_t var_positional = -1;
  Py_ssize_t var_keyword = -1;
  std::vector<PyObject*> names;  // interned parameter names (immortal)
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// Walks `s` and reports top-level positions (outside brackets and string
// literals) to `on`; stops when `on` returns true.
template <typename F>
void scan_top_level(const std::string& s, F on) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (depth == 0 && on(i, c)) return;
  }
}

[[noreturn]] void bad_decl(const Decl& d, const char* why) {
  throw std::logic_error(std::string("declaration of ") + d.name + ": " + why);
}

std::unique_ptr<Spec> parse(const Decl& d) {
  auto spec = std::make_unique<Spec>();
  spec->decl = &d;
  std::string sig = trim(d.signature);
  if (sig.empty() || sig[0] != '(') bad_decl(d, "signature must start with '('");
  // Find the ')' that closes the parameter list.
  int depth = 0;
  size_t close = std::string::npos;
  char quote = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) { close = i; break; }
    }
  }
  if (close == std::string::npos) bad_decl(d, "unbalanced signature");
  std::string inner = sig.substr(1, close - 1);
  std::string rest = trim(sig.substr(close + 1));
  if (!rest.empty()) {
    if (rest.rfind("->", 0) != 0) bad_decl(d, "text after the parameter list");
    spec->returns = trim(rest.substr(2));
  }

  std::vector<std::string> parts;
  size_t start = 0;
  scan_top_level(inner, [&](size_t i, char c) {
    if (c == ',') { parts.push_back(trim(inner.substr(start, i - start))); start = i + 1; }
    return false;
  });
  parts.push_back(trim(inner.substr(start)));

  bool keyword_only = false;
  for (auto& part : parts) {
    if (part.empty()) continue;
    if (part == "*") { keyword_only = true; continue; }
    Param p;
    p.kind = keyword_only ? Kind::KeywordOnly : Kind::Positional;
    if (part.rfind("**", 0) == 0) { p.kind = Kind::VarKeyword; part = part.substr(2); }
    else if (part[0] == '*') { p.kind = Kind::VarPositional; part = part.substr(1); keyword_only = true; }
    size_t colon = std::string::npos, equals = std::string::npos;
    scan_top_level(part, [&](size_t i, char c) {
      if (c == ':' && colon == std::string::npos && equals == std::string::npos) colon = i;
      if (c == '=' && equals == std::string::npos) {
        char prev = i ? part[i - 1] : 0, next = i + 1 < part.size() ? part[i + 1] : 0;
        if (next != '=' && prev != '=' && prev != '<' && prev != '>' && prev != '!') equals = i;
      }
      return false;
    });
    size_t name_end = std::min(colon, equals);
    p.name = trim(part.substr(0, name_end));
    if (colon != std::string::npos)
      p.annotation = trim(part.substr(colon + 1, (equals == std::string::npos ? part.size() : equals) - colon - 1));
    if (equals != std::string::npos) p.default_ = trim(part.substr(equals + 1));
    if (p.name.empty()) bad_decl(d, "parameter without a name");
    spec->params.push_back(std::move(p));
  }

  bool seen_default = false;
  for (size_t i = 0; i < spec->params.size(); ++i) {
    const Param& p = spec->params[i];
    switch (p.kind) {
      case Kind::Positional:
        if (spec->var_positional >= 0 || spec->var_keyword >= 0) bad_decl(d, "parameter order");
        if (!p.default_.empty()) seen_default = true;
        else if (seen_default) bad_decl(d, "non-default parameter follows default parameter");
        ++spec->n_positional;
        break;
      case Kind::VarPositional: spec->var_positional = (Py_ssize_t)i; break;
      case Kind::VarKeyword: spec->var_keyword = (Py_ssize_t)i; break;
      case Kind::KeywordOnly: break;
    }
    PyObject* name = PyUnicode_InternFromString(p.name.c_str());
    if (!name) throw py::error_already_set();
    spec->names.push_back(name);  // kept for the life of the process
  }
  return spec;
}

// Declarations are static data; their parsed form is made once and kept.
const Spec& spec_for(const Decl& d) {
  static std::mutex lock;
  static std::unordered_map<const Decl*, std::unique_ptr<Spec>> cache;
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(&d);
  if (it != cache.end()) return *it->second;
  return *cache.emplace(&d, parse(d)).first->second;
}

// ---------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const Spec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;     // tuple or NULL
  PyObject* kwdefaults;   // dict or NULL
  PyObject* annotations;  // dict
  PyObject* dict;
  PyObject* closure;      // tuple or NULL (not nested)
  PyObject* classcell;    // a method's __class__ cell, or NULL
  PyObject* globals;      // dict
  PyObject* signature;    // explicit __signature__ or NULL
  PyObject* weakrefs;
};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

std::string repr_join(const std::vector<PyObject*>& names) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c' -- the interpreter's own wording.
  auto quoted = [](PyObject* n) { return std::string("'") + PyUnicode_AsUTF8(n) + "'"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " and " + quoted(names[1]);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    if (i + 1 == names.size()) out += "and ";
    out += quoted(names[i]);
  }
  return out;
}

void missing_error(FunctionObject* f, const std::vector<PyObject*>& names, const char* kind) {
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname,
               (Py_ssize_t)names.size(), kind, names.size() == 1 ? "" : "s",
               repr_join(names).c_str());
}

void too_many_positional(FunctionObject* f, Py_ssize_t given, Py_ssize_t kwonly_given) {
  const Spec& s = *f->spec;
  Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
  if (defcount > s.n_positional) defcount = s.n_positional;
  std::string sig;
  bool plural;
  if (defcount) {
    plural = true;
    sig = "from " + std::to_string(s.n_positional - defcount) + " to " + std::to_string(s.n_positional);
  } else {
    plural = s.n_positional != 1;
    sig = std::to_string(s.n_positional);
  }
  std::string kwonly;
  if (kwonly_given)
    kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
             std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
  PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", f->qualname,
               sig.c_str(), plural ? "s" : "", given, kwonly.c_str(),
               given == 1 && !kwonly_given ? "was" : "were");
}

Py_ssize_t find_param(const Spec& s, PyObject* key) {
  for (size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == key) return (Py_ssize_t)i;
  for (size_t i = 0; i < s.names.size(); ++i) {
    int eq = PyUnicode_Compare(s.names[i], key);
    if (eq == 0) return (Py_ssize_t)i;
    if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  return -1;
}

// Bind the arguments of a call as the interpreter binds them for a `def`
// function; on failure set the interpreter's own TypeError and return false.
bool bind(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames, Call& call) {
  const Spec& s = *f->spec;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t npos = s.n_positional;
  Py_ssize_t ncopy = nargs < npos ? nargs : npos;
  for (Py_ssize_t i = 0; i < ncopy; ++i) call.slot(i) = py::reinterpret_borrow<py::object>(args[i]);
  if (s.var_positional >= 0) {
    Py_ssize_t extra = nargs > npos ? nargs - npos : 0;
    PyObject* t = PyTuple_New(extra);
    if (!t) return false;
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[npos + i]));
    call.slot(s.var_positional) = py::reinterpret_steal<py::object>(t);
  }
  PyObject* kwdict = nullptr;
  if (s.var_keyword >= 0) {
    kwdict = PyDict_New();
    if (!kwdict) return false;
    call.slot(s.var_keyword) = py::reinterpret_steal<py::object>(kwdict);
  }
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      Py_ssize_t idx = find_param(s, key);
      if (idx >= 0 && (s.params[idx].kind == Kind::Positional || s.params[idx].kind == Kind::KeywordOnly)) {
        if (call[idx]) {
          PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
          return false;
        }
        call.slot(idx) = py::reinterpret_borrow<py::object>(value);
      } else if (kwdict) {
        if (PyDict_SetItem(kwdict, key, value) < 0) return false;
      } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
        return false;
      }
    }
  }
  if (nargs > npos && s.var_positional < 0) {
    Py_ssize_t kwonly_given = 0;
    for (size_t i = 0; i < s.params.size(); ++i)
      if (s.params[i].kind == Kind::KeywordOnly && call[i]) ++kwonly_given;
    too_many_positional(f, nargs, kwonly_given);
    return false;
  }
  // The tuple read is held, so a rebinding of __defaults__ cannot free it.
  py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
  Py_ssize_t ndef = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = 0; i < npos; ++i) {
    if (call[i]) continue;
    Py_ssize_t d = i - (npos - ndef);
    if (d >= 0) call.slot(i) = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), d));
    else missing.push_back(s.names[i]);
  }
  if (!missing.empty()) { missing_error(f, missing, "positional"); return false; }
  py::object kwdefaults = py::reinterpret_borrow<py::object>(f->kwdefaults);
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (s.params[i].kind != Kind::KeywordOnly || call[i]) continue;
    PyObject* d = kwdefaults ? PyDict_GetItemWithError(kwdefaults.ptr(), s.names[i]) : nullptr;
    if (d) call.slot(i) = py::reinterpret_borrow<py::object>(d);
    else if (PyErr_Occurred()) return false;
    else missing.push_back(s.names[i]);
  }
  if (!missing.empty()) { missing_error(f, missing, "keyword-only"); return false; }
  return true;
}

// Leaves the interpreter's recursion guard on every way out of a call.
struct RecursionGuard {
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// ---------------------------------------------------------------------------
// The C stack
// ---------------------------------------------------------------------------

// A native call takes far more C stack than a Python frame (the body, the
// pybind11 calls it makes, the interpreter's C calls between two native
// levels), so the interpreter's recursion counter alone lets a deep
// recursion overflow a small thread stack (threading.stack_size) before it
// counts to its limit. Each thread's stack bounds are read once; a call
// refuses to start when fewer than `margin` bytes are left below it.
struct StackBounds {
  uintptr_t low = 0;    // lowest usable address
  uintptr_t limit = 0;  // a call below this address refuses to start
  uintptr_t high = 0;   // one past the highest; 0: not known
};

// Counts the ends of threads that made a native call, and forks. A thread's
// pthread_t is reused once it ends, and the new thread's stack can lie inside
// the old one's range (a large stack is unmapped and a smaller one mapped at
// its top): the last caller's bounds stay valid only while this count does.
std::atomic<uint64_t> g_thread_ends{0};

// Each thread's bounds, read on its first native call. The thread's end
// counts once it has read them; it runs before the thread library can free
// or reuse the stack.
struct ThreadStack {
  StackBounds bounds;
  bool read = false;
  ~ThreadStack() {
    if (read) g_thread_ends.fetch_add(1, std::memory_order_release);
  }
};
thread_local ThreadStack t_stack;

// The thread that made the last native call, its bounds, and the count of
// thread ends when they were taken. Calls start with the GIL held, so one
// thread at a time reads and writes this; a call looks in its thread's own
// storage only after another thread called or a thread ended (a
// thread-local read costs a call into the dynamic loader, about as much
// again as the rest of the check).
struct LastCaller {
  pthread_t thread{};
  uint64_t thread_ends = 0;
  StackBounds bounds;
};
LastCaller g_last;

// In a forked child only the forking thread lives on: the others end
// without running their thread-local destructors, and their stacks go back
// to the thread library. Registered with the function type, before any
// native call.
void count_fork() { g_thread_ends.fetch_add(1, std::memory_order_release); }

// Room kept free below the deepest native call: what raising and unwinding
// RecursionError through every level above needs, with ample reserve for C
// code between two native levels. A quarter of a smaller stack.
constexpr uintptr_t kStackMargin = 128 * 1024;

void set_stack(StackBounds& b, uintptr_t low, size_t size) {
  b.low = low;
  b.limit = low + std::min<uintptr_t>(kStackMargin, size / 4);
  b.high = low + size;
}

StackBounds read_stack_bounds() {
  StackBounds b;
#if defined(__APPLE__)
  pthread_t self = pthread_self();
  uintptr_t high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
  size_t size = pthread_get_stacksize_np(self);
  if (high && size) set_stack(b, high - size, size);
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size)
    set_stack(b, reinterpret_cast<uintptr_t>(addr), size);
  pthread_attr_destroy(&attr);
#endif
  return b;
}

// Whether the calling thread's stack is too close to its end for one more
// native call. A position outside the thread's stack (a stack of another
// kind, switched to by a coroutine library) is not judged.
inline bool stack_nearly_exhausted() {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  pthread_t self = pthread_self();
  uint64_t ends = g_thread_ends.load(std::memory_order_acquire);
  LastCaller& last = g_last;
  if (!pthread_equal(last.thread, self) || last.thread_ends != ends || here < last.bounds.low ||
      here >= last.bounds.high) {
    ThreadStack& mine = t_stack;
    if (!mine.read) {
      mine.bounds = read_stack_bounds();
      mine.read = true;
    }
    last = {self, ends, mine.bounds};
  }
  return here < last.bounds.limit && here >= last.bounds.low;
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_fn(self);
  // A body that reaches itself again through properties or methods never
  // re-enters Python bytecode, so only these guards turn endless recursion
  // into RecursionError instead of a C stack overflow: the interpreter's
  // counter, and the stack itself where it is small.
  if (stack_nearly_exhausted()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
  }
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  RecursionGuard leave;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Call call(self, f->spec->params.size());
    if (!bind(f, args, nargsf, kwnames, call)) return nullptr;
    py::object result = f->spec->decl->body(call);
    if (!result) Py_RETURN_NONE;
    return result.release().ptr();
  });
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_fn(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  Py_VISIT(f->closure);
  Py_VISIT(f->classcell);
  Py_VISIT(f->globals);
  Py_VISIT(f->signature);
  return 0;
}

// Breaks reference cycles. Name and qualified name are strings and take part
// in no cycle, so they stay until deallocation: a finalizer that still
// reaches a cleared function sees a valid object (None where it held a
// value of its own).
int fn_clear(PyObject* self) {
  FunctionObject* f = as_fn(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->classcell);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->signature);
  return 0;
}

// The trashcan defers the deallocation of objects reached from this one
// once the interpreter is deep in deallocations, so a long chain of
// functions (one holding the next as its __signature__, say) is freed
// without deep C recursion, as a chain of Python functions is.
void fn_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, fn_dealloc)
  if (as_fn(self)->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(as_fn(self)->name);
  Py_CLEAR(as_fn(self)->qualname);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// --- attributes -------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->name, Py_NewRef(v));
  return 0;
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->qualname, Py_NewRef(v));
  return 0;
}
PyObject* or_none(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

PyObject* get_module(PyObject* self, void*) { return or_none(as_fn(self)->module); }
int set_module(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(as_fn(self)->module, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject* get_doc(PyObject* self, void*) { return or_none(as_fn(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(as_fn(self)->doc, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject* get_defaults(PyObject* self, void*) {
  PyObject* d = as_fn(self)->defaults;
  return Py_NewRef(d ? d : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyTuple_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->defaults, Py_XNewRef(v));
  return 0;
}
PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* d = as_fn(self)->kwdefaults;
  return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->kwdefaults, Py_XNewRef(v));
  return 0;
}
PyObject* get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_fn(self);
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->annotations, Py_XNewRef(v));
  return 0;
}
PyObject* get_globals(PyObject* self, void*) { return or_none(as_fn(self)->globals); }

// The signature is built from the declaration and the current defaults and
// annotations, so writes to __defaults__ or __annotations__ show in it. The
// tuple and mappings read are held for the whole build: building parameters
// and reading annotations calls back into Python, which may rebind them.
py::object build_signature(FunctionObject* f) {
  py::module_ inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object empty = Parameter.attr("empty");
  const Spec& s = *f->spec;
  py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
  py::object kwdefaults = py::reinterpret_borrow<py::object>(f->kwdefaults);
  py::object ann = f->annotations ? py::reinterpret_borrow<py::object>(f->annotations) : py::object(py::dict());
  Py_ssize_t ndef = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
  auto annotation = [&](py::handle key) -> py::object {
    int has = PyDict_Contains(ann.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::object(ann[key]) : empty;
  };
  py::list params;
  for (size_t i = 0; i < s.params.size(); ++i) {
    py::handle name(s.names[i]);
    py::object kind;
    py::object def = empty;
    switch (s.params[i].kind) {
      case Kind::Positional: {
        kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        Py_ssize_t d = (Py_ssize_t)i - (s.n_positional - ndef);
        if (d >= 0) def = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), d));
        break;
      }
      case Kind::VarPositional: kind = Parameter.attr("VAR_POSITIONAL"); break;
      case Kind::KeywordOnly: {
        kind = Parameter.attr("KEYWORD_ONLY");
        PyObject* d = kwdefaults ? PyDict_GetItemWithError(kwdefaults.ptr(), name.ptr()) : nullptr;
        if (d) def = py::reinterpret_borrow<py::object>(d);
        else if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      case Kind::VarKeyword: kind = Parameter.attr("VAR_KEYWORD"); break;
    }
    py::object a = annotation(name);
    params.append(Parameter(name, kind, py::arg("default") = def, py::arg("annotation") = a));
  }
  py::object ret = annotation(py::str("return"));
  if (ret.is(empty)) ret = inspect.attr("Signature").attr("empty");
  return inspect.attr("Signature")(params, py::arg("return_annotation") = ret);
}
PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_fn(self);
  if (f->signature) return Py_NewRef(f->signature);
  return guarded<PyObject*>(nullptr, [f] { return build_signature(f).release().ptr(); });
}
int set_signature(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(as_fn(self)->signature, v == Py_None ? nullptr : Py_XNewRef(v));
  return 0;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The reconstructor bound in the root of `module`'s package that is loaded
// now: on the way down the dotted name in sys.modules, the first module whose
// namespace holds it. With none loaded, the module is imported first, as
// pickle imports the module of what it pickles by reference.
py::object loaded_reconstructor(const std::string& module) {
  for (int imported = 0; imported < 2; ++imported) {
    if (imported) py::module_::import(module.c_str());
    PyObject* modules = PyImport_GetModuleDict();
    for (size_t end = module.find('.');; end = module.find('.', end + 1)) {
      py::str name(module.substr(0, end));
      PyObject* m = PyDict_GetItemWithError(modules, name.ptr());
      if (!m && PyErr_Occurred()) throw py::error_already_set();
      if (m && PyModule_Check(m)) {
        PyObject* fn = PyDict_GetItemString(PyModule_GetDict(m), kReconstructor.name);
        if (fn && is_function(fn) && as_fn(fn)->spec->decl == &kReconstructor)
          return py::reinterpret_borrow<py::object>(fn);
      }
      if (end == std::string::npos) break;
    }
  }
  raise(PyExc_RuntimeError,
        message("nested functions of ", module, " cannot be pickled: no package of it binds ", kReconstructor.name));
}

// Top-level functions pickle by reference (module and qualified name);
// nested ones as a call of the reconstructor with their captured values.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  FunctionObject* f = as_fn(self);
  if (!f->closure) return Py_NewRef(f->qualname);  // a string, never cleared
  return guarded<PyObject*>(nullptr, [f] {
    if (!f->module || !PyUnicode_Check(f->module))
      raise(PyExc_TypeError, "a nested function whose __module__ is not a string cannot be pickled");
    py::object rebuild = loaded_reconstructor(utf8(f->module));
    return checked(Py_BuildValue("(O(OOO))", rebuild.ptr(), f->module, f->qualname, f->closure)).release().ptr();
  });
}

// The copy module treats a function as atomic: a copy, shallow or deep, is
// the function itself, never a new one (a deep copy would copy a nested
// function's captured values, a broadcast variable among them).
PyObject* fn_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                            {"__copy__", fn_copy, METH_NOARGS, nullptr},
                            {"__deepcopy__", fn_copy, METH_O, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void*)fn_dealloc},
        {Py_tp_repr, (void*)fn_repr},
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_traverse, (void*)fn_traverse},
        {Py_tp_clear, (void*)fn_clear},
        {Py_tp_descr_get, (void*)fn_descr_get},
        {Py_tp_getset, fn_getset},
        {Py_tp_methods, fn_methods},
        {0, nullptr}};
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot all_slots[sizeof(slots) / sizeof(slots[0]) + 1];
    size_t n = 0;
    all_slots[n++] = {Py_tp_members, members};
    for (auto& s : slots) all_slots[n++] = s;
    static PyType_Spec spec = {"native_function", sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                   // made only by make_function: never empty
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               all_slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    pthread_atfork(nullptr, nullptr, count_fork);
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

FunctionObject* alloc_function() {
  PyTypeObject* tp = function_type();
  FunctionObject* f = PyObject_GC_New(FunctionObject, tp);
  if (!f) throw py::error_already_set();
  f->vectorcall = fn_vectorcall;
  f->spec = nullptr;
  f->name = f->qualname = f->module = f->doc = nullptr;
  f->defaults = f->kwdefaults = f->annotations = f->dict = f->closure = f->globals = f->signature = nullptr;
  f->classcell = nullptr;
  f->weakrefs = nullptr;
  return f;
}

void track(FunctionObject* f) { PyObject_GC_Track(reinterpret_cast<PyObject*>(f)); }

// The declarations of nested functions by "module\nqualname": the same for
// every import of a module, so registering again changes nothing.
std::map<std::string, const Decl*>& nested_registry() {
  static auto* registry = new std::map<std::string, const Decl*>();
  return *registry;
}

py::object reconstruct(Call& c) {
  return rebuild_nested(utf8(py::str(c[0])), utf8(py::str(c[1])), py::tuple(c[2]));
}

}  // namespace

py::object Call::defining_class() const {
  PyObject* cell = as_fn(fn_)->classcell;
  if (!cell) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
  PyObject* klass = PyCell_GET(cell);
  if (!klass) raise(PyExc_RuntimeError, "super(): empty __class__ cell");
  return py::reinterpret_borrow<py::object>(klass);
}

py::object Call::captured(size_t i) const {
  PyObject* c = as_fn(fn_)->closure;
  if (!c || (Py_ssize_t)i >= PyTuple_GET_SIZE(c)) throw std::logic_error("no such captured value");
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(c, i));
}

py::object make_function(const Decl& decl, const py::dict& globals, const std::string& module,
                         const std::string& qualname, py::handle classcell) {
  const Spec& s = spec_for(decl);
  py::object builtins = py::module_::import("builtins");
  py::object eval = builtins.attr("eval");
  auto evaluate = [&](const std::string& expr) { return eval(py::str(expr), globals); };

  // Evaluate defaults, then annotations, in declaration order, as a def does.
  py::list defaults;
  py::dict kwdefaults;
  for (const Param& p : s.params) {
    if (p.default_.empty()) continue;
    if (p.kind == Kind::Positional) defaults.append(evaluate(p.default_));
    else kwdefaults[py::str(p.name)] = evaluate(p.default_);
  }
  py::dict annotations;
  for (const Param& p : s.params)
    if (!p.annotation.empty()) annotations[py::str(p.name)] = evaluate(p.annotation);
  if (!s.returns.empty()) annotations["return"] = evaluate(s.returns);

  FunctionObject* f = alloc_function();
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  f->spec = &s;
  f->name = py::str(decl.name).release().ptr();
  f->qualname = py::str(qualname.empty() ? std::string(decl.name) : qualname).release().ptr();
  f->module = py::str(module).release().ptr();
  f->doc = decl.doc ? py::str(decl.doc).release().ptr() : Py_NewRef(Py_None);
  f->defaults = defaults.empty() ? nullptr : py::tuple(defaults).release().ptr();
  f->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
  f->annotations = annotations.release().ptr();
  f->globals = Py_NewRef(globals.ptr());
  f->classcell = classcell ? Py_NewRef(classcell.ptr()) : nullptr;
  track(f);
  return result;
}

namespace {

// A nested function made in `globals` (its module is `module`), carrying
// the captured values `closure`: it pickles as a call of the package's
// reconstructor with them, so they travel with it (a Spark broadcast
// variable, for instance).
py::object nested_function(const Decl& decl, const py::dict& globals, const std::string& module,
                           const std::string& qualname, py::tuple closure) {
  py::object fn = make_function(decl, globals, module, qualname);
  as_fn(fn.ptr())->closure = closure.release().ptr();
  return fn;
}

}  // namespace

py::object make_nested(const Call& outer, const Decl& decl, const char* qualname, py::tuple closure) {
  py::dict globals = outer.function().attr("__globals__");
  py::object module = globals["__name__"];
  return nested_function(decl, globals, utf8(module), qualname, std::move(closure));
}

void register_nested(const std::string& module, const char* qualname, const Decl& decl) {
  nested_registry()[module + "\n" + qualname] = &decl;
}

py::object rebuild_nested(const std::string& module, const std::string& qualname, py::tuple closure) {
  // Importing the module registers its nested functions; the module in
  // sys.modules is the namespace they are made in.
  py::module_ m = py::module_::import(module.c_str());
  auto& reg = nested_registry();
  auto it = reg.find(module + "\n" + qualname);
  if (it == reg.end()) raise(PyExc_LookupError, message("no nested function ", qualname, " in ", module));
  return nested_function(*it->second, m.attr("__dict__"), module, qualname, std::move(closure));
}

const Decl kReconstructor = {"_closure", "(module, qualname, closure)",
                             "Rebuild a nested function of the package with its captured values.", reconstruct};

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

void raise(PyObject* type, const char* text) {
  raise(type, message(text));
}

void raise(PyObject* type, py::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

void raise_import_error(py::handle message, py::handle name, py::handle path) {
  PyErr_SetImportError(message.ptr(), name.ptr(), path.ptr());
  throw py::error_already_set();
}

void raise_while_handling(const py::error_already_set& handled, PyObject* type, py::handle message) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  // PyErr_SetObject would chain to the exception the *caller* is handling,
  // if any; the exception handled here is the context, as in a `def`.
  PyException_SetContext(error.ptr(), handled.value().inc_ref().ptr());
  PyObject* error_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  PyObject* tb = PyException_GetTraceback(error.ptr());
  PyErr_Restore(error_type, error.release().ptr(), tb);
  throw py::error_already_set();
}

}  // namespace zrt
