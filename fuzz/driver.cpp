// The libFuzzer entry points of `make fuzz`: an embedded interpreter that runs
// one target of fuzz/harness.py on each input. korvane is built with
// -fsanitize=fuzzer-no-link, so the edges libFuzzer counts are korvane's own;
// the interpreter and uuid.py are not instrumented and add none.
//
// KORVANE_FUZZ_TARGET names the target. A target returns normally, or raises
// when korvane and the standard library's uuid.py disagree; the driver prints
// the traceback and aborts, which libFuzzer reports as a crash with the input.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

PyObject* TARGET = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz driver: %s\n", what);
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* name = std::getenv("KORVANE_FUZZ_TARGET");
    if (name == nullptr) {
        fail("KORVANE_FUZZ_TARGET names no target");
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // libFuzzer handles the signals; the interpreter's own handlers would
    // turn its SIGINT into a KeyboardInterrupt inside a target.
    config.install_signal_handlers = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        fail(status.err_msg != nullptr ? status.err_msg : "the interpreter did not start");
    }
    // korvane is imported here, before the first input, so that its counters
    // are known to libFuzzer from the start.
    PyObject* harness = PyImport_ImportModule("harness");
    if (harness == nullptr) {
        fail("cannot import fuzz/harness.py");
    }
    TARGET = PyObject_GetAttrString(harness, name);
    Py_DECREF(harness);
    if (TARGET == nullptr || !PyCallable_Check(TARGET)) {
        fail("KORVANE_FUZZ_TARGET names no target of fuzz/harness.py");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PyObject* input = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                static_cast<Py_ssize_t>(size));
    if (input == nullptr) {
        fail("cannot make the input");
    }
    PyObject* result = PyObject_CallOneArg(TARGET, input);
    Py_DECREF(input);
    if (result == nullptr) {
        fail("the target failed on this input");
    }
    Py_DECREF(result);
    return 0;
}
