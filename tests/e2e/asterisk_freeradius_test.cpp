// Call records from a scripted Asterisk manager interface through the listener and the
// accounting queue into a private FreeRADIUS on loopback, checked in its detail file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/aacontext.h"
#include "tarvix/tarvix.h"
#include "tests/e2e/radius_freeradius.h"
#include "tests/support/ami_peer.h"
#include "tests/support/tarvix_app.h"
#include "tests/support/tempdir.h"

namespace {

using tvtest::form;

const char* const kAsteriskSecret = "e2e-Secret";
// The vendor number has to be the same in the client's dictionary and in the profile's attributes;
// both take it from here.
constexpr int DIGIUM = 22736;

// Builds one complete event, closed by the empty line at its end. The times are fixed: 09:00:00 to
// 09:00:47 gives the duration 47, and answering after 5 seconds leaves the 42 billable seconds
// that the test looks for. The source also names the channel, so source 1001 yields
// "SIP/1001-00000001", expected later as NAS-Port-Id.
std::string cdr(const std::string& source, const std::string& destination,
                const std::string& context, const std::string& callerid,
                const std::string& unique) {
  return "Event: Cdr\r\nPrivilege: cdr,all\r\nAccountCode: \r\nSource: " + source +
         "\r\nDestination: " + destination + "\r\nDestinationContext: " + context +
         "\r\nCallerID: " + callerid + "\r\nChannel: SIP/" + source +
         "-00000001\r\nDestinationChannel: SIP/" + destination +
         "-00000002\r\nLastApplication: Dial\r\nLastData: SIP/" + destination +
         "\r\nStartTime: 2026-12-17 09:00:00\r\nAnswerTime: 2026-12-17 09:00:05\r\nEndTime: "
         "2026-12-17 "
         "09:00:47\r\nDuration: 47\r\nBillableSeconds: 42\r\nDisposition: ANSWERED\r\nAMAFlags: "
         "DOCUMENTATION\r\nUniqueID: " +
         unique + "\r\nUserField: \r\n\r\n";
}

// The accounting-listener template that the test client makes for Digium's attributes.
void digium_profile(tarvix* app) {
  // The position decides the attribute: entry i is stored under number 101 + i, and SetUp names
  // the attributes in the same order. $BillableSeconds at index 13 becomes 114, which is
  // Asterisk-Bill-Sec. Moving an entry in one list alone would put values under the wrong names.
  static const char* const fields[] = {"$AccountCode",        "$Source",          "$Destination",
                                       "$DestinationContext", "$CallerID",        "$Channel",
                                       "$DestinationChannel", "$LastApplication", "$LastData",
                                       "$StartTime",          "$AnswerTime",      "$EndTime",
                                       "$Duration",           "$BillableSeconds", "$Disposition",
                                       "$AMAFlags",           "$UniqueID",        "$UserField"};
  // Role 128 lies above the 127 that the test page accepts in its profile list, so this profile
  // serves listeners only. The calls below add their attributes to it one at a time, by its name.
  ASSERT_EQ(
      app->set_profile(form({{"name", "digium"}, {"role", "128"}, {"astevent", "Cdr"}}).get()), 0);
  const std::string vendor = std::to_string(DIGIUM);
  for (int i = 0; i < 18; i++) {
    const std::string id = std::to_string(101 + i);
    ASSERT_EQ(app->set_profile(form({{"name", "digium"},
                                     {"attrname", "ident"},
                                     {"attributeid", id.c_str()},
                                     {"vendorid", vendor.c_str()},
                                     {"data", fields[i]}})
                                   .get()),
              0);
  }
  // Standard attributes, vendor 0. The fixed value 2 for attribute 40 is Acct-Status-Type Stop;
  // records() counts its lines, so the template must carry it exactly once.
  const std::pair<const char*, const char*> standard[] = {{"1", "$listenusername"},
                                                          {"44", "$sessionid"},
                                                          {"40", "2"},
                                                          {"4", "$listenipaddress"},
                                                          {"87", "$Channel"}};
  for (const auto& [id, value] : standard)
    ASSERT_EQ(app->set_profile(form({{"name", "digium"},
                                     {"attrname", "ident"},
                                     {"attributeid", id},
                                     {"vendorid", "0"},
                                     {"data", value}})
                                   .get()),
              0);
}

// Connects a scripted manager peer, the application and a private FreeRADIUS. The helpers below
// are polled from the test while the listener works, so those that read the listener take
// listeners_lock and return copies.
class AsteriskFreeRadius : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but TearDown still runs, then with server_ null.
    if (!radtest::freeradius::program()) GTEST_SKIP() << "freeradius is not installed";
    server_ = std::make_unique<radtest::freeradius>(SOURCE_DIR "/tests/e2e/radius", dir_.path(),
                                                    kAsteriskSecret, true);
    // The ports passed to server_add below come from this server, so nothing continues unless it
    // is up.
    ASSERT_TRUE(server_->ready()) << server_->error();
    radclient* rc = app->rc;
    ASSERT_EQ(rc->vendor_add("Digium", DIGIUM), 0);
    static const char* const names[] = {
        "Acc-Code", "Src",      "Dst",         "Dst-Ctx", "Clid",      "Chan",
        "Dst-Chan", "Last-App", "Last-Data",   "Start",   "Answer",    "End",
        "Duration", "Bill-Sec", "Disposition", "AMA",     "Unique-ID", "User-Field"};
    // Indexes 12 and 13, Duration and Bill-Sec, are integers and the rest strings; this is why the
    // test expects 42 without quotes but the other Asterisk values in quotes.
    for (int i = 0; i < 18; i++)
      ASSERT_EQ(rc->dict_add((std::string("Asterisk-") + names[i]).c_str(), 101 + i, DIGIUM,
                             i == 12 || i == 13 ? DICT_TYPE_INTEGER : DICT_TYPE_STRING),
                0);
    // Not in the built-in dictionary; a data directory's dictionary file brings it.
    ASSERT_EQ(rc->dict_add("NAS-Port-Id", 87, 0, DICT_TYPE_STRING), 0);
    ASSERT_EQ(rc->dict_index(), 0);
    ASSERT_EQ(rc->server_add("127.0.0.1", kAsteriskSecret, server_->auth_port, server_->acct_port,
                             server_->coa_port, RA_ROLE_ACCT, 2, 3),
              0);
    digium_profile(&app.t);
  }
  void TearDown() override {
    // A test that fails early never reaches its own delete, so the listener is removed here while
    // the peer and the server still exist. The table converts to false if it was never made.
    if (app.t.listeners) {
      std::lock_guard<std::mutex> hold(app->listeners_lock);
      app->listeners.clear();
    }
    if (HasFailure() && server_) std::cerr << server_->log() << detail();
  }
  // Reads the whole file again on each call, so polling sees new records. Before the server has
  // written the file the result is empty and records() gives 0.
  std::string detail() {
    std::ifstream in(dir_.file("detail"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int records() {
    const std::string d = detail();
    int n = 0;
    // Stepping one character past a match keeps find from returning the same place forever.
    for (size_t at = 0; (at = d.find("Acct-Status-Type = ", at)) != std::string::npos; at++) n++;
    return n;
  }
  // The message is copied into a string under the lock, so it stays valid when the listener
  // changes it or is deleted. An absent listener gives "(gone)", which then shows up in the
  // failure output.
  std::pair<unsigned int, std::string> status() {
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    const listener* l = app->listeners.find("pbx");
    return l ? std::make_pair(l->liststatus, std::string(l->listmsg))
             : std::make_pair(0u, std::string("(gone)"));
  }
  std::string acctmsg() {
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    const listener* l = app->listeners.find("pbx");
    return l ? l->acctmsg : "(gone)";
  }
  // An absent listener gives -1, not 0, so a wait for an empty queue cannot succeed merely because
  // the listener has vanished.
  int pending() {
    std::lock_guard<std::mutex> hold(app->listeners_lock);
    const listener* l = app->listeners.find("pbx");
    return l ? l->pending : -1;
  }

  // Members are destroyed from the last to the first: the application goes before the peer and the
  // server it talks to, and the directory holding the detail file goes last.
  testsupport::TempDir dir_;
  std::unique_ptr<radtest::freeradius> server_;
  testsupport::ami_peer peer{"ami-Secret"};
  tvtest::app app{true};
};

// Goes through a refused login, a corrected one, three call records, a settings change during the
// session and finally the deletion. The steps build on each other: record and login counts carry
// over from one to the next.
TEST_F(AsteriskFreeRadius, CallRecordsBecomeAccounting) {
  const std::string port = std::to_string(peer.port());
  peer.split_login_reply(true);
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"},
                                    {"type", "1"},
                                    {"hostname", "127.0.0.1"},
                                    {"profile", "digium"},
                                    {"ipaddr", "127.0.0.1"},
                                    {"port", port.c_str()},
                                    {"login", "admin"},
                                    {"password", "wrong"},
                                    {"retries", "3"}})
                                  .get()),
            0);
  ASSERT_TRUE(peer.wait([&] {
    return status().second == "Asterisk API login failed, check username and secret";
  })) << status().second;
  // Posts only the name and the new password; reaching the same peer again relies on the other
  // settings being kept. The wait also requires an empty message, so the text of the failed login
  // must be gone.
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"password", "ami-Secret"}}).get()), 0);
  ASSERT_TRUE(
      peer.wait([&] { return status().first == LISTEN_STATUS_OK && status().second.empty(); }));

  const std::string third = cdr("3003", "1001", "from-internal", "<3003>", "1765962000.3");
  // The first string holds two events and the third event is cut in two, so the listener has to
  // split one piece and join two others. The first 100 characters end just after
  // "DestinationContext: ", separating the field's name from its value.
  peer.send({cdr("1001", "2002", "from-internal", "\"Alice\" <1001>", "1765962000.1") +
                 cdr("5551234", "1002", "from-trunk", "\"Bob\" <5551234>", "1765962000.2"),
             third.substr(0, 100), third.substr(100)});
  // Both conditions are needed: the server may have written the third record while the listener
  // still counts its request as pending.
  ASSERT_TRUE(peer.wait([&] { return records() == 3 && pending() == 0; }))
      << records() << " records, " << pending() << " pending: " << acctmsg();

  const std::string d = detail();
  // Each line is searched in the whole text, not in a particular record. The values differ between
  // the calls so that a match still points to one: only the first call can give the user name
  // 1001, although the third has 1001 as its destination.
  for (const char* line : {
           "Asterisk-Clid = \"\\\"Alice\\\" <1001>\"",  // the number stays in the CallerID
           "Asterisk-Clid = \"\\\"Bob\\\" <5551234>\"",
           "Asterisk-Clid = \"<3003>\"",
           "User-Name = \"1001\"",  // internal caller: the calling extension
           "User-Name = \"1002\"",  // incoming call: the called extension
           "User-Name = \"3003\"",
           "Asterisk-Src = \"5551234\"",
           "Asterisk-Dst-Ctx = \"from-trunk\"",
           "Asterisk-Bill-Sec = 42",
           "Asterisk-Unique-ID = \"1765962000.2\"",
           "NAS-Port-Id = \"SIP/1001-00000001\"",
           "NAS-IP-Address = 127.0.0.1",
           "Acct-Status-Type = Stop",
       })
    EXPECT_NE(d.find(line), std::string::npos) << line;

  // A settings change while logged in is noticed after the next receive and makes a new login.
  const size_t logins = peer.logins().size();
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"keepalive", "1"}}).get()), 0);
  // This event is what ends the receive and lets the listener notice the change. It arrives on the
  // old login and must still be recorded.
  peer.send({cdr("1001", "2002", "from-internal", "\"Alice\" <1001>", "1765962000.4")});
  ASSERT_TRUE(peer.wait([&] { return peer.logins().size() == logins + 1; }));
  ASSERT_TRUE(peer.wait([&] { return peer.pings() >= 1; }));  // a quiet second brings a ping
  peer.send({cdr("1001", "2002", "from-internal", "\"Alice\" <1001>", "1765962000.5")});
  // Five records means the fourth survived the change of login and the fifth came in over the new
  // one.
  ASSERT_TRUE(peer.wait([&] { return records() == 5; })) << records();

  // The deletion is timed as a whole because set_listener is expected to return only after the
  // listener has stopped.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(app->set_listener(form({{"name", "pbx"}, {"action", "delete"}}).get()), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  RecordProperty("stop_ms", int(ms));
  // bounded by the receive's 1 s keepalive; the bound only catches a stop that hangs
  EXPECT_LT(ms, 4 * 1000 + 30000) << "a stop waits for the listener's receive";
}

}  // namespace
