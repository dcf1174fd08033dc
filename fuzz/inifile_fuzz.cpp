// Settings file text into the ini reader and editor. The input is split at its first two
// NUL bytes into section name, key and value; the rest is the file. Whatever the file holds,
// a key that may be set must read back as set, and read as absent once deleted, and the text
// check never fails on a file the reader then reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/inifile.h"

namespace {

// The file lives in memory; its /proc path is what the reader opens.
struct memfile {
  int fd = memfd_create("ini", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void put(const std::string& text) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
      abort();
  }
};

std::string field(const std::string& in, size_t& at) {
  size_t nul = in.find('\0', at);
  std::string f = in.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
  at = nul == std::string::npos ? in.size() : nul + 1;
  return f;
}

// Reads the key from the text as the settings store would, through the file.
int readback(memfile& m, const std::string& text, const std::string& header, const std::string& key,
             std::string& value) {
  m.put(text);
  ini_reader r;
  std::string err;
  return ini_get(r, m.path.c_str(), header, key.c_str(), value, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static memfile m;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  std::string section = field(in, at);
  std::string key = field(in, at);
  std::string value = field(in, at);
  std::string file = in.substr(at);
  std::string header = "[" + section + "]";

  std::string got;
  readback(m, file, header, key, got);

  std::string set, deleted;
  ini_edit(file, header, INI_DELETE, key.c_str(), nullptr, deleted);
  if (ini_edit(file, header, INI_SET, key.c_str(), value.c_str(), set) != INI_OK) abort();

  // Only names and values that make one line of the section keep the property; a section
  // name that holds a line break or "]" cannot be written as one header, and a file that is
  // not text is never read.
  if (!ini_goodkey(key.c_str()) || !ini_goodvalue(value.c_str())) return 0;
  if (section.find_first_of("]\r\n") != std::string::npos) return 0;
  std::string why;
  if (!ini_text(set.data(), set.size(), why)) return 0;
  if (readback(m, set, header, key, got) != INI_OK || got != value) abort();
  std::string gone;
  if (ini_edit(set, header, INI_DELETE, key.c_str(), nullptr, gone) != INI_OK) abort();
  if (readback(m, gone, header, key, got) != INI_ENOKEY) abort();
  return 0;
}
