// The two calls of a safe write that put it on disk, replaceable so that tests can make the
// sync of the new file or of its folder fail: real disks fail there only under faults a test
// cannot cause.
#pragma once

#include <string>

namespace safewrite_internal {

struct disk_calls {
  int (*sync_file)(int fd);                     // 0, or -1 with errno (fsync)
  int (*sync_folder)(const std::string& path);  // 0 or an errno value (::sync_folder)
};

// The calls every safe write makes; the real ones unless a test put others in.
disk_calls& disk();

}  // namespace safewrite_internal
