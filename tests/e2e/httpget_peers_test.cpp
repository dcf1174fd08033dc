// The TCP stream and HTTP client against real peers on loopback: Python's HTTP server for
// GET, and a name with two addresses (a private hosts file in a mount namespace, root only)
// whose first address refuses.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tarvix/httpget.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

// Checks the client against a forked Python server and against a name whose first address refuses.
// The server object owns its process: the constructor starts it, ready() must succeed before a
// request is sent, and the destructor stops and reaps it. The second test does its work in a child
// process, since it changes mounts, and passes the outcome back as a text that is empty on
// success.
class PythonHttpServer {
public:
  // The port is picked before the fork, so parent and child both know it.
  explicit PythonHttpServer(const std::string& dir) : port_(testsupport::free_port()) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
            "--directory", dir.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it copied from the test program.
      _exit(127);
    }
  }
  ~PythonHttpServer() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the server accepts connections (generously, for a loaded machine).
  bool ready() {
    httpget probe;
    probe.settimeout(1000);
    return testsupport::wait_until([&] {
      return probe.stream_connect("127.0.0.1", static_cast<unsigned short>(port_),
                                  HG_TRANSPORT_TCP) == 0;
    });
  }
  int port() const { return port_; }

private:
  int port_;
  pid_t pid_ = -1;
};

TEST(HttpGetPeers, GetFromPythonHttpServer) {
  testsupport::TempDir dir;
  testsupport::spit(dir.file("hello.txt"), "hello, world\n");
  // Declared after dir and so destroyed before it: the server has stopped by the time its
  // directory object goes.
  PythonHttpServer server(dir.path());
  ASSERT_TRUE(server.ready());

  httpget h;
  h.settimeout(10000);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(h.seturl((base + "/hello.txt").c_str()), 0);
  int count = 0;
  char* r = h.httpsend(&count);
  ASSERT_NE(r, nullptr) << h.errortext();
  // Copied by count before the buffer is released, as the checks below still need the text.
  std::string response(r, static_cast<size_t>(count));
  httpget::freetext(r);
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
  // The file's content is 13 bytes, newline included, and must end the response.
  EXPECT_EQ(response.substr(response.size() - 13), "hello, world\n");
  EXPECT_EQ(h.getstatus(), 200u);

  ASSERT_EQ(h.seturl((base + "/missing.txt").c_str()), 0);
  // An error status gives null even though the exchange completed. The error text is then the
  // reason phrase from the server's status line, and the page is kept apart as the error body.
  EXPECT_EQ(h.httpsend(), nullptr);
  EXPECT_EQ(h.getstatus(), 404u);
  EXPECT_STREQ(h.errortext(), "File not found");
  ASSERT_NE(h.geterrorbody(), nullptr);
  EXPECT_NE(strstr(h.geterrorbody(), "404"), nullptr);
}

// Runs in a child with its own mount namespace, where "dual.test" names ::1 and 127.0.0.1.
// Returns a failure text, empty on success.
std::string refused_then_second(const std::string& hosts) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  // Without this, the bind mount below could propagate back to the parent namespace and replace
  // the machine's own hosts file.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "private mount failed";
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return "bind of hosts failed";
  addrinfo hints{};
  // With no socket type set, getaddrinfo may list one address several times, and ai_next would not
  // be the second address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo("dual.test", "1", &hints, &list) != 0 || list == nullptr ||
      list->ai_next == nullptr)
    return "dual.test does not resolve to two addresses";
  int first = list->ai_family;
  int second = list->ai_next->ai_family;
  freeaddrinfo(list);
  // The peer is placed by family alone, so equal families would leave no address that refuses.
  if (first == second) return "both addresses of one family";
  // Listens on the second address only, so the same port refuses on the first.
  testsupport::ScriptedPeer peer(
      [](int fd, int) { testsupport::ScriptedPeer::write_all(fd, "ok"); }, second);
  httpget s;
  s.settimeout(5000);
  if (s.stream_connect("dual.test", static_cast<unsigned short>(peer.port()), HG_TRANSPORT_TCP) !=
      0)
    return std::string("connect failed: ") + s.errortext();
  char buf[2];
  int count = 0;
  if (s.readexact(buf, 2, count) != 0) return std::string("read failed: ") + s.errortext();
  std::string want =
      "TCP connect failed (111): Connection refused - Can't connect to 'dual.test' on port '" +
      std::to_string(peer.port()) + "'";
  // Connecting and reading have both succeeded by now, yet the text must still tell of the first
  // address's refusal.
  if (want != s.errortext())
    return std::string("error text of the first address: ") + s.errortext();
  return "";
}

TEST(HttpGetPeers, ARefusedFirstAddressFallsBackToTheSecond) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private hosts file";
  testsupport::TempDir dir;
  std::string hosts = dir.file("hosts");
  // Two lines for the same name give it two addresses, one in each family.
  testsupport::spit(hosts, "127.0.0.1 localhost\n::1 dual.test\n127.0.0.1 dual.test\n");
  testsupport::ChildResult child =
      testsupport::run_in_child([&] { return refused_then_second(hosts); });
  EXPECT_TRUE(child.passed()) << child.failure;
}

}  // namespace
