/*
 * Reads a whole file into memory and hands the text to parse, and works on values already parsed:
 * a lookup that never inserts and a recursive in-place merge.
 */
#include "thelib/json.h"

#include "thelib/base/error.h"
#include "thelib/io/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace dalvern::thelib::json {

Json load_json_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno);
    // Takes ownership before anything can throw, so a failed read or a parse error still closes
    // the descriptor.
    const fd::UniqueFd closer(fd);

    std::string content;
    if (const int err = fd::read_to_end(fd, content)) throw_os_error(err);
    return parse(content);
}

const Json* find_key(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void merge_json_value(Json& base, const Json& patch) {
    if (base.is_object() && patch.is_object()) {
        for (const auto& [key, member] : *patch.get_ptr<const Json::object_t*>()) {
            // An absent key is first inserted as null, which the recursion then replaces. A null
            // in the patch overwrites the member; it does not remove it.
            merge_json_value(base[key], member);
        }
        return;
    }
    base = patch;
}

}  // namespace dalvern::thelib::json
