#pragma once
// Commands on path texts and on the file system's name space: the selection of
// a task, existence, "~" forms, taking paths apart, reading what a path is,
// free and temporary names, revealing, joining, listing and deleting.
#include "commands/structures.h"
#include "thelib/json.h"

namespace dalvern::commands::path_cmd {

// path.parse_for_task: {input_paths: [...]} -> the path items sorted by `full`,
// the selection's extensions and markers, the file functions that fit them and
// the two flags is_multiple_files / is_multiple_dirs.
CommandResult parse_for_task(const Json& params);

CommandResult is_exists(const Json& params);               // path.exists
CommandResult relative_with_home_dir(const Json& params);  // path.relative.with_home_dir
CommandResult absolute_with_home_dir(const Json& params);  // path.absolute.with_home_dir
CommandResult split_path(const Json& params);              // path.split
CommandResult read_path(const Json& params);               // path.read
CommandResult make_unused_file_path(const Json& params);   // path.make_unused_path
CommandResult locate_path(const Json& params);             // path.locate
CommandResult locate_app_data_dir(const Json& params);     // path.locate.app_data_dir
CommandResult join_path(const Json& params);               // path.join
CommandResult dir_list(const Json& params);                // dir.list
// path.new_temp_file_path; with "beside" (a path), the hidden temporary name
// beside that path instead (thelib::atomic_file::temp_path_beside).
CommandResult new_temp_file_path(const Json& params);

// path.delete: paths inside the data directory are deleted for good, every
// other path goes to the Trash. "Inside" is decided on the path with its parent
// directory resolved, so "<data>/../x" or a path through a link that leads out
// of the data directory is moved to the Trash, never deleted.
CommandResult delete_path(const Json& params);

// path.remove: [input_path | path] -> removes that one entry for good: a file
// or a symbolic link (never what it leads to), or an empty folder; anything
// else fails with the system's error ("Directory not empty (os error 39)").
// For what a worker made itself and takes back (see path.copy_to).
CommandResult remove_path(const Json& params);

}  // namespace dalvern::commands::path_cmd
