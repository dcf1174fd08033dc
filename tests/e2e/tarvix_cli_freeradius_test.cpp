// The tarvix command line against a private FreeRADIUS on 127.0.0.1: the real program in a
// private mount namespace, its settings and data files in a temporary directory.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/registry.h"
#include "tarvix/tarvix.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/e2e/tarvix_ns.h"
#include "tests/support/ami_peer.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

const char* const kSecret = "cli-Secret";

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class TarvixCli : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    for (const char* d : {"/fr", "/radius", "/norvane", "/data"})
      mkdir((dir_->path() + d).c_str(), 0700);
    radius_ = new radtest::freeradius(SOURCE_DIR "/tests/e2e/radius", dir_->path() + "/fr", kSecret,
                                      true);
    std::ofstream(dir_->path() + "/radius/radiusd.ini")
        << "[Pellion]\ntvdir=" << dir_->path() << "/data\n";
    std::ofstream(dir_->path() + "/data/server")
        << "127.0.0.1\t" << kSecret << "\t" << radius_->auth_port << "\t" << radius_->acct_port
        << "\t2\t1\t" << radius_->coa_port << "\t\n";
  }
  static void TearDownTestSuite() {
    delete radius_;
    delete dir_;
    radius_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!radius_->ready()) GTEST_SKIP() << radius_->error();
  }
  void TearDown() override {
    if (HasFailure() && radius_) std::cerr << radius_->log().substr(0, 20000);
  }

  // `radius`: the directory bound over /usr/local/radius (its radiusd.ini names the data
  // directory).
  // The plain C locale, as on a machine with no locales installed.
  tvns::result run(const std::vector<std::string>& args, const std::string& radius = "/radius") {
    return tvns::run(BINARY_DIR "/tarvix/tarvix", args, dir_->path() + radius,
                     dir_->path() + "/norvane", dir_->path(), 120,
                     {{"LANG", "C"}, {"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}});
  }
  // A settings directory of its own for /usr/local/radius, its radiusd.ini holding `ini`.
  std::string radius_dir(const std::string& name, const std::string& ini) {
    mkdir((dir_->path() + name).c_str(), 0700);
    std::ofstream(dir_->path() + name + "/radiusd.ini") << ini;
    return name;
  }
  static int records(const std::string& text) { return occurrences(text, "Acct-Status-Type = "); }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_->path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static int received() { return occurrences(radius_->log(), "Received "); }

  static testsupport::TempDir* dir_;
  static radtest::freeradius* radius_;
};

testsupport::TempDir* TarvixCli::dir_ = nullptr;
radtest::freeradius* TarvixCli::radius_ = nullptr;

TEST_F(TarvixCli, SingleChecksAndExitCodes) {
  struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {{"alice", "wonderland"},
       0,
       {"\n Checking Radius user alice: \n", "  [Standard] Reply-Message = \"Hello, alice\"\n",
        "  [Standard] Framed-IP-Address = 10.1.2.3\n", "\n\nGood: 1  Bad: 0  T/O: 0  Avg: "}},
      {{"alice", "not-her-password"}, 1, {"\n\nGood: 0  Bad: 1  T/O: 0  Avg: "}},
      // the reply's text as the server sent it, on a machine without locales
      {{"senor", "manana"},
       0,
       {"  [Standard] Reply-Message = \"Se\xC3\xB1or \xE4\xBD\xA0\xE5\xA5\xBD, "
        "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\"\n"}},
      {{"bob", "builder", "CHAP"}, 0, {"\n\nGood: 1  Bad: 0  T/O: 0  Avg: "}},
      {{"bob", "wrong", "CHAP"}, 1, {"Good: 0  Bad: 1"}},
      // options before the arguments still give a one-process run whose status reaches the shell
      {{"-v", "alice", "wonderland"}, 1, {"Checking Radius user -v: ", "Good: 0  Bad: 1"}},
      {{"-profile", "Accounting", "-login", "alice"},
       0,
       {"REQUEST (Accounting) to N/A for user alice:\n", "RESPONSE from N/A:\n",
        "Good: 1  Bad: 0"}},
      {{"alice"}, 2, {"Usage: tarvix [username] [password] [# of checks]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const tvns::result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("Stopping"), std::string::npos);
  }
}

TEST_F(TarvixCli, UnknownProfileSendsNothing) {
  const int before = received();
  const tvns::result r = run({"-profile", "nosuch", "-login", "alice", "-password", "wonderland"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Unknown profile name: nosuch\n"), std::string::npos) << r.err;
  // A request of our own after it: once the server has logged that one, a request of the run
  // above would have been logged before it.
  const std::string marker = "User-Name = \"bob\"";
  const int markers = occurrences(radius_->log(), marker);
  EXPECT_EQ(run({"bob", "builder", "CHAP"}).status, 0);
  EXPECT_TRUE(
      testsupport::wait_until([&] { return occurrences(radius_->log(), marker) > markers; }));
  EXPECT_EQ(received(), before + 1) << "a request reached the server";
}

TEST_F(TarvixCli, AccountingStartSeries) {
  const std::string detail = dir_->path() + "/fr/detail";
  const size_t before = tvns::slurp(detail).size();
  const tvns::result r = run({"alice", "START", "5"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n\nGood: 5  Bad: 0  T/O: 0  Avg: "), std::string::npos) << r.out;
  const std::string records = tvns::slurp(detail).substr(before);
  EXPECT_EQ(occurrences(records, "Acct-Status-Type = Start"), 5) << records;
  std::set<std::string> ids;
  const std::string key = "Acct-Session-Id = \"";
  for (size_t at = records.find(key); at != std::string::npos; at = records.find(key, at + 1)) {
    const size_t start = at + key.size();
    ids.insert(records.substr(start, records.find('"', start) - start));
  }
  EXPECT_EQ(ids.size(), 5u) << records;
}

TEST_F(TarvixCli, DelimitedSeries) {
  const tvns::result r = run({"DELIMITED", "alice", "wonderland", "20"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Checking"), std::string::npos);
  EXPECT_EQ(r.out.find("Sent\tGood\tBad\tTO\tOut\tAvg\tLast\n2\t2\t0\t0\t0\t"), 0u) << r.out;
  EXPECT_NE(r.out.find("\n18\t18\t0\t0\t0\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nGood\tBad\tTO\tAvg\n20\t0\t0\t"), std::string::npos) << r.out;
}

TEST_F(TarvixCli, UserListAndPacketFile) {
  const std::string list = file("users.txt", "alice wonderland\nlonely\nbob wrong\n");
  tvns::result r = run({"USERLIST", list});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Checking Radius users in " + list), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sent\t User\tStatus\tTime\n1\talice\tACK\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n2\t  bob\tNAK\t"), std::string::npos) << r.out;

  // NAS-Identifier "fromfile" in place of the built-in attributes
  const std::string packet = file("packet.txt", "20 0a 66 72 6f 6d 66 69 6c 65\n");
  const int before = occurrences(radius_->log(), "NAS-Identifier = \"fromfile\"");
  r = run({"alice", "wonderland", "FILE", packet});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nMessage: \n\n"), std::string::npos) << r.out;
  EXPECT_EQ(occurrences(radius_->log(), "NAS-Identifier = \"fromfile\""), before + 1);
}

// A captured packet with its own User-Name, password and Message-Authenticator: the command
// line's user and password take their place, once per request, and the server accepts them.
TEST_F(TarvixCli, PacketFileUserGivesWayToTheCommandLine) {
  std::string password;
  for (int i = 0; i < 16; i++) password += " 5a";
  std::string ma;
  for (int i = 0; i < 16; i++) ma += " 00";
  const std::string packet =
      file("captured.txt", "01 09 6d 61 6c 6c 6f 72 79\n02 12" + password +
                               "\n20 0a 63 61 70 74 75 72 65 64\n50 12" + ma + "\n");
  for (const char* count : {"1", "3"}) {
    SCOPED_TRACE(count);
    const size_t start = radius_->log().size();
    const tvns::result r = run({"alice", "wonderland", "FILE", packet, count});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string sent = radius_->log().substr(start);
    const int n = std::stoi(count);
    EXPECT_NE(r.out.find("Good: " + std::string(count) + "  Bad: 0  T/O: 0"), std::string::npos)
        << r.out;
    EXPECT_EQ(occurrences(sent, "NAS-Identifier = \"captured\""), n) << sent;
    EXPECT_EQ(occurrences(sent, "User-Name = \"alice\""), n) << sent;
    EXPECT_EQ(occurrences(sent, "mallory"), 0) << sent;
    EXPECT_EQ(occurrences(sent, "User-Password = "), n) << sent;
  }
}

// A series against a server configured with another secret: FreeRADIUS drops every request
// it cannot verify, and each one is counted as a time-out.
TEST_F(TarvixCli, SeriesWithAnotherSecretCountsEveryRequest) {
  const std::string data = dir_->path() + "/other-secret-data";
  mkdir(data.c_str(), 0700);
  std::ofstream(data + "/server") << "127.0.0.1\tnot-" << kSecret << "\t" << radius_->auth_port
                                  << "\t" << radius_->acct_port << "\t1\t0\t" << radius_->coa_port
                                  << "\t\n";
  const std::string radius = radius_dir("/other-secret", "[Pellion]\ntvdir=" + data + "\n");
  const struct {
    std::vector<std::string> args;
    std::string totals;
  } cases[] = {
      {{"alice", "wonderland", "3"}, "\n\nGood: 0  Bad: 0  T/O: 3  Avg: "},
      {{"alice", "START", "3"}, "\n\nGood: 0  Bad: 0  T/O: 3  Avg: "},
      {{"DELIMITED", "alice", "wonderland", "3"}, "\nGood\tBad\tTO\tAvg\n0\t0\t3\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const int refused = occurrences(radius_->log(), "Shared secret is incorrect");
    const tvns::result r = run(c.args, radius);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.totals), std::string::npos) << r.out;
    EXPECT_TRUE(testsupport::wait_until([&] {
      return occurrences(radius_->log(), "Shared secret is incorrect") >= refused + 3;
    })) << radius_->log().substr(0, 4000);
  }
}

// Set-up and usage errors: nothing is sent, the exit status is 2 and every message ends its
// line. On a machine without a data directory a usage error is still told as such.
TEST_F(TarvixCli, SetUpAndUsageErrors) {
  const std::string fresh = radius_dir("/fresh", "[Pellion]\n");
  const std::string usage = "Usage: tarvix [username] [password] [# of checks]\n";
  // A configured server whose name does not resolve, the default of its own settings.
  const std::string data = dir_->path() + "/unresolved-data";
  mkdir(data.c_str(), 0700);
  std::ofstream(data + "/server") << "nohost.invalid\t" << kSecret
                                  << "\t1812\t1813\t2\t1\t3799\t\n";
  const std::string unresolved =
      radius_dir("/unresolved", "[Pellion]\ntvdir=" + data + "\ntvdefaultserver=nohost.invalid\n");
  addrinfo* res = nullptr;
  const int lookup = getaddrinfo("nohost.invalid", nullptr, nullptr, &res);
  if (res) freeaddrinfo(res);
  const std::string missing = dir_->path() + "/missing.txt";
  const std::string broken = file("broken-packet.txt", "20 0a 66 72 6f 6d\n");  // cut short
  const std::string empty_value = file("empty-value.txt", "20 0a 66 72 6f 6d 66 69 6c 65 1f 02\n");
  const std::string stray_byte = file("stray-byte.txt", "20 0a 66 72 6f 6d 66 69 6c 65 07\n");
  const struct {
    std::vector<std::string> args;
    std::string radius;
    std::string out;  // a line of standard output ("" for none at all)
    std::string err;  // the whole of standard error
  } cases[] = {
      {{"alice"}, fresh, usage, ""},
      {{"-v"}, fresh, usage, ""},
      {{"DELIMITED", "alice"}, fresh, usage, ""},
      {{"alice", "wonderland"},
       fresh,
       "",
       "Error loading Tarvix: Configs: Data directory not found.  Please run Tarvix with the "
       "'-debug' flag to fix any configuration problems\n"},
      {{"127.0.0.9", "alice", "wonderland"}, "/radius", "", "Unknown server name: 127.0.0.9\n"},
      {{"-profile", "Accounting", "-server", "nowhere", "-login", "alice"},
       "/radius",
       "",
       "Unknown server name: nowhere\n"},
      // a list or packet file that gives nothing to send
      {{"USERLIST", missing}, "/radius", "", "userlist could not open " + missing + " for read.\n"},
      {{"alice", "wonderland", "FILE", missing},
       "/radius",
       "",
       "Could not open packet file " + missing + " for read\n"},
      {{"alice", "wonderland", "FILE", broken},
       "/radius",
       "",
       "Packet file " + broken +
           " does not decode: Container for attribute value is smaller than requested (8/4)\n"},
      // one request or a series: a packet file that cannot be sent as written sends nothing
      {{"alice", "wonderland", "FILE", empty_value},
       "/radius",
       "",
       "Packet file " + empty_value +
           " does not decode: Attribute Calling-Station-Id (VID:0 AID:31) was not sent: its value "
           "is empty\n"},
      {{"alice", "wonderland", "FILE", empty_value, "3"},
       "/radius",
       "",
       "Packet file " + empty_value +
           " does not decode: Attribute Calling-Station-Id (VID:0 AID:31) was not sent: its value "
           "is empty\n"},
      {{"alice", "wonderland", "FILE", stray_byte, "3"},
       "/radius",
       "",
       "Packet file " + stray_byte +
           " does not decode: the byte 07 after the last attribute makes no attribute\n"},
      {{"alice", "wonderland"},
       unresolved,
       "",
       std::string("Server name nohost.invalid does not resolve: ") + gai_strerror(lookup) + "\n"},
  };
  const int before = received();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.radius);
    const tvns::result r = run(c.args, c.radius);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.out.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  // A later request is answered and logged after anything sent before it.
  ASSERT_EQ(run({"alice", "wonderland"}).status, 0);
  EXPECT_EQ(received(), before + 1) << "a set-up error reached the server";
}

// The data directory has an accounting listener logged in at a manager interface whose call
// ends as soon as someone logs in. The service turns that call into accounting; a
// command-line run starts no listener and sends only the requests it was asked for.
TEST_F(TarvixCli, ACommandLineRunSendsNoListenerAccounting) {
  testsupport::ami_peer pbx{"ami-Secret"};
  const std::string data = dir_->path() + "/pbx-data";
  mkdir(data.c_str(), 0700);
  std::ofstream(data + "/server") << tvns::slurp(dir_->path() + "/data/server");
  std::ofstream(data + "/dictionary") << "ATTRIBUTE NAS-Port-Id 87 string\n";
  std::ofstream(data + "/listen.dat") << "pbx\t1\t\xB3\tAsterisk (RADIUS Standard)\t30\t127.0.0.1\t"
                                      << pbx.port() << "\tadmin\tami-Secret\t2\t\n";
  const std::string radius = radius_dir("/pbx-radius", "[Pellion]\ntvdir=" + data + "\n");
  const std::string call =
      "Event: Cdr\r\nSource: 1001\r\nDestination: 2002\r\nDestinationContext: "
      "from-internal\r\nChannel: SIP/1001-00000001\r\nDuration: 47\r\nBillableSeconds: "
      "42\r\nUniqueID: 1765962000.7\r\n\r\n";
  const std::string detail = dir_->path() + "/fr/detail";

  // The service: the call becomes one accounting Stop.
  size_t start = tvns::slurp(detail).size();
  pbx.send({call});
  {
    tvtest::form_ptr settings = tvtest::form({{"tvdir", data.c_str()}});
    registry reg(settings.get());
    tarvix service(false, &reg);
    ASSERT_TRUE(testsupport::wait_until([&] {
      return records(tvns::slurp(detail).substr(start)) == 1;
    })) << tvns::slurp(detail).substr(start);
  }
  EXPECT_NE(tvns::slurp(detail).substr(start).find("User-Name = \"1001\""), std::string::npos);
  const int connections = pbx.connections();

  // Command-line runs while the same call waits: a series long enough for a listener to log in
  // and send the call's Stop, then one Start that FreeRADIUS logs after anything sent before.
  start = tvns::slurp(detail).size();
  pbx.send({call});
  tvns::result r = run({"alice", "wonderland", "200"}, radius);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run({"alice", "START"}, radius);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string added = tvns::slurp(detail).substr(start);
  EXPECT_EQ(records(added), 1) << added;
  EXPECT_EQ(occurrences(added, "Acct-Status-Type = Start"), 1) << added;
  EXPECT_EQ(pbx.connections(), connections) << "a command-line run logged in to the PBX";
}

}  // namespace
