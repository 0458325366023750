// The library is also a CPython extension module with one function,
// abi_info_py. It must load into plain C processes too, so it links no
// libpython: every CPython symbol it uses is a weak reference, left null
// until an interpreter imports the module and supplies it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include "abi/export.h"

#pragma weak PyCMethod_New
#pragma weak PyErr_NewException
#pragma weak PyErr_NoMemory
#pragma weak PyErr_Occurred
#pragma weak PyErr_Fetch
#pragma weak PyErr_Print
#pragma weak PyErr_Restore
#pragma weak PyErr_SetString
#pragma weak PyExc_BaseException
#pragma weak PyExc_ImportError
#pragma weak PyExc_SystemError
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_GetID
#pragma weak PyList_Append
#pragma weak PyList_New
#pragma weak PyModule_Create2
#pragma weak PyModule_GetNameObject
#pragma weak PyObject_SetAttr
#pragma weak PyUnicode_FromString
#pragma weak PyUnicode_FromStringAndSize
#pragma weak _Py_Dealloc

namespace lx::python {
namespace {

constexpr char ABI_TEXT[] = "lumbravexion_tessel c-api+pyxt";
constexpr char FUNCTION_NAME[] = "abi_info_py";

PyObject* abi_info_py(PyObject*, PyObject*) noexcept;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "lumbravexion_tessel", "", 0, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

// The docstring form "name()\n--\n\n" gives the text signature "()" and no
// documentation text.
PyMethodDef abi_info_def = {FUNCTION_NAME, abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"};

// Guards the one module object of the process and the interpreter that
// created it; imports from several threads see the same object.
std::mutex init_mu;
bool have_interp = false;
std::int64_t first_interp = 0;
PyObject* module_obj = nullptr;
PyObject* fault_type = nullptr;

[[noreturn]] void panic() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

// Raises an internal fault in Python as an exception that ordinary
// `except Exception` handlers do not swallow.
void raise_fault(const char* what) {
  if (fault_type == nullptr) {
    fault_type = PyErr_NewException("lumbravexion_tessel.InternalFault", PyExc_BaseException,
                                    nullptr);
    if (fault_type == nullptr) return;
  }
  PyErr_SetString(fault_type, what);
}

template <class F>
PyObject* at_boundary(F body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      raise_fault(e.what());
    } catch (...) {
      panic();
    }
  } catch (...) {
    try {
      raise_fault("internal fault");
    } catch (...) {
      panic();
    }
  }
  return nullptr;
}

PyObject* abi_info_py(PyObject*, PyObject*) noexcept {
  return at_boundary([]() -> PyObject* {
    PyObject* text = PyUnicode_FromStringAndSize(ABI_TEXT, sizeof ABI_TEXT - 1);
    if (text == nullptr) {
      PyErr_Print();
      raise_fault("abi_info_py could not create its text");
    }
    return text;
  });
}

// Adds abi_info_py and __all__ to a new module. False with a Python error set.
bool populate(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  PyObject* fn = PyCMethod_New(&abi_info_def, module, name, nullptr);
  Py_DECREF(name);
  if (fn == nullptr) return false;
  PyObject* fn_name = PyUnicode_FromString(FUNCTION_NAME);
  PyObject* all_name = PyUnicode_FromString("__all__");
  PyObject* all = PyList_New(0);
  const bool ok = fn_name != nullptr && all_name != nullptr && all != nullptr &&
                  PyObject_SetAttr(module, fn_name, fn) == 0 &&
                  PyList_Append(all, fn_name) == 0 && PyObject_SetAttr(module, all_name, all) == 0;
  Py_XDECREF(all);
  Py_XDECREF(all_name);
  Py_XDECREF(fn_name);
  Py_DECREF(fn);
  return ok;
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = interp == nullptr ? -1 : PyInterpreterState_GetID(interp);
  if (id < 0) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "lumbravexion_tessel: no interpreter id");
    }
    return nullptr;
  }
  std::lock_guard lock(init_mu);
  if (!have_interp) {
    have_interp = true;
    first_interp = id;
  } else if (id != first_interp) {
    PyErr_SetString(PyExc_ImportError, "lumbravexion_tessel does not support sub-interpreters");
    return nullptr;
  }
  if (module_obj != nullptr) {
    Py_INCREF(module_obj);
    return module_obj;
  }
  PyObject* module = PyModule_Create2(&module_def, PYTHON_API_VERSION);
  if (module == nullptr) return nullptr;
  if (!populate(module)) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    Py_DECREF(module);
    PyErr_Restore(type, value, trace);
    return nullptr;
  }
  Py_INCREF(module);  // the reference the process keeps
  module_obj = module;
  return module;
}

}  // namespace
}  // namespace lx::python

LX_EXPORT PyObject* PyInit_lumbravexion_tessel() noexcept {
  return lx::python::at_boundary(lx::python::init_module);
}
