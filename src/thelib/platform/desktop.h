#pragma once
// The desktop services the back end asks for on a Linux desktop: moving a path
// to the user's Trash, and showing a path in the file manager.
#include <chrono>
#include <string>

namespace dalvern::thelib::desktop {

// Every failure of trash_path begins with this text.
inline constexpr const char* kTrashErrorPrefix = "Error during a `trash` operation: ";

// Moves `path` to the freedesktop Trash through GIO, which writes the .trashinfo
// record (so the item can be put back) and picks the trash of the path's volume.
// The parent directory is resolved first and the last component is kept as it
// is, so a symbolic link goes to the Trash itself, never its target.
// Never deletes anything for good: when the item cannot be moved to a trash
// (no trash on its volume, a cross-device move, ...) it throws and the item
// stays where it was. Throws Error("Error during a `trash` operation: ...").
void trash_path(const std::string& path);

// The longest wait for the file manager's answer when revealing a path.
inline constexpr std::chrono::milliseconds kRevealBusTimeout{2000};

// Asks the file manager to show `path` selected (org.freedesktop.FileManager1
// ShowItems on the session bus, bounded by kRevealBusTimeout). When there is no
// session bus, or the call fails, opens the folder that holds the path with
// xdg-open instead (started detached, not waited for). A call that was handed
// to the bus but not answered in time counts as delivered. Never fails, never
// throws and logs nothing: every outcome is ignored.
void reveal_path(const std::string& path) noexcept;

}  // namespace dalvern::thelib::desktop
