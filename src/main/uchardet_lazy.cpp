// uchardet for mv-invoke, loaded when it is first called. The back end asks it
// only to guess the code page of zip entry names written without the UTF-8
// flag, which a harness run seldom does, and uchardet is a C++ library: linked
// in, it makes the dynamic loader load and relocate the shared C++ runtime at
// every start, which costs a trivial call more than a third of its time. The
// uchardet functions the back end calls are defined here, and each opens
// libuchardet.so.0 on first use and calls on into it. (The program and the
// tests link uchardet and do not use this file.)
//
// When uchardet cannot be loaded, uchardet_new answers no detector, which the
// caller takes as no guess, and the reason is logged once.
#include "thelib/log/log.h"
#include "thelib/platform/lazy_library.h"

#include <uchardet/uchardet.h>

#include <mutex>

namespace {

constexpr const char* kLibrary = "libuchardet.so.0";

struct Api {
    bool loaded = false;
    char error[512] = {};
    decltype(&::uchardet_new) create;
    decltype(&::uchardet_delete) destroy;
    decltype(&::uchardet_handle_data) handle_data;
    decltype(&::uchardet_data_end) data_end;
    decltype(&::uchardet_reset) reset;
    decltype(&::uchardet_get_charset) get_charset;
};

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        using dalvern::thelib::lazy_library::entry;
        a.loaded = dalvern::thelib::lazy_library::open(
            kLibrary,
            {entry("uchardet_new", a.create), entry("uchardet_delete", a.destroy),
             entry("uchardet_handle_data", a.handle_data), entry("uchardet_data_end", a.data_end),
             entry("uchardet_reset", a.reset), entry("uchardet_get_charset", a.get_charset)},
            a.error);
        if (!a.loaded) DV_ERROR("dalvern::thelib::compress::code_page", "{}", a.error);
    });
    return a;
}

}  // namespace

extern "C" {

// Every other function is reached only with a detector, which needed uchardet to be made.
uchardet_t uchardet_new(void) { return api().loaded ? api().create() : nullptr; }

void uchardet_delete(uchardet_t ud) {
    if (ud) api().destroy(ud);
}

int uchardet_handle_data(uchardet_t ud, const char* data, size_t len) { return api().handle_data(ud, data, len); }

void uchardet_data_end(uchardet_t ud) { api().data_end(ud); }

void uchardet_reset(uchardet_t ud) { api().reset(ud); }

const char* uchardet_get_charset(uchardet_t ud) { return api().get_charset(ud); }

}  // extern "C"
