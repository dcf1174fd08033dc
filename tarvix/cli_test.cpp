/*
 * Runs the command-line client inside the test process against a RADIUS peer that the tests script
 * themselves, and compares result code, captured output and the packets that reached the peer. The
 * Cli fixture starts the peer and then points the application's server entry at the peer's port;
 * run() builds an argv, captures both output streams around cli_run and hands everything back. The
 * peer's packet count is cumulative over a test, so tests with several runs compare differences.
 * The stop flag is likewise shared by the runs of one fixture test and nothing lowers it in
 * between. Suites outside the fixture set up what they need themselves, and those for set-up
 * errors, argument checks and printing use no peer.
 */
#include "tarvix/cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/radius_responder.h"
#include "tests/support/tarvix_app.h"

namespace {

// Shared by both sides: the server entry is configured with it and the peer signs its answers with
// it. A test makes answers untrusted by changing one side alone.
const char* const kSecret = "s3cret";
// What a series says, once, of answers signed with another secret.
const char* const kUntrusted = "Message: Invalid response authenticator (check shared secrets)\n";

// RADIUS packet codes of the answers. The request code 4, Accounting-Request, is compared as a
// bare number below.
enum : uint8_t { ACCESS_ACCEPT = 2, ACCESS_REJECT = 3, ACCOUNTING_RESPONSE = 5 };

// A RADIUS peer that accepts every user but "mallory" and answers accounting.
radtest::responder::script answering() {
  // The lambda captures nothing, so the returned script stays valid after this function has ended.
  return [](radtest::responder& peer, const radtest::responder::request& r) {
    const auto attrs = radtest::attributes(r.packet);
    // Attribute 1 is User-Name. A request without one leaves the pointer null and counts as a user
    // other than mallory.
    const radtest::attribute* user = radtest::find(attrs, 1);
    const bool bad = user && std::string(user->value.begin(), user->value.end()) == "mallory";
    // The request code is looked at before the user, so accounting is acknowledged even for
    // mallory, as accounting has no reject code.
    const uint8_t code = r.packet[0] == 4 ? ACCOUNTING_RESPONSE
                         : bad            ? ACCESS_REJECT
                                          : ACCESS_ACCEPT;
    // The Reply-Message (18) ends in the control byte 1 on purpose: the tests can then see that it
    // is printed as the escape \001 and not sent raw to the terminal.
    peer.reply(
        r, radtest::answer(r.packet, code, kSecret, radtest::attr(18, radtest::text("hi\001"))));
  };
}

// Zero or negative times give an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += text;
  return out;
}

struct run_result {
  // One of the CLI_ values, not the exit status of a process; cli_exitcode turns one into the
  // other.
  int result;
  std::string out;
  std::string err;
};

// The pointers lead into the strings of args, so the caller's vector must outlive the result and
// must not be changed meanwhile. The program name is inserted into that same vector: afterwards
// args.size() is the argc to pass, and a second call on it would insert the name twice.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  args.insert(args.begin(), "tarvix");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // C promises that argv[argc] is null, so the terminator is added here but not counted in argc.
  argv.push_back(nullptr);
  return argv;
}

// Takes args by value because argv_of changes the vector and lends out writable pointers into it;
// the copy lives until cli_run is done. Captured text does not show in the test log, which is why
// the checks stream r.out into their failure messages.
run_result run_cli(tarvix* app, std::vector<std::string> args, std::atomic<bool>* stop) {
  std::vector<char*> argv = argv_of(args);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The size is read after argv_of has run and so includes the program name.
  int rc = cli_run(static_cast<int>(args.size()), argv.data(), app, app->reg, stop);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {rc, out, ::testing::internal::GetCapturedStderr()};
}

// GoogleTest builds a new fixture for each test, so every Cli test begins with no packets
// received, its own application and a lowered stop flag.
class Cli : public ::testing::Test {
protected:
  // The default server setting holds the name of the server entry stored in the body. Positional
  // runs that name no server depend on the two being equal.
  Cli() : app(false, {{"tvdefaultserver", "127.0.0.1"}}) {
    // The port is known only once the peer is running, so the server entry has to be made at run
    // time.
    const std::string port = std::to_string(peer.port());
    // Authentication and accounting go to the same port, since the peer tells them apart by the
    // packet code. With no retries a request is not sent twice, which lets the tests compare
    // received() with exact numbers.
    auto f = tvtest::form({{"name", "127.0.0.1"},
                           {"secret", kSecret},
                           {"authport", port.c_str()},
                           {"acctport", port.c_str()},
                           {"retries", "0"}});
    app->set_server(f.get());
  }

  run_result run(std::vector<std::string> args) { return run_cli(&app.t, std::move(args), &stop); }

  // Counts occurrences, overlapping ones included, because the search goes on one character after
  // the last match: "aa" is found twice in "aaa".
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  // Members are constructed in this order and destroyed in reverse, so the peer exists before the
  // application and outlasts it.
  radtest::responder peer{answering()};
  tvtest::app app;
  std::atomic<bool> stop{false};
};

