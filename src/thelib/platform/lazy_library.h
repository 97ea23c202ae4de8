#pragma once
// Opening a shared library on first use and looking up its functions, for the
// files that stand in for a library the program is not linked with
// (platform/curl_lazy.cpp, platform/crypto_lazy.cpp, main/gio_lazy.cpp).
//
//   static Api a;
//   static std::once_flag once;
//   std::call_once(once, [] {
//       a.loaded = lazy_library::open("libfoo.so.1", {lazy_library::entry("foo_init", a.init), ...}, a.error);
//   });
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>

namespace dalvern::thelib::lazy_library {

struct Entry {
    const char* name;
    void** slot;
};

// `fn`, a function pointer, to be filled with the function `name`.
template <typename Fn>
Entry entry(const char* name, Fn& fn) {
    return {name, reinterpret_cast<void**>(&fn)};
}

// Opens `soname` (kept open for good) and fills every entry. Answers false, with
// the reason in `error`, when the library or any of the functions is missing.
template <std::size_t N>
bool open(const char* soname, std::initializer_list<Entry> entries, char (&error)[N]) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        std::snprintf(error, N, "Failed to load %s: %s", soname, why ? why : "unknown error");
        return false;
    }
    for (const Entry& e : entries) {
        *e.slot = ::dlsym(lib, e.name);
        if (!*e.slot) {
            std::snprintf(error, N, "Failed to load %s: %s is missing", soname, e.name);
            return false;
        }
    }
    return true;
}

}  // namespace dalvern::thelib::lazy_library
