// What a smart host answers: replies read one after another from a stream until the reader
// gives up, and the AUTH challenge decoding. The input arrives over a socket pair, so the
// reader sees it as it would from the network.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tarvix/httpget.h"
#include "tarvix/sendmail.h"
#include "tarvix/sendmail_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  for (size_t off = 0; off < size;) {
    ssize_t n = write(fds[0], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fds[0], SHUT_WR);
  {
    httpget stream;
    stream.tcp_sock = fds[1];  // the stream closes it
    stream.settimeout(1000);
    char buf[SMTP_LINE_SIZE + 1];
    for (int i = 0; i < 64; i++) {
      int code = 0;
      char* text = nullptr;
      if (smtp_consume(&stream, buf, sizeof buf, code, text) != 0) break;
      if (code < 0 || code > 999 || text < buf || text >= buf + sizeof buf) __builtin_trap();
      std::string answer;
      smtp_crammd5("user", "password", text, answer);
    }
  }
  close(fds[0]);
  return 0;
}