TEST_F(Cli, SingleRequestPrintsCheckingLineReplyAndTotals) {
  run_result r = run({"alice", "secret"});
  EXPECT_EQ(r.result, CLI_PASSED);
  EXPECT_EQ(cli_exitcode(r.result), 0);
  EXPECT_NE(r.out.find("\n Checking Radius user alice: \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [Standard] Reply-Message = \"hi\\001\"\n"), std::string::npos) << r.out;
  // The expected text stops at "Avg: " because the time that follows differs from run to run.
  EXPECT_NE(r.out.find("\n\nGood: 1  Bad: 0  T/O: 0  Avg: "), std::string::npos) << r.out;
  // ASSERT and not EXPECT: the next line indexes the first request, which must exist.
  ASSERT_EQ(peer.received(), 1);
  const auto attrs = radtest::attributes(peer.requests()[0]);
  ASSERT_NE(radtest::find(attrs, 32), nullptr);  // the built-in NAS-Identifier
  EXPECT_EQ(radtest::find(attrs, 32)->value, radtest::text("Localhost"));
}

TEST_F(Cli, ResultsAndExitCodes) {
  // Used by the rows with "-profile auth". The rows with a wrong server need an existing profile
  // too, or they would fail on the profile name instead.
  ASSERT_EQ(app->set_profile(tvtest::form({{"name", "auth"}, {"role", "1"}}).get()), 0);
  // nolist.txt is never written, so opening it fails; the other three files exist but hold nothing
  // that can be sent.
  const std::string nolist = app.dir() + "/nolist.txt", empty = app.dir() + "/empty.txt",
                    broken = app.dir() + "/broken.txt", blank = app.dir() + "/blank.txt";
  // Neither line can be used: the first has a user name without a password, the second is empty.
  // The temporary stream closes the file at the end of the statement, so the run reads it
  // complete.
  std::ofstream(empty) << "lonely\n\n";
  // The length byte ff is 255; less the two bytes of type and length, that leaves a value of 253,
  // while just 5 bytes follow. Hence the "(253/5)" in the expected message.
  std::ofstream(broken) << "01 ff 61 6c 69 63 65\n";  // User-Name longer than the dump
  std::ofstream(blank) << " \n-- --\n";               // no digits at all
  struct {
    std::vector<std::string> args;
    int result;
    // Packets the peer must get from this row alone, not the running total.
    int sent;
    std::string err;  // the whole of standard error
  } cases[] = {
      {{"alice"}, CLI_USAGE, 0, ""},
      {{"DELIMITED", "alice"}, CLI_ERROR, 0, ""},  // no password position
      {{"mallory", "secret"}, CLI_FAILED, 1, ""},
      {{"alice", "FILE", "/nonexistent/packet.txt"},
       CLI_ERROR,
       0,
       "Could not open packet file /nonexistent/packet.txt for read\n"},
      // a list or packet file that gives nothing to send is a set-up error: nothing is sent
      {{"USERLIST", nolist}, CLI_ERROR, 0, "userlist could not open " + nolist + " for read.\n"},
      {{"USERLIST", empty},
       CLI_ERROR,
       0,
       "userlist " + empty + " holds no line with a user name and a password.\n"},
      {{"alice", "secret", "FILE", broken},
       CLI_ERROR,
       0,
       "Packet file " + broken +
           " does not decode: Container for attribute value is smaller than requested "
           "(253/5)\n"},
      {{"alice", "secret", "FILE", blank},
       CLI_ERROR,
       0,
       "Packet file " + blank + " does not decode: it holds no attributes\n"},
      // a mistyped profile never reaches the server as a user called "-profile"
      {{"-profile", "nosuch", "-login", "alice"}, CLI_ERROR, 0, "Unknown profile name: nosuch\n"},
      // a server that is not configured is a set-up error, not a failed test
      {{"127.0.0.2", "alice", "secret"}, CLI_ERROR, 0, "Unknown server name: 127.0.0.2\n"},
      {{"-profile", "auth", "-server", "elsewhere", "-login", "alice"},
       CLI_ERROR,
       0,
       "Unknown server name: elsewhere\n"},
      {{"-profile", "auth", "-server", "127.0.0.1", "-login", "alice"}, CLI_PASSED, 1, ""},
  };
  // The peer's total after the previous row. Taking the difference keeps a row's check independent
  // of the rows before it.
  int before = 0;
  for (const auto& c : cases) {
    run_result r = run(c.args);
    EXPECT_EQ(r.result, c.result) << c.args[0] << "\n" << r.out;
    EXPECT_EQ(peer.received() - before, c.sent) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    before = peer.received();
  }
  EXPECT_EQ(cli_exitcode(CLI_FAILED), 1);
  for (int rc : {CLI_USAGE, CLI_ERROR}) EXPECT_EQ(cli_exitcode(rc), 2);
}

