// Driver of bench/exif_bench.sh: reads the capture time of every file named in
// a list (one path a line) through the file.exif.get handler, one call per file,
// and prints "path<TAB>text" for each (the text is the date, or the error).
//
//   exif_bench LIST_FILE > out.tsv
#include "commands/command_router.h"
#include "commands/exif_cmd.h"
#include "thelib/base/error.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// The driver links only the EXIF command, not the router: its table of names is
// not needed here.
namespace dalvern::commands::command_router {
bool register_commands(std::initializer_list<std::pair<const char*, Handler>>) { return true; }
}  // namespace dalvern::commands::command_router

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: exif_bench LIST_FILE\n";
        return 2;
    }
    std::ifstream list(argv[1]);
    std::vector<std::string> paths;
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) paths.push_back(line);

    const dalvern::Json tags = dalvern::Json::array({"DateTimeOriginal"});
    std::string out;
    for (const auto& path : paths) {
        out += path;
        out += '\t';
        try {
            const auto result = dalvern::commands::exif_cmd::get_tags({{"input_file", path}, {"tags", tags}});
            out += result.content["DateTimeOriginal"].get<std::string>();
        } catch (const dalvern::Error& e) {
            out += "error: ";
            out += e.what();
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
