// The interpreter that `make test-asan` runs the suite under: CPython's own
// main(), linked with the AddressSanitizer and UndefinedBehaviorSanitizer
// runtimes so that they come before every other library of the process, as
// the runtimes need, without preloading them into every program the tests
// start.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int Py_BytesMain(int argc, char** argv);

namespace {

// The value of `key` in a sanitizer option string ("a=1:b=2"), or "".
std::string option_value(std::string_view options, std::string_view key) {
    while (!options.empty()) {
        std::size_t end = options.find(':');
        std::string_view option = options.substr(0, end);
        if (option.size() > key.size() && option.substr(0, key.size()) == key &&
            option[key.size()] == '=') {
            return std::string(option.substr(key.size() + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        options.remove_prefix(end + 1);
    }
    return {};
}

// UBSan keeps a report file of its own beside ASan's, but the call with which
// it applies UBSAN_OPTIONS' log_path at start-up binds to ASan's copy of that
// function, so its reports would stay on stderr, where pytest's capture, or a
// test that reads a child's output, can swallow them. Its own copy is reached
// through its own handle.
void apply_ubsan_log_path() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    std::string path = option_value(options != nullptr ? options : "", "log_path");
    if (path.empty()) {
        return;
    }
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == nullptr) {
        return;
    }
    if (void* set_path = dlsym(ubsan, "__sanitizer_set_report_path")) {
        reinterpret_cast<void (*)(const char*)>(set_path)(path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    apply_ubsan_log_path();
    return Py_BytesMain(argc, argv);
}
