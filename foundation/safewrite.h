// Replacing a whole file so that its path always names a whole file, old or new, for every
// reader in every process, and so that "written" survives a power cut.
//
// The new contents go to PATH~PID beside the file, are synced, renamed over the path, and the
// folder is synced so that the rename itself is on disk. A path that is a symbolic link is
// written where the link leads: the new file goes beside the link's final target and replaces
// it, and the link stays a link. A path that names anything but a regular file (a folder, a
// named pipe, a device) is refused before anything is made. The new file takes the mode (and,
// run as root, the owner) of the file it replaces; a file that did not exist gets the mode the
// caller asks for (0600 for anything that holds a secret). The writer holds a lock on its new
// file until it is done with it: a file named PATH~N or PATH~~N that nobody holds a lock on
// is what a killed writer left, whatever process now has the number N, and every new write
// of the path removes such leftovers first. Writes of one path are serialised inside the
// process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

// The step of a safe write that failed, for the caller's message.
enum class safe_stage {
  none,
  create,  // the new file could not be made, or the path names no regular file
  write,   // writing it failed (a full disk included)
  sync,    // syncing it failed
  place,   // the rename over the path failed (the old file is unchanged)
  folder,  // the folder could not be synced after the rename (the new file is in place)
};

class safe_file {
public:
  // Follows the path's links, removes the leftovers beside their target, then creates and
  // locks the new file there. Check ok().
  safe_file(const std::string& path, mode_t new_mode);
  // Removes the new file unless it was placed.
  ~safe_file();
  safe_file(const safe_file&) = delete;
  safe_file& operator=(const safe_file&) = delete;

  bool ok() const { return error_ == 0; }
  // The path names something other than a regular file (error() EISDIR or EINVAL).
  bool refused() const { return refused_ != nullptr; }
  int error() const { return error_; }  // errno value of the failed step, 0 while none failed
  safe_stage stage() const { return stage_; }
  const std::string& path() const { return path_; }
  // The file that is replaced: the path with its symbolic links followed.
  const std::string& target() const { return target_; }
  const std::string& temp() const { return temp_; }
  // The failure for a message: the system's text for error(), or for a path that names no
  // regular file what it names ("not a regular file but a named pipe"). Empty while none.
  std::string reason() const;
  size_t written() const { return written_; }

  // Appends to the new file; false (and nothing more happens) once a step failed.
  bool write(const void* data, size_t len);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  // Puts the new file's contents on disk; the file stays open and locked.
  bool sync();
  // Syncs when not done yet, then renames the new file over the target; without `replace` an
  // existing path, a link included, is never touched (EEXIST). With `folder` the folder is synced
  // as well; several files placed together may sync it once (sync_folder).
  bool place(bool replace = true, bool folder = true);
  // Starts the new file over, empty, keeping this writer's turn: for a caller that found the
  // file changed under it and writes again (also after placing, with a new file). False once
  // a step failed.
  bool restart();
  // From now on the new file stays when this object goes without placing it: a record of a
  // decided save names it, and whoever finishes that save places it.
  void leave() { leave_ = true; }

private:
  bool fail(safe_stage stage, int err);
  void create(bool replaces, const struct stat& old, mode_t new_mode);

  std::string path_, target_, temp_;
  std::unique_lock<std::mutex> serial_;
  int fd_ = -1;
  int error_ = 0;
  safe_stage stage_ = safe_stage::none;
  size_t written_ = 0;
  bool synced_ = false;
  bool placed_ = false;
  bool leave_ = false;
  const char* refused_ = nullptr;  // what the path names when it is no regular file
};

// The whole write in one call: 0, or the errno value of the failed step (in *stage when given).
int safe_write(const std::string& path, const void* data, size_t len, mode_t new_mode,
               bool replace = true, safe_stage* stage = nullptr);

// Syncs the folder that holds the path, so that renames and removals in it are on disk.
// 0 or an errno value (a file system that cannot sync folders counts as done).
int sync_folder(const std::string& path);

// The path with its symbolic links followed to the file they lead to (which need not exist).
// A loop of links gives the path as it is; opening it then fails with ELOOP.
std::string follow_links(const std::string& path);

// What a mode names when it is not a regular file ("a folder", "a named pipe", ...), or null
// for a regular file.
const char* not_regular(mode_t mode);
// The reason a message gives for a path whose mode not_regular named ("not a regular file but
// a named pipe").
std::string not_regular_text(const char* kind);

// Removes the files PATH~N and PATH~~N that no writer holds any more. Returns how many went.
int remove_leftovers(const std::string& path);

// Whether a directory entry is a new file of a safe write of `base` (the path's last part).
bool is_leftover_name(const char* entry, const std::string& base);
