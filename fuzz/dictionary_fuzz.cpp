// Dictionary file text through the file loader (VENDOR, ATTRIBUTE, VALUE lines and vendor
// blocks), then the lookups and indexes built over what was read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "radclient/radclient_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static int fd = memfd_create("dictionary", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();

  radclient rc;
  int loaded = rc.dict_add(path.c_str());
  if (loaded != 0 && loaded != -1) abort();
  // A file that fails to load leaves the dictionary as it was: empty here.
  if (loaded == -1 && rc.vendors() != nullptr) abort();
  rc.dict_index();
  // Every attribute read is found again by its id.
  for (DICT_VENDOR* v = rc.vendors(); v != nullptr; v = v->next) {
    if (rc.dict_vendor(static_cast<int>(v->id)) == nullptr) abort();
    for (DICT_ATTR* a = v->attrs; a != nullptr; a = a->next)
      if (rc.dict_getbyid(static_cast<int>(a->vendor), static_cast<int>(a->id)) == nullptr) abort();
  }
  rc.dict_get("User-Name", 0);
  rc.dict_getbyid(0, 1);
  rc.value_name(0, 6, 1);
  return 0;
}
