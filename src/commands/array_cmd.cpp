/*
 * Picks one array element for the "array.get" command. Both parameters are validated first, then
 * the signed index is turned into an unsigned position that is checked against the length before
 * the element is copied.
 */
#include "commands/array_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"

#include <cstdint>
#include <limits>

namespace dalvern::commands::array_cmd {

namespace {

// Null stands for a missing key and for params that are not an object. A key holding JSON null is
// still found, so it fails the later type check instead of being reported as required.
const Json* member(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

CommandResult get_item(const Json& params) {
    const Json* array = member(params, "array");
    if (!array) throw Error("`array` is required");
    if (!array->is_array()) throw Error("`array` must be an array");

    const Json* index_value = member(params, "index");
    if (!index_value) throw Error("`index` is required");
    std::int64_t index;
    // Unsigned comes first because is_number_integer is also true for unsigned values, and 2^63 or
    // more would wrap to a negative index.
    if (index_value->is_number_unsigned()) {
        auto u = index_value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw Error("`index` must be an integer");
        index = static_cast<std::int64_t>(u);
    } else if (index_value->is_number_integer()) {
        index = index_value->get<std::int64_t>();
    } else {
        throw Error("`index` must be an integer");
    }

    const std::uint64_t length = array->size();
    std::uint64_t position;
    // With three elements, -1 gives back = 1 and position 2, -3 gives position 0, and -4 is
    // refused before the subtraction can wrap.
    if (index < 0) {
        // The magnitude, computed without overflow for the smallest int64.
        std::uint64_t back = static_cast<std::uint64_t>(-(index + 1)) + 1;
        if (back > length) throw Error("Index out of range");
        position = length - back;
    } else {
        position = static_cast<std::uint64_t>(index);
    }
    // An empty array always ends in this error, since even position 0 is not below length 0.
    if (position >= length) throw Error("Index out of range");

    CommandResult result;
    result.content = (*array)[static_cast<std::size_t>(position)];
    return result;
}

}  // namespace dalvern::commands::array_cmd

DV_REGISTER_COMMANDS({{"array.get", dalvern::commands::array_cmd::get_item}});