// The step is a tenth of the series: 100 requests give lines at 10, 20 and so on up to 90, nine in
// all. The line for 100 is left out because the totals follow at once and say the same.
TEST_F(Cli, SeriesPrintsProgressEveryTenthRequestButNotAfterTheLast) {
  run_result r = run({"127.0.0.1", "alice", "secret", "100"});
  EXPECT_EQ(r.result, CLI_PASSED);
  EXPECT_EQ(peer.received(), 100);
  EXPECT_EQ(count(r.out, "Sent: "), 9) << r.out;
  EXPECT_NE(r.out.find("Sent: 90  Good: 90  Bad: 0  T/O:0  Out: 0  Avg: "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Sent: 100"), std::string::npos);
}

TEST_F(Cli, DelimitedSeriesHasHeadingAtTheStepAndNoCheckingLine) {
  run_result r = run({"DELIMITED", "alice", "secret", "20"});
  EXPECT_EQ(r.out.find("Checking"), std::string::npos);
  // Offset 0 means that nothing is printed ahead of the heading. A series of 20 has a step of 2,
  // so the first line reports 2 sent, 2 good.
  EXPECT_EQ(r.out.find("Sent\tGood\tBad\tTO\tOut\tAvg\tLast\n2\t2\t0\t0\t0\t"), 0u) << r.out;
  // Lines at 2, 4 and so on up to 18 make 9; with one newline for the heading and four for the
  // totals block the output has 14.
  EXPECT_EQ(count(r.out, "\n"), 9 + 1 + 4) << r.out;  // 9 lines, heading, totals block
  EXPECT_NE(r.out.find("\nGood\tBad\tTO\tAvg\n20\t0\t0\t"), std::string::npos);
}

// START stands where a password would, which turns the run into accounting. The peer must see code
// 4 with Acct-Status-Type (40) set to 1, Start, as four bytes in network order.
TEST_F(Cli, AccountingStartSendsFreshSessionIds) {
  run_result r = run({"alice", "START", "5"});
  EXPECT_EQ(r.result, CLI_PASSED) << r.out;
  ASSERT_EQ(peer.received(), 5);
  std::set<radtest::bytes> ids;
  for (const auto& p : peer.requests()) {
    EXPECT_EQ(p[0], 4);
    const auto attrs = radtest::attributes(p);
    ASSERT_NE(radtest::find(attrs, 40), nullptr);
    EXPECT_EQ(radtest::find(attrs, 40)->value, (radtest::bytes{0, 0, 0, 1}));
    ASSERT_NE(radtest::find(attrs, 44), nullptr);
    ids.insert(radtest::find(attrs, 44)->value);
  }
  // The set drops duplicates, so a size of 5 proves that no Acct-Session-Id (44) was used twice.
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(Cli, UserListSkipsBadLinesAndReportsEachUser) {
  const std::string list = app.dir() + "/users.txt";
  // Two of the four lines must be passed over: "lonely" has no password, and 300 characters exceed
  // the 253 bytes that a RADIUS attribute value can hold.
  std::ofstream(list) << "alice wonderland\nlonely\n"
                      << std::string(300, 'x') << " pw\nmallory pw\n";
  run_result r = run({"USERLIST", list});
  EXPECT_EQ(r.result, CLI_FAILED);
  EXPECT_EQ(peer.received(), 2);
  EXPECT_NE(r.out.find("Checking Radius users in " + list), std::string::npos);
  // Names are right-aligned, here to seven characters: "alice" gets two blanks and "mallory" none.
  // Skipped lines take no number, so mallory is number 2 although it stands on the fourth line.
  EXPECT_NE(r.out.find("Sent\t   User\tStatus\tTime\n1\t  alice\tACK\t"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n2\tmallory\tNAK\t"), std::string::npos) << r.out;
  // Without a count the end of the list is the normal end of the run and does not raise the flag.
  EXPECT_FALSE(stop.load());
  // a count beyond the list: the run ends when the list runs out
  r = run({"USERLIST", list, "5"});
  // Running total: two packets from the first run and two from the second, although five were
  // asked for.
  EXPECT_EQ(peer.received(), 4);
  EXPECT_TRUE(stop.load());
}

TEST_F(Cli, StopFlagEndsTheRunBeforeTheNextRequest) {
  // Raised before the run starts, so the first poll already sees it. Set-up has succeeded by then,
  // and the result is therefore CLI_FAILED and not CLI_ERROR; a run that sent nothing must not
  // count as passed.
  stop = true;
  run_result r = run({"alice", "secret", "5"});
  EXPECT_EQ(peer.received(), 0);
  EXPECT_EQ(r.result, CLI_FAILED);
}

TEST_F(Cli, NamedFormSendsTheProfile) {
  // Role 2 makes this an accounting profile, which the check for packet code 4 at the end
  // confirms.
  auto p = tvtest::form({{"name", "acct"}, {"role", "2"}});
  ASSERT_EQ(app->set_profile(p.get()), 0);
  // A second form with the same profile name adds an attribute to it, here Acct-Session-Id (44).
  // The "$login" in the data is replaced by the value of -login, so "sess-$login" is sent as
  // "sess-bob".
  auto a = tvtest::form({{"name", "acct"},
                         {"attrname", "ident"},
                         {"vendorid", "0"},
                         {"attributeid", "44"},
                         {"data", "sess-$login"}});
  ASSERT_EQ(app->set_profile(a.get()), 0);
  run_result r = run({"-profile", "acct", "-login", "bob"});
  EXPECT_EQ(r.result, CLI_PASSED) << r.out;
  EXPECT_NE(r.out.find("REQUEST (acct) to 127.0.0.1 for user bob:\n  [Standard] Acct-Session-Id = "
                       "\"sess-bob\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("RESPONSE from 127.0.0.1:\n"), std::string::npos);
  ASSERT_EQ(peer.received(), 1);
  EXPECT_EQ(peer.requests()[0][0], 4);
}

// A packet file is sent as written or not at all: every way it can be malformed is a set-up
// error, told on one line of standard error that names the fault, and nothing is sent.
TEST_F(Cli, MalformedPacketFilesAreSetUpErrors) {
  // Hex 50 is attribute 80 and hex 12 is length 18: two header bytes and a value of 16.
  const std::string ma = "50 12" + repeat(" 00", 16);  // Message-Authenticator
  // 17 Reply-Messages of 253 bytes: more than a packet carries
  const std::string overlong = repeat("12 ff" + repeat(" 41", 253) + "\n", 17);
  // Each dump lists type, length and value, the length counting its own two header bytes: "1b 05
  // 00 00 01" is attribute 27 with three bytes of value. Character positions in the reasons start
  // at 1, so the "zz" of "20 03 zz" is at 7. The overlong dump makes 17 times 255, or 4335 bytes,
  // against the 4076 that a 4096-byte packet has left after its 20-byte header.
  const struct {
    const char* what;
    // A std::string and not a char pointer, because one dump contains a NUL byte. That row passes
    // its length, 18, explicitly: 8 characters, the NUL and 9 more; otherwise the text would end
    // at the NUL and the row would test a good file.
    std::string dump;
    std::string why;
  } cases[] = {
      {"zero-length string", "20 02",
       "Attribute NAS-Identifier (VID:0 AID:32) was not sent: its value is empty"},
      {"zero-length after a good one", "20 04 41 42 1f 02",
       "Attribute Calling-Station-Id (VID:0 AID:31) was not sent: its value is empty"},
      {"zero-length octets", "19 02",
       "Attribute Class (VID:0 AID:25) was not sent: its value is empty"},
      {"zero-length inside a vendor attribute", "1a 08 00 00 00 09 01 02",
       "Attribute Unknown-Attribute-V9-A1 (VID:9 AID:1) was not sent: its value is empty"},
      {"integer of three bytes", "1b 05 00 00 01",
       "Invalid attribute length for Session-Timeout.  Actual: 3 bytes, Expected: 4 bytes"},
      {"zero-length integer", "05 02",
       "Invalid attribute length for NAS-Port.  Actual: 0 bytes, Expected: 4 bytes"},
      {"broken attribute behind a captured Message-Authenticator", ma + " 1b 05 00 00 01",
       "Invalid attribute length for Session-Timeout.  Actual: 3 bytes, Expected: 4 bytes"},
      {"length byte 1", "20 01 41",
       "Length of decoded attribute value is less than the minimum required framing length (-1)"},
      {"length past the end", "20 0a 41 42",
       "Container for attribute value is smaller than requested (8/2)"},
      {"single byte after the last attribute", "20 03 41 07",
       "the byte 07 after the last attribute makes no attribute"},
      {"single byte after the last vendor attribute", "1a 0a 00 00 00 09 01 03 41 07 20 03 41",
       "the byte 07 after the last attribute of vendor 9 makes no attribute"},
      {"vendor attribute holding nothing", "20 03 41 1a 06 00 00 00 09",
       "the Vendor-Specific attribute of vendor 9 holds no attribute"},
      {"letters that are no hexadecimal digits", "20 03 zz",
       "'zz' at character 7 is no hexadecimal byte"},
      {"lone last digit", "20 03 41 5", "'5' at character 10 is no hexadecimal byte"},
      {"blank inside a byte", "2 0 03 41", "'2' at character 1 is no hexadecimal byte"},
      {"NUL byte", std::string("20 03 41\0 20 03 42", 18),
       "a NUL byte at character 9 ends its text"},
      {"more than a packet", overlong,
       "Packet decoder received more attribute data than maximum allowable RADIUS payload length "
       "of 4076 bytes"},
      {"only a Message-Authenticator", ma, "it holds no attributes"},
  };
  for (const auto& c : cases) {
    const std::string file = app.dir() + "/packet.txt";
    // Each row overwrites the same file. The temporary stream closes it at the end of the
    // statement, before the run opens it.
    std::ofstream(file) << c.dump << "\n";
    // Runs both as a single request and as a series: in a series, too, the error must come once
    // and before anything is sent. Comparing the whole of standard error catches a repeated
    // message.
    for (const char* count : {"1", "3"}) {
      run_result r = run({"alice", "secret", "FILE", file, count});
      EXPECT_EQ(r.result, CLI_ERROR) << c.what;
      EXPECT_EQ(r.err, "Packet file " + file + " does not decode: " + c.why + "\n") << c.what;
      EXPECT_EQ(r.out, "") << c.what;
    }
    // No difference is needed here, because no run of this test may send a packet.
    EXPECT_EQ(peer.received(), 0) << c.what;
  }
}

// What a packet file holds reaches the server, less a captured Message-Authenticator (the
// request is signed anew) and with the command line's user name and password in place of the
// file's own: one User-Name and one password, never two.
TEST_F(Cli, PacketFilesSendTheirAttributesWithTheCommandLineUser) {
  // Begins with a blank because it is appended to another dump.
  const std::string ma = " 50 12" + repeat(" 11", 16);
  const radtest::bytes alice = radtest::text("alice");
  // Each dump carries a NAS-Identifier (32), checked below, which proves that the file's
  // attributes were really sent. The credentials in the other rows stand before or after it, so
  // the outcome may not depend on their place in the file.
  const struct {
    std::vector<std::string> args;
    std::string dump;
    uint8_t password;  // the password attribute the request carries, 0 for none
  } cases[] = {
      {{"alice", "secret"}, "20 06 66 69 6c 65", 2},
      {{"alice", "secret"}, "01 09 6d 61 6c 6c 6f 72 79 20 06 66 69 6c 65", 2},  // User-Name
      {{"alice", "secret"}, "20 06 66 69 6c 65 01 09 6d 61 6c 6c 6f 72 79" + ma, 2},
      {{"alice", "secret"}, "02 12" + repeat(" 77", 16) + " 20 06 66 69 6c 65", 2},
      {{"alice", "secret", "CHAP"},
       "03 13" + repeat(" 77", 17) + " 3c 06 31 32 33 34 20 06 66 69 6c 65",
       3},
      {{"alice", "START"}, "01 09 6d 61 6c 6c 6f 72 79 20 06 66 69 6c 65 28 06 00 00 00 01", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    const std::string file = app.dir() + "/packet.txt";
    std::ofstream(file) << c.dump << "\n";
    // The table is const, so the FILE arguments go into a copy. They come last, after a keyword
    // such as CHAP or START.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"FILE", file});
    const int before = peer.received();
    run_result r = run(args);
    EXPECT_EQ(r.result, CLI_PASSED) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Must stop the test on failure: if nothing was sent, back() would return the previous row's
    // packet and the checks below would judge the wrong request.
    ASSERT_EQ(peer.received(), before + 1);
    const auto attrs = radtest::attributes(peer.requests().back());
    // Reading a missing type through operator[] yields 0, so the checks for absent attributes need
    // no lookup of their own.
    std::map<uint8_t, int> counts;
    for (const auto& a : attrs) counts[a.type]++;
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(radtest::find(attrs, 1)->value, alice);
    EXPECT_EQ(radtest::find(attrs, 32)->value, radtest::text("file"));
    // The sum of User-Password (2) and CHAP-Password (3) catches a password left over from the
    // file beside the new one, even when it is of the other kind.
    EXPECT_EQ(counts[2] + counts[3], c.password ? 1 : 0);
    if (c.password) {
      EXPECT_EQ(counts[c.password], 1);
    }
    // A server checks a CHAP-Password against the CHAP-Challenge (60) if there is one. A captured
    // challenge kept beside the new password would therefore make the login fail, so it has to go
    // with the old password.
    EXPECT_EQ(counts[60], 0);
    // At most one: the request may carry a new Message-Authenticator, but never the captured one
    // beside it.
    EXPECT_LE(counts[80], 1);
  }
}

// The same rule for the lists of profiles: the named form's login and the default profile of
// the positional form.
TEST_F(Cli, ProfileUserNameGivesWayToTheCommandLine) {
  // Two profiles with the same content, one for each form of the command line. Their User-Name is
  // mallory, whom the peer rejects, so a name that slipped through would also turn the result into
  // CLI_FAILED.
  for (const char* name : {"named", "default"}) {
    ASSERT_EQ(app->set_profile(tvtest::form({{"name", name}, {"role", "1"}}).get()), 0);
    ASSERT_EQ(app->set_profile(tvtest::form({{"name", name},
                                             {"attrname", "ident"},
                                             {"vendorid", "0"},
                                             {"attributeid", "1"},
                                             {"data", "mallory"}})
                                   .get()),
              0);
  }
  // Makes the second profile the one that the positional form picks up, as that form names no
  // profile itself.
  app->reg->set("tvdefaultprof", "default");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-profile", "named", "-login", "alice", "-password", "x"},
        std::vector<std::string>{"alice", "secret"}}) {
    const int before = peer.received();
    run_result r = run(args);
    EXPECT_EQ(r.result, CLI_PASSED) << args[0] << "\n" << r.out;
    ASSERT_EQ(peer.received(), before + 1);
    int users = 0;
    // Adds the comparison as 0 or 1, which counts the User-Name attributes.
    for (const auto& a : radtest::attributes(peer.requests().back())) users += a.type == 1;
    EXPECT_EQ(users, 1) << args[0];
  }
}

// Whatever the method or the role, a profile's own User-Name and password give way to the
// command line's: the request carries one User-Name, the command line's, and one password
// attribute, the one an Access-Request's method makes (accounting has no password of its own
// on the command line, so the profile's stays).
TEST_F(Cli, ProfileCredentialsGiveWayForEveryMethodAndRole) {
  // Role 1 is authentication with method 1 for PAP or 2 for CHAP; role 2 is accounting. In the
  // START row the expected password 2 is the profile's own, which stays because the command line
  // puts none in its place.
  const struct {
    const char* role;
    const char* method;   // of the profile, for the named form
    const char* keyword;  // of the positional form
    const char* setting;  // the positional form's default profile
    uint8_t password;     // the password attribute the request carries
  } kinds[] = {
      {"1", "1", "PAP", "tvdefaultprof", 2},
      {"1", "2", "CHAP", "tvdefaultprof", 3},
      {"2", "1", "START", "tvdefaultstart", 2},
  };
  for (const auto& k : kinds)
    for (const bool named : {true, false}) {
      SCOPED_TRACE(testing::Message() << k.keyword << (named ? " named" : " positional"));
      // One profile per row, such as "pCHAP", so a row does not inherit the role or method of
      // another.
      const std::string name = std::string("p") + k.keyword;
      ASSERT_EQ(
          app->set_profile(
              tvtest::form({{"name", name.c_str()}, {"role", k.role}, {"authmethod", k.method}})
                  .get()),
          0);
      // The same text serves as attribute name and number: 1 is User-Name and 2 is User-Password.
      // The CHAP row thus starts with a password of the other kind.
      for (const char* id : {"1", "2"})
        ASSERT_EQ(app->set_profile(tvtest::form({{"name", name.c_str()},
                                                 {"attrname", id},
                                                 {"vendorid", "0"},
                                                 {"attributeid", id},
                                                 {"data", "mallory"}})
                                       .get()),
                  0);
      app->reg->set(k.setting, name.c_str());
      // Three shapes: the named form; the positional form with user, password and method; and the
      // accounting form, where START takes the password's position.
      std::vector<std::string> args =
          named ? std::vector<std::string>{"-profile", name, "-login", "alice", "-password", "x"}
          : *k.role == '1' ? std::vector<std::string>{"alice", "secret", k.keyword}
                           : std::vector<std::string>{"alice", k.keyword};
      const int before = peer.received();
      run_result r = run(args);
      EXPECT_EQ(r.result, CLI_PASSED) << r.out << r.err;
      ASSERT_EQ(peer.received(), before + 1);
      std::map<uint8_t, int> counts;
      const auto attrs = radtest::attributes(peer.requests().back());
      for (const auto& a : attrs) counts[a.type]++;
      EXPECT_EQ(counts[1], 1);
      EXPECT_EQ(radtest::find(attrs, 1)->value, radtest::text("alice"));
      // In the CHAP row this fails if the profile's User-Password is still sent next to the new
      // CHAP-Password, which the check of k.password alone would not notice.
      EXPECT_EQ(counts[2] + counts[3], 1);
      EXPECT_EQ(counts[k.password], 1);
      // Overwrites the setting, so that this round's profile is not the default of the next one.
      app->reg->set(k.setting, "");
    }
}

// Every request of a series is counted (an answer signed with another secret is Bad), and
// each reason is told once, on standard output, or on standard error beside tab-delimited
// output.
TEST_F(Cli, SeriesCountsUntrustedAnswersAsBadAndTellsWhyOnce) {
  const std::string port = std::to_string(peer.port());
  // Stores the entry again under the same name with another secret, while the peer keeps signing
  // with kSecret. Its answers still arrive, which is why the totals show them as Bad and T/O stays
  // 0.
  app->set_server(tvtest::form({{"name", "127.0.0.1"},
                                {"secret", "another"},
                                {"authport", port.c_str()},
                                {"acctport", port.c_str()},
                                {"timeout", "1"},
                                {"retries", "0"}})
                      .get());
  const std::string list = app.dir() + "/users.txt";
  std::ofstream(list) << "alice a\nbob b\ncarol c\n";
  const std::string why = kUntrusted;
  const struct {
    std::vector<std::string> args;
    std::string totals;
    bool on_stderr;
  } cases[] = {
      {{"alice", "secret", "3"}, "\n\nGood: 0  Bad: 3  T/O: 0  Avg: ", false},
      {{"alice", "START", "3"}, "\n\nGood: 0  Bad: 3  T/O: 0  Avg: ", false},
      {{"USERLIST", list}, "\n\nGood: 0  Bad: 3  T/O: 0  Avg: ", false},
      {{"DELIMITED", "alice", "secret", "3"}, "\nGood\tBad\tTO\tAvg\n0\t3\t0\t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const int before = peer.received();
    run_result r = run(c.args);
    EXPECT_EQ(r.result, CLI_FAILED);
    EXPECT_EQ(cli_exitcode(r.result), 1);
    EXPECT_EQ(peer.received(), before + 3);
    EXPECT_NE(r.out.find(c.totals), std::string::npos) << r.out;
    // With delimited output the reason must be absent from standard output, where it would break
    // up the table.
    EXPECT_EQ(count(r.out, why), c.on_stderr ? 0 : 1) << r.out;
    // Compares the whole stream, so a reason told twice or any further text fails as well.
    EXPECT_EQ(r.err, c.on_stderr ? why : "");
  }
  // One request says it the way it always did.
  run_result r = run({"alice", "secret"});
  EXPECT_EQ(count(r.out, why), 1) << r.out;
  EXPECT_NE(r.out.find("\n\nGood: 0  Bad: 1  T/O: 0  Avg: "), std::string::npos) << r.out;
}

// A series whose answers are mixed counts each one where it belongs (an answer that cannot be
// trusted with the rejects) and tells the reason once however often it comes, on standard
// output, or on standard error beside tab-delimited output.
TEST(CliSeries, MixedAnswersAreEachCountedAndTheReasonToldOnce) {
  // alice and bob are accepted, mallory rejected, eve answered with another secret.
  radtest::responder peer([](radtest::responder& p, const radtest::responder::request& r) {
    const auto attrs = radtest::attributes(r.packet);
    const radtest::attribute* user = radtest::find(attrs, 1);
    const std::string name = user ? std::string(user->value.begin(), user->value.end()) : "";
    // eve gets an accept signed with the wrong secret. Judged by its code alone it would count as
    // Good, so only the check of the signature can make it Bad.
    p.reply(r, radtest::answer(r.packet, name == "mallory" ? ACCESS_REJECT : ACCESS_ACCEPT,
                               name == "eve" ? "another" : kSecret, {}, true));
  });
  tvtest::app app(false, {{"tvdefaultserver", "127.0.0.1"}});
  const std::string port = std::to_string(peer.port());
  ASSERT_EQ(app->set_server(tvtest::form({{"name", "127.0.0.1"},
                                          {"secret", kSecret},
                                          {"authport", port.c_str()},
                                          {"timeout", "1"},
                                          {"retries", "0"}})
                                .get()),
            0);
  const std::string list = app.dir() + "/users.txt";
  // alice and bob give 2 good; mallory and three times eve give 4 bad. The answers to eve are kept
  // apart by others, so it is not enough to suppress a message that repeats the one just before.
  std::ofstream(list) << "alice a\neve e\nmallory m\neve e\nbob b\neve e\n";
  const std::string why = kUntrusted;
  const struct {
    std::vector<std::string> args;
    std::string totals;
    bool delimited;
  } cases[] = {
      {{"USERLIST", list}, "\nGood: 2  Bad: 4  T/O: 0  Avg: ", false},
      {{"DELIMITED", "USERLIST", list, "0"}, "\nGood\tBad\tTO\tAvg\n2\t4\t0\t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const int before = peer.received();
    // A flag for each run: a list that runs out may raise it, and a raised flag would end the next
    // run before its first request.
    std::atomic<bool> stop{false};
    run_result r = run_cli(&app.t, c.args, &stop);
    EXPECT_EQ(r.result, CLI_FAILED);
    EXPECT_EQ(peer.received(), before + 6);
    EXPECT_NE(r.out.find(c.totals), std::string::npos) << r.out;
    // The stream that must carry the reason and the one that must stay free of messages; delimited
    // output swaps them.
    const std::string& told = c.delimited ? r.err : r.out;
    const std::string& quiet = c.delimited ? r.out : r.err;
    size_t first = told.find(why);
    EXPECT_NE(first, std::string::npos) << told;
    // If the reason was not found at all, first + 1 wraps round to 0 and the search just fails
    // again, so only the check above reports it.
    EXPECT_EQ(told.find(why, first + 1), std::string::npos) << told;
    EXPECT_EQ(quiet.find("Message:"), std::string::npos) << quiet;
  }
}

// Without any configured server nothing is sent and the run says why on one line.
TEST(CliSetup, NoServerForTheRoleSendsNothing) {
  // Built without settings and without a server entry, unlike the application of the fixture.
  tvtest::app app;
  std::atomic<bool> stop{false};
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"alice", "secret"}, "No servers with an authentication role found\n"},
      {{"alice", "START", "3"}, "No servers with an accounting role found\n"},
  };
  for (const auto& c : cases) {
    run_result r = run_cli(&app.t, c.args, &stop);
    EXPECT_EQ(r.result, CLI_ERROR) << c.args[1];
    EXPECT_EQ(cli_exitcode(r.result), 2);
    EXPECT_EQ(r.err, c.err);
    // No "Checking" line may appear: the server has to be settled before the run announces
    // anything.
    EXPECT_EQ(r.out.find("Checking"), std::string::npos) << r.out;
  }
}

// Judged before anything is loaded: the usage text and exit status 2, or a run.
TEST(CliMode, UsageErrorsAreToldBeforeLoading) {
  const struct {
    std::vector<std::string> args;
    bool usage;
  } cases[] = {
      {{"alice"}, true},
      {{"-v"}, true},
      {{"DELIMITED", "alice"}, true},
      {{"10.0.0.1", "alice"}, true},
      {{"10.0.0.1", "DELIMITED", "alice"}, true},
      {{"alice", "secret"}, false},
      {{"alice", "START"}, false},
      {{"alice", "secret", "FILE", "packet.txt"}, false},
      {{"USERLIST", "users.txt"}, false},
      {{"DELIMITED", "USERLIST", "users.txt"}, false},
      {{"-profile", "p", "-login"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv = argv_of(args);
    ::testing::internal::CaptureStdout();
    // args now includes the program name, while c.args in the messages below keeps the row as
    // written.
    const bool usage = cli_usage_error(static_cast<int>(args.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(usage, c.usage) << c.args[0] << " " << c.args.size();
    // Ties the text to the return value in both directions: usage is printed when the answer is
    // true and not otherwise.
    EXPECT_EQ(out.find("Usage: tarvix [username] [password] [# of checks]\n") != std::string::npos,
              c.usage)
        << out;
  }
}

TEST(CliMode, WebOptionsKeepTheWebInterface) {
  // An empty argument list also means the web interface. Options match as whole words, so "-x" and
  // "-X" select it while "-xtra" does not, and other options such as "-v" leave the run on the
  // command line.
  struct {
    std::vector<const char*> args;
    bool cmdline;
  } cases[] = {
      {{}, false},
      {{"-debug"}, false},
      {{"-CONFIG", "8030"}, false},
      {{"-x"}, false},
      {{"-X"}, false},
      {{"alice", "secret"}, true},
      {{"-nofork"}, true},
      {{"-v", "alice", "secret"}, true},
      {{"-xtra", "alice"}, true},
      {{"-f", "-profile", "p"}, true},
  };
  for (const auto& c : cases) {
    // String literals must not be written to, so the cast relies on cli_selected only reading its
    // arguments.
    std::vector<char*> argv{const_cast<char*>("tarvix")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // One less than the vector's size, because the null terminator is not an argument.
    EXPECT_EQ(cli_selected(static_cast<int>(argv.size() - 1), argv.data()), c.cmdline)
        << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(CliPrint, AttributeTypes) {
  tvtest::app app;
  radclient* rc = app->rc;
  VALUE_PAIR* list = nullptr;
  // The tab must come out as \011, while the quotation mark is printed as it is, without an
  // escape.
  rc->vp_append(list, 0, 18, "a\tb\"");   // Reply-Message
  rc->vp_append(list, 0, 8, "10.1.2.3");  // Framed-IP-Address
  // The dictionary has a name for this value, which is printed instead of 201; Session-Timeout
  // below has none and prints its number.
  rc->vp_append_num(list, 0, 101, 201);   // Error-Cause, named value
  rc->vp_append_num(list, 0, 27, 3600);   // Session-Timeout
  // An EAP packet: code 1 (request), identifier 7, a two-byte length of 8 that matches the array,
  // type 1, then three bytes of data. The printed line shows these fields in the same order, the
  // data in hex.
  const char eap[] = {1, 7, 0, 8, 1, 'a', 'b', 'c'};
  // Given no name and typed as a string although it is binary: the name must come from the
  // dictionary and the value must still be shown as EAP fields.
  rc->vp_new(list, nullptr, 0, 0, 79, DICT_TYPE_STRING, 0, sizeof eap, eap);  // EAP-Message as text
  // No name is given and the dictionary has none for 250, so "N/A" is printed, with the octets in
  // hex.
  rc->vp_new(list, nullptr, 0, 0, 250, DICT_TYPE_OCTETS, 0, 2, "\x01\xff");   // unknown
  tvtest::list_ptr own(list);
  ::testing::internal::CaptureStdout();
  print_vp(&app.t, list);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  [Standard] Reply-Message = \"a\\011b\"\"\n"
            "  [Standard] Framed-IP-Address = 10.1.2.3\n"
            "  [Standard] Error-Cause = Session Context Removed\n"
            "  [Standard] Session-Timeout = 3600\n"
            "  [Standard] EAP-Message = <CODE:Request ID:7 LEN:8 TYPE:1 DATA:61 62 63 >\n"
            "  [Standard] N/A = 01 ff\n");
}

// Text goes out as UTF-8 on any locale; only what is no character of it, or a control, is
// escaped.
TEST(CliPrint, TextIsUtf8WhateverTheLocale) {
  // Bytes that are not printed as they are become three octal digits: C2 9B turns into \302\233.
  // That literal is split in two because the hex escape would otherwise take in the "1" after it.
  // In the escape sequence only the byte 1B is replaced, and the harmless "[2J" stays readable.
  const struct {
    const char* value;
    const char* printed;
  } cases[] = {
      {"Se\xC3\xB1or", "Se\xC3\xB1or"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
      {"a\x01\x7F\x1B[2J", "a\\001\\177\\033[2J"},
      {"\xC2\x9B"
       "1m",
       "\\302\\2331m"},       // C1 control (CSI)
      {"\xC3(x", "\\303(x"},  // a lead byte without its continuation
      {"\xC0\xAF \xED\xA0\x80", "\\300\\257 \\355\\240\\200"},  // overlong, surrogate
      {"end\xE4\xBD", "end\\344\\275"},                         // cut at the end of the value
  };
  // Copied into a string at once, since the buffer that setlocale returns may be overwritten by
  // the next call.
  const std::string was = setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    // A locale that is not installed gives null and is skipped. "C" exists everywhere, so at least
    // one round runs.
    if (!setlocale(LC_CTYPE, locale)) continue;
    // Built after the switch, so that its start-up also happens under the locale being tested.
    tvtest::app app;
    for (const auto& c : cases) {
      VALUE_PAIR* list = nullptr;
      app->rc->vp_append(list, 0, 18, c.value);  // Reply-Message
      tvtest::list_ptr own(list);
      ::testing::internal::CaptureStdout();
      print_vp(&app.t, list);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                std::string("  [Standard] Reply-Message = \"") + c.printed + "\"\n")
          << locale << " " << c.printed;
    }
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  setlocale(LC_CTYPE, was.c_str());
}

}  // namespace
