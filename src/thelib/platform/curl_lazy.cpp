// libcurl, loaded when it is first called. libcurl brings its TLS, HTTP/2, SSH,
// LDAP and Kerberos libraries with it; a process that never fetches anything
// (most calls of the program, every mv-invoke run but the downloads) should not
// pay for loading them at start. The program is therefore not linked with
// libcurl: the libcurl functions it calls are defined here, and each opens
// libcurl.so.4 on first use and calls on into it.
//
// Only the functions the program uses are here; a new one fails to link until
// it is added below. When libcurl cannot be loaded, calls fail the way libcurl
// itself fails to start (CURLE_FAILED_INIT, null handles), and
// curl_easy_strerror says why.
#define CURL_DISABLE_TYPECHECK 1
#include "thelib/platform/lazy_library.h"

#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
    bool loaded = false;
    char error[512] = {};
    CURLcode (*global_init)(long);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURL* (*easy_duphandle)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    CURLHcode (*easy_header)(CURL*, const char*, size_t, unsigned int, int, struct curl_header**);
    struct curl_header* (*easy_nextheader)(CURL*, unsigned int, int, struct curl_header*);
    char* (*easy_escape)(CURL*, const char*, int);
    char* (*easy_unescape)(CURL*, const char*, int, int*);
    struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
    void (*slist_free_all)(struct curl_slist*);
    void (*free)(void*);
    char* (*version)();
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLU* (*url_dup)(CURLU*);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    const char* (*url_strerror)(CURLUcode);
};

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        using dalvern::thelib::lazy_library::entry;
        a.loaded = dalvern::thelib::lazy_library::open(
            kLibrary,
            {entry("curl_global_init", a.global_init), entry("curl_global_cleanup", a.global_cleanup),
             entry("curl_easy_init", a.easy_init), entry("curl_easy_cleanup", a.easy_cleanup),
             entry("curl_easy_duphandle", a.easy_duphandle), entry("curl_easy_reset", a.easy_reset),
             entry("curl_easy_perform", a.easy_perform), entry("curl_easy_setopt", a.easy_setopt),
             entry("curl_easy_getinfo", a.easy_getinfo), entry("curl_easy_strerror", a.easy_strerror),
             entry("curl_easy_header", a.easy_header), entry("curl_easy_nextheader", a.easy_nextheader),
             entry("curl_easy_escape", a.easy_escape), entry("curl_easy_unescape", a.easy_unescape),
             entry("curl_slist_append", a.slist_append), entry("curl_slist_free_all", a.slist_free_all),
             entry("curl_free", a.free), entry("curl_version", a.version), entry("curl_url", a.url),
             entry("curl_url_cleanup", a.url_cleanup), entry("curl_url_dup", a.url_dup),
             entry("curl_url_get", a.url_get), entry("curl_url_set", a.url_set),
             entry("curl_url_strerror", a.url_strerror)},
            a.error);
    });
    return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT; }

void curl_global_cleanup(void) {
    if (api().loaded) api().global_cleanup();
}

CURL* curl_easy_init(void) { return api().loaded ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
    if (curl && api().loaded) api().easy_cleanup(curl);
}

CURL* curl_easy_duphandle(CURL* curl) { return api().loaded ? api().easy_duphandle(curl) : nullptr; }

void curl_easy_reset(CURL* curl) {
    if (api().loaded) api().easy_reset(curl);
}

CURLcode curl_easy_perform(CURL* curl) { return api().loaded ? api().easy_perform(curl) : CURLE_FAILED_INIT; }

// The one argument after the option has the type the option's number range
// names: long, a pointer, a function pointer or curl_off_t.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api().easy_setopt(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = api().easy_setopt(curl, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        rc = api().easy_setopt(curl, option, va_arg(ap, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = api().easy_setopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        rc = api().easy_setopt(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return api().easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) { return api().loaded ? api().easy_strerror(code) : api().error; }

CURLHcode curl_easy_header(CURL* easy, const char* name, size_t index, unsigned int origin, int request,
                           struct curl_header** hout) {
    return api().loaded ? api().easy_header(easy, name, index, origin, request, hout) : CURLHE_NOT_BUILT_IN;
}

struct curl_header* curl_easy_nextheader(CURL* easy, unsigned int origin, int request, struct curl_header* prev) {
    return api().loaded ? api().easy_nextheader(easy, origin, request, prev) : nullptr;
}

char* curl_easy_escape(CURL* curl, const char* string, int length) {
    return api().loaded ? api().easy_escape(curl, string, length) : nullptr;
}

char* curl_easy_unescape(CURL* curl, const char* string, int length, int* outlength) {
    return api().loaded ? api().easy_unescape(curl, string, length, outlength) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (list && api().loaded) api().slist_free_all(list);
}

void curl_free(void* p) {
    if (p && api().loaded) api().free(p);
}

char* curl_version(void) { return api().loaded ? api().version() : const_cast<char*>(api().error); }

CURLU* curl_url(void) { return api().loaded ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
    if (handle && api().loaded) api().url_cleanup(handle);
}

CURLU* curl_url_dup(CURLU* in) { return api().loaded ? api().url_dup(in) : nullptr; }

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return api().loaded ? api().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return api().loaded ? api().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) { return api().loaded ? api().url_strerror(code) : api().error; }

}  // extern "C"
