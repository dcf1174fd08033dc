// Delivers one mail to an SMTP smart host in a single dialogue: greeting, EHLO, AUTH
// (CRAM-MD5 when offered, else LOGIN) when a login is given, MAIL FROM, one RCPT TO per
// address, DATA with a small header block and the dot-stuffed body. No QUIT is sent.
#pragma once

#include <string>

class httpget;

// Local results of sendmail (server replies give their own codes).
enum : int {
  SMTP_NO_CONNECTION = 421,  // no stream, or the smart host cannot be reached
  SMTP_NO_GREETING = 422,    // greeting or EHLO failed, or memory ran out for base64
  SMTP_READ_FAILED = 423,
  SMTP_WRITE_FAILED = 424,
  SMTP_LONG_WRITE_FAILED = 425,  // a command line longer than the line buffer
  SMTP_MISSING_FIELDS = 521,
};

constexpr int SMTP_DEFAULT_PORT = 25;
constexpr int SMTP_LINE_SIZE = 4095;        // reply and command line buffer
constexpr int SMTP_REPLY_TIMEOUT = 300000;  // ms
constexpr int SMTP_FINAL_TIMEOUT = 600000;  // ms, for the reply to the end of the data

// One mail. `to`, `cc` and `bcc` are comma-separated address lists (cc and bcc may be null;
// blind copies never reach the headers). The body is `lines`, an array of lines ended by a
// null entry, or, when that is null, `text`, whose line feeds end its lines.
struct mail_message {
  const char* from = nullptr;
  const char* to = nullptr;
  const char* cc = nullptr;
  const char* bcc = nullptr;
  const char* subject = nullptr;  // null: "No Subject"
  const char* const* lines = nullptr;
  const char* text = nullptr;
  bool eightbit = false;  // adds " BODY=8BITMIME" to MAIL FROM
};

// The smart host the mail is handed to ("host" or "host:port") and the login there (login and
// password may be null: no authentication).
struct mail_account {
  const char* smarthost = nullptr;
  const char* login = nullptr;
  const char* password = nullptr;
};

// Sends the mail. Returns the code of the reply that ended the dialogue (below 400: accepted)
// or a local code above; reply receives that reply's text or the error text ("" when none).
// `refused`, when given, tells whether the smart host itself refused the mail for good (a 5xx
// reply), so that sending the same mail again would only be refused again; 4xx replies and
// local failures, the missing fields of SMTP_MISSING_FIELDS included, are no such refusal.
// stream may be null (one is made for the call); a given stream is reset, used and left to
// its owner.
int sendmail(const mail_message& message, const mail_account& account, std::string& reply,
             bool* refused = nullptr, httpget* stream = nullptr);

// Sends prefix, argument and suffix as one command line and reads the reply. An argument
// holding '<' is taken from after its first '<'; a prefix ending in '<' gets its '>' when the
// argument brought none. Returns the reply code, or SMTP_READ_FAILED, SMTP_WRITE_FAILED,
// SMTP_LONG_WRITE_FAILED; reply receives a malloc'ed copy of the reply text or the stream's
// error text.
int smtp_command(httpget* stream, const char* prefix, const char* argument, const char* suffix,
                 char*& reply);
// Reads one reply (continuation lines skipped) into buf: 0 with its code and text (which
// points into buf), or -1 with code SMTP_READ_FAILED at the end of the stream, on a read error
// or when the buffer fills first.
int smtp_consume(httpget* stream, char* buf, int bufsize, int& code, char*& text);
// Writes body text: line feeds become CR LF, carriage returns are dropped, and a '.' that
// begins a line is doubled. 0, or -1 with the stream's error text.
int smtp_data(httpget* stream, const char* text);
