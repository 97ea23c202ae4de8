// libcrypto, loaded when it is first called. The digests of file.hash and the
// Base64 of file.read are its only users here, and a process that never hashes
// (every start of the program, most mv-invoke runs) should not pay for loading
// OpenSSL. The program is therefore not linked with libcrypto: the functions it
// calls are defined here, and each opens libcrypto.so.3 on first use and calls
// on into it.
//
// Only the digest and Base64 functions are here; another one fails to link until
// it is added below. When libcrypto cannot be loaded, calls fail the way
// OpenSSL reports failure (null, 0 or -1), which the callers turn into their
// own error messages.
#include "thelib/platform/lazy_library.h"

#include <openssl/evp.h>

#include <mutex>

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

struct Api {
    bool loaded = false;
    char error[512] = {};
    EVP_MD* (*md_fetch)(OSSL_LIB_CTX*, const char*, const char*);
    void (*md_free)(EVP_MD*);
    const EVP_MD* (*get_digestbyname)(const char*);
    int (*md_get_size)(const EVP_MD*);
    EVP_MD_CTX* (*ctx_new)();
    void (*ctx_free)(EVP_MD_CTX*);
    int (*ctx_reset)(EVP_MD_CTX*);
    int (*ctx_copy_ex)(EVP_MD_CTX*, const EVP_MD_CTX*);
    int (*init_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
    int (*init_ex2)(EVP_MD_CTX*, const EVP_MD*, const OSSL_PARAM[]);
    int (*update)(EVP_MD_CTX*, const void*, size_t);
    int (*final_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*);
    int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
    int (*encode_block)(unsigned char*, const unsigned char*, int);
    int (*decode_block)(unsigned char*, const unsigned char*, int);
};

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        using dalvern::thelib::lazy_library::entry;
        a.loaded = dalvern::thelib::lazy_library::open(
            kLibrary,
            {entry("EVP_MD_fetch", a.md_fetch), entry("EVP_MD_free", a.md_free),
             entry("EVP_get_digestbyname", a.get_digestbyname), entry("EVP_MD_get_size", a.md_get_size),
             entry("EVP_MD_CTX_new", a.ctx_new), entry("EVP_MD_CTX_free", a.ctx_free),
             entry("EVP_MD_CTX_reset", a.ctx_reset), entry("EVP_MD_CTX_copy_ex", a.ctx_copy_ex),
             entry("EVP_DigestInit_ex", a.init_ex), entry("EVP_DigestInit_ex2", a.init_ex2),
             entry("EVP_DigestUpdate", a.update), entry("EVP_DigestFinal_ex", a.final_ex),
             entry("EVP_Digest", a.digest), entry("EVP_EncodeBlock", a.encode_block),
             entry("EVP_DecodeBlock", a.decode_block)},
            a.error);
    });
    return a;
}

}  // namespace

extern "C" {

EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
    return api().loaded ? api().md_fetch(ctx, algorithm, properties) : nullptr;
}

void EVP_MD_free(EVP_MD* md) {
    if (md && api().loaded) api().md_free(md);
}

const EVP_MD* EVP_get_digestbyname(const char* name) {
    return api().loaded ? api().get_digestbyname(name) : nullptr;
}

int EVP_MD_get_size(const EVP_MD* md) { return api().loaded ? api().md_get_size(md) : -1; }

EVP_MD_CTX* EVP_MD_CTX_new(void) { return api().loaded ? api().ctx_new() : nullptr; }

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    if (ctx && api().loaded) api().ctx_free(ctx);
}

int EVP_MD_CTX_reset(EVP_MD_CTX* ctx) { return api().loaded ? api().ctx_reset(ctx) : 0; }

int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
    return api().loaded ? api().ctx_copy_ex(out, in) : 0;
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    return api().loaded ? api().init_ex(ctx, type, impl) : 0;
}

int EVP_DigestInit_ex2(EVP_MD_CTX* ctx, const EVP_MD* type, const OSSL_PARAM params[]) {
    return api().loaded ? api().init_ex2(ctx, type, params) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
    return api().loaded ? api().update(ctx, d, cnt) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
    return api().loaded ? api().final_ex(ctx, md, s) : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
    return api().loaded ? api().digest(data, count, md, size, type, impl) : 0;
}

int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
    return api().loaded ? api().encode_block(t, f, n) : -1;
}

int EVP_DecodeBlock(unsigned char* t, const unsigned char* f, int n) {
    return api().loaded ? api().decode_block(t, f, n) : -1;
}

}  // extern "C"
