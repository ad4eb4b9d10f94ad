#pragma once
// The small files of the data directory, written whole: the text goes to a
// file of its own beside the final name ("<final>.new-" and six characters,
// a name no other writer takes), flushed to disk, and only then takes the
// final name. A crash leaves the old file or the new one, never half of one;
// what it may leave besides is such a temporary file, which the start that
// holds the folder next removes (`is_temporary_name`).
//
// Failures are errno values, for each caller to word as its own messages do.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace util {

/// Whether `name` (a file name without its folder) is one of the temporary
/// names these functions give the file `final_name`.
bool is_temporary_name(std::string_view name, std::string_view final_name);

/// Flushes the folder holding `path`, so a name made or changed in it
/// survives a power loss. 0, or the errno value.
int sync_folder_of(const std::string& path);

/// What `create_whole` did.
struct Creation {
  int error = 0;      // 0, or the errno value of the step that failed
  bool made = false;  // this call gave `path` its file
};

/// Gives `path` a file holding exactly `text` (mode `mode`) unless a file has
/// that name already, which is never replaced: of several writers at once,
/// exactly one makes it. The name is taken by link(2), or where the file
/// system makes no hard links by a rename that replaces nothing, or else by
/// an exclusive create written and flushed in place. The folder is not
/// flushed (the caller decides what its failure means). `before_naming` runs
/// once the text is whole on disk, just before it takes the name (tests make
/// another writer's file appear there).
Creation create_whole(const std::string& path, std::string_view text, mode_t mode,
                      const std::function<void()>& before_naming = {});

/// Replaces the file at `path` (or makes it) with `text` whole, by a rename
/// of the flushed temporary file, then flushes the folder. 0, or the errno
/// value; on failure the old file is as it was.
int replace_whole(const std::string& path, std::string_view text, mode_t mode);

}  // namespace util
