// Test-only module: internal routines of Kestrel, callable from the tests.
#include <cstring>

#include "capi/boundary.hpp"
#include "strategy/money.hpp"

namespace {

// round2_many(buffer of doubles) -> bytes of the same doubles rounded by the
// module's money rounding (its native path with its fallback).
PyObject* round2_many(PyObject*, PyObject* arg) {
  return capi::guarded([&] {
    Py_buffer view;
    capi::check_status(PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE));
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.len % static_cast<Py_ssize_t>(sizeof(double)) != 0) {
      capi::raise(PyExc_ValueError, "buffer length is not a multiple of 8");
    }
    capi::Ref out = capi::check(PyBytes_FromStringAndSize(nullptr, view.len));
    const auto* in = static_cast<const char*>(view.buf);
    char* dst = PyBytes_AS_STRING(out.get());
    for (Py_ssize_t off = 0; off < view.len; off += sizeof(double)) {
      double x = 0;
      std::memcpy(&x, in + off, sizeof x);
      const double r = kestrel::round2(x);
      std::memcpy(dst + off, &r, sizeof r);
    }
    return out;
  });
}

// round2(x): the module's money rounding of any Python number.
PyObject* round2_object(PyObject*, PyObject* arg) {
  return capi::guarded([&] { return kestrel::round2(arg); });
}

PyMethodDef methods[] = {
    {"round2_many", round2_many, METH_O, nullptr},
    {"round2", round2_object, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kestrel_probe",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = slots,
};

}  // namespace

PyMODINIT_FUNC PyInit_kestrel_probe() { return PyModuleDef_Init(&definition); }
