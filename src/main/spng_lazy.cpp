// libspng for mv-invoke, loaded when it is first called. The back end uses it
// only to encode large PNG images (thelib/image/png_write.cpp), which a harness
// run seldom does, so mv-invoke is not linked with it: the libspng functions the
// back end calls are defined here, and each opens libspng.so.0 on first use and
// calls on into it. (The program and the image workers link libspng and do not
// use this file.)
//
// When libspng cannot be loaded, spng_ctx_new answers no context, as libspng
// does when it cannot start, and the reason is logged once.
#include "thelib/platform/lazy_library.h"
#include "thelib/log/log.h"

#include <spng.h>

#include <mutex>

namespace {

constexpr const char* kLibrary = "libspng.so.0";

struct Api {
    bool loaded = false;
    char error[512] = {};
    spng_ctx* (*ctx_new)(int);
    void (*ctx_free)(spng_ctx*);
    void* (*get_png_buffer)(spng_ctx*, size_t*, int*);
    int (*set_option)(spng_ctx*, enum spng_option, int);
    int (*encode_image)(spng_ctx*, const void*, size_t, int, int);
    int (*set_ihdr)(spng_ctx*, struct spng_ihdr*);
    const char* (*strerror)(int);
};

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        using dalvern::thelib::lazy_library::entry;
        a.loaded = dalvern::thelib::lazy_library::open(
            kLibrary,
            {entry("spng_ctx_new", a.ctx_new), entry("spng_ctx_free", a.ctx_free),
             entry("spng_get_png_buffer", a.get_png_buffer), entry("spng_set_option", a.set_option),
             entry("spng_encode_image", a.encode_image), entry("spng_set_ihdr", a.set_ihdr),
             entry("spng_strerror", a.strerror)},
            a.error);
        if (!a.loaded) DV_ERROR("dalvern::thelib::image_png_write", "{}", a.error);
    });
    return a;
}

}  // namespace

extern "C" {

// Every other function is reached only with a context, which needed libspng to be made.
spng_ctx* spng_ctx_new(int flags) { return api().loaded ? api().ctx_new(flags) : nullptr; }

void spng_ctx_free(spng_ctx* ctx) {
    if (ctx) api().ctx_free(ctx);
}

void* spng_get_png_buffer(spng_ctx* ctx, size_t* len, int* error) { return api().get_png_buffer(ctx, len, error); }

int spng_set_option(spng_ctx* ctx, enum spng_option option, int value) { return api().set_option(ctx, option, value); }

int spng_encode_image(spng_ctx* ctx, const void* img, size_t len, int fmt, int flags) {
    return api().encode_image(ctx, img, len, fmt, flags);
}

int spng_set_ihdr(spng_ctx* ctx, struct spng_ihdr* ihdr) { return api().set_ihdr(ctx, ihdr); }

const char* spng_strerror(int err) { return api().loaded ? api().strerror(err) : api().error; }

}  // extern "C"
