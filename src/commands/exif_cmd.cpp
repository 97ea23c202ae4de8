#include "commands/exif_cmd.h"

#include "commands/command_router.h"
#include "commands/shell_cmd.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/exiftool.h"
#include "thelib/formats/exif.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace dalvern::commands::exif_cmd {

namespace exif = thelib::exif;

namespace {

// The tags that can be asked for, all dates of the Exif directory of the
// primary image: when the photo was taken, and when it was stored as digital
// data (ExifTool's CreateDate), which cameras write beside it.
struct DateTag {
    const char* name;
    std::uint16_t number;
};
constexpr DateTag kDateTags[] = {{"DateTimeOriginal", 0x9003}, {"DateTimeDigitized", 0x9004}};

}  // namespace

CommandResult get_tags(const Json& params) {
    const std::string path = utils::get_string_val_from_params({"input_file", "file"}, params);
    const Json* tags = nullptr;
    if (params.is_object()) {
        if (auto it = params.find("tags"); it != params.end() && it->is_array()) tags = &*it;
    }
    if (!tags) throw Error("Missing tags parameter");

    // The EXIF block is read once, before any tag is looked at: a file without
    // one fails even for an empty list.
    const exif::Exif data = exif::read_from_container(exif::FileSource::open(path));

    Json content = Json::object();
    for (const Json& tag : *tags) {
        if (!tag.is_string()) throw Error("Invalid tag name");
        const auto& name = tag.get_ref<const std::string&>();
        const auto known = std::find_if(std::begin(kDateTags), std::end(kDateTags),
                                        [&](const DateTag& t) { return name == t.name; });
        if (known == std::end(kDateTags)) throw Error(fmt::format("Tag {} not supported", name));
        const exif::Field* field = data.get_field(exif::Dir::Exif, exif::In::Primary, known->number);
        if (!field) throw Error(fmt::format("No {} field found", name));
        content[name] = exif::display_datetime(data.value(*field));
    }

    CommandResult result;
    result.content = std::move(content);
    return result;
}

CommandResult write_with_exiftool(const Json& params) {
    const std::string input = utils::get_string_val_from_params({"input_file", "input_path"}, params);
    const std::string output = utils::get_string_val_from_params({"output_file", "output_path"}, params);
    std::vector<std::string> arguments;
    if (params.is_object())
        if (auto it = params.find("arguments"); it != params.end() && it->is_array())
            arguments = shell_cmd::convert_args_to_strings(*it);
    CommandResult result;
    result.content = thelib::exiftool::write_file(input, output, arguments);
    result.add_output_path(output);
    return result;
}

}  // namespace dalvern::commands::exif_cmd

DV_REGISTER_COMMANDS({{"file.exif.get", dalvern::commands::exif_cmd::get_tags},
                      {"file.exiftool.write", dalvern::commands::exif_cmd::write_with_exiftool}});
