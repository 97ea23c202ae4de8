#pragma once
// The data directory at start: made private and cleared of what interrupted
// runs left in it.
#include <cstddef>
#include <filesystem>

namespace dalvern::startup {

// For the user's data directory (nothing happens without one). Never throws;
// problems are logged.
void prepare_data_dir();

// Makes `data_dir` readable by the user alone (0700) and removes the leftovers
// of interrupted runs, only names that the program itself makes:
// - whenever their writer is gone: the temporary files of an interrupted write
//   (io/atomic_file.h) in settings/user, `.temp` and `downloads`;
// - only when no other copy of the program runs: the files and folders that
//   path.new_temp_file_path named in `.temp`, and in `downloads` the partial
//   downloads, unpacking folders and pack archives of an unfinished update,
//   and the temporary settings files of earlier versions.
// A copy of the program is known to run by its shared lock on
// ".instance.lock" in the data directory, which this call takes and keeps for
// the rest of the process. Answers the number of entries removed.
std::size_t prepare_data_dir(const std::filesystem::path& data_dir);

}  // namespace dalvern::startup
