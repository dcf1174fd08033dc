// The SMTP client: one mail handed to a smart host in a single dialogue, and the reply,
// command and data pieces it is made of.
#include "tarvix/sendmail.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base64.h"
#include "foundation/contract.h"
#include "foundation/md5.h"
#include "foundation/numtext.h"
#include "foundation/timeutil.h"
#include "tarvix/httpget.h"
#include "tarvix/sendmail_internal.h"

namespace {

const char* const MISSING_FIELDS_TEXT = "From, To, Message and SmartHost are required";
const char* const NO_STREAM_TEXT = "Out of memory initalizing stream interface";
// smtp_command returns stream failures in the same int as the server's replies. Those codes must
// therefore lie from 400 to 499, so that step stops on them and sendmail does not report them as a
// refusal by the host.
constexpr int FAILURE = 400;    // replies from here on end the dialogue
constexpr int PERMANENT = 500;  // and from here on would be given again to the same mail

// Null, empty and whitespace-only text all count as not given, both for required fields and for
// credentials.
bool blank(const char* s) {
  if (s == nullptr) return true;
  for (; *s; s++)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// Gives the caller a heap copy to free; null stays null and means there is no text.
char* copytext(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// A reply's final line: three digits and a space at the start of a line, with a CR after it.
char* finalline(char* buf) {
  // In "250-SIZE\r\n250 OK\r\n" the first line is passed over because a hyphen follows the digits,
  // and the second is returned. The tests run left to right and stop at the terminator, so a short
  // line is not read past its end.
  for (char* line = buf; line != nullptr && *line;) {
    if (line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
        line[2] <= '9' && line[3] == ' ' && strchr(line + 4, '\r') != nullptr)
      return line;
    char* lf = strchr(line, '\n');
    line = lf != nullptr ? lf + 1 : nullptr;
  }
  // No final line yet: smtp_consume takes this as a sign to read more.
  return nullptr;
}

// Splits at commas, trims blanks and tabs, and drops empty pieces, so "a@x, ,b@y" gives two
// addresses and a blank list gives none.
std::vector<std::string> addresses(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string a = list.substr(start, comma - start);
    size_t b = a.find_first_not_of(" \t");
    size_t e = a.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(a.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

// Accepts letters, digits, hyphens and dots, with neither a dot nor a hyphen in front. Any other
// host name, such as one with an underscore, makes smtp_heloname use an address instead.
bool plaindomain(const char* name) {
  if (*name == '\0' || *name == '.' || *name == '-') return false;
  for (const char* p = name; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

// One dialogue on a connected stream; the result code and the reply text.
struct outcome {
  int code;
  // A heap copy or null, owned by whoever holds the outcome; sendmail frees it at the end.
  char* text;
};

// The addresses and the subject as they go on the wire: each one header line.
struct envelope {
  // Line breaks are removed here once, for both the commands and the headers, so a value cannot
  // start a line of its own. A null subject becomes "No Subject", but an empty one stays empty.
  explicit envelope(const mail_message& m)
      : from(smtp_headervalue(m.from)),
        to(smtp_headervalue(m.to)),
        cc(smtp_headervalue(m.cc)),
        bcc(smtp_headervalue(m.bcc)),
        subject(m.subject != nullptr ? smtp_headervalue(m.subject) : "No Subject"),
        eightbit(m.eightbit) {}
  std::string from, to, cc, bcc, subject;
  bool eightbit;
};

// Runs the client's side from the greeting to the reply after the final dot. The stream is
// borrowed: sendmail connects it before and disconnects it afterwards.
class dialogue {
public:
  explicit dialogue(httpget* s) : s_(s) {}

  outcome run(const envelope& mail, const char* const* body, const mail_account& account);

private:
  // Takes over text in both cases: it is freed when the dialogue goes on and moved into out when
  // it ends. Callers must not touch the reply after this call.
  bool step(int code, char* text, outcome& out) {
    if (code < FAILURE) {
      free(text);
      return true;
    }
    out = {code, text};
    return false;
  }
  outcome streamfailure(int code) { return {code, copytext(s_->errortext())}; }
  bool authenticate(const char* login, const char* password, bool cram, bool plainlogin,
                    outcome& out);
  bool recipients(const std::string& list, outcome& out);
  bool headers(const envelope& mail, const char* const* body);

  httpget* s_;
};

// CRAM-MD5 is preferred to LOGIN when the server lists both. If it lists neither, the result is
// true and the dialogue continues without a login.
bool dialogue::authenticate(const char* login, const char* password, bool cram, bool plainlogin,
                            outcome& out) {
  char* reply = nullptr;
  if (cram) {
    // This reply does not go through step, which would free it on success: its text is the
    // challenge that the answer is computed from.
    int code = smtp_command(s_, "AUTH", " CRAM-MD5", "", reply);
    if (code >= FAILURE) {
      out = {code, reply};
      return false;
    }
    std::string answer;
    bool ok = smtp_crammd5(login, password, reply != nullptr ? reply : "", answer);
    free(reply);
    if (!ok) {
      out = {SMTP_NO_GREETING, nullptr};
      return false;
    }
    // The encoded answer is the whole line, so it is passed as the prefix with nothing after it.
    code = smtp_command(s_, answer.c_str(), "", "", reply);
    return step(code, reply, out);
  }
  if (!plainlogin) return true;
  int code = smtp_command(s_, "AUTH", " LOGIN", "", reply);
  if (!step(code, reply, out)) return false;
  // The server asks for the login first and the password second, and each gets one encoded line.
  // The encoded copy is freed before step can leave the loop.
  for (const char* secret : {login, password}) {
    char* coded = httpget::uuencode(secret);
    if (coded == nullptr) {
      out = {SMTP_NO_GREETING, nullptr};
      return false;
    }
    code = smtp_command(s_, coded, "", "", reply);
    free(coded);
    if (!step(code, reply, out)) return false;
  }
  return true;
}

// Every address gets its RCPT; the last refusal, if any, ends the dialogue.
bool dialogue::recipients(const std::string& list, outcome& out) {
  int failed = 0;
  char* failtext = nullptr;
  for (const std::string& a : addresses(list)) {
    char* reply = nullptr;
    int code = smtp_command(s_, "rcpt to:<", a.c_str(), "", reply);
    if (code >= FAILURE) {
      // Only the latest refusal is kept, so the text of an earlier one is released. Replies of
      // 550, 250 and 450 end with code 450 and its text.
      free(failtext);
      failed = code;
      failtext = reply;
    } else {
      free(reply);
    }
  }
  if (failed == 0) return true;
  out = {failed, failtext};
  return false;
}

bool dialogue::headers(const envelope& mail, const char* const* body) {
  std::string h =
      "From:" + mail.from + "\r\nTo:" + mail.to + "\r\nSubject:" + mail.subject + "\r\n";
  char date[64];
  if (rfc822date(date, sizeof date) == 0) h += std::string("Date:") + date + "\r\n";
  // Copies are listed one header line per address. Bcc recipients get their RCPT in run but are
  // not named in the headers.
  for (const std::string& a : addresses(mail.cc)) h += "CC:" + a + "\r\n";
  h += "X-Mailer:Vessary Management Suite\r\n";
  // The blank line ends the headers. When the body opens with Content-Type it is left out, so that
  // the body's first lines still count as headers; such a body has to bring the blank line itself.
  if (body[0] == nullptr || strncasecmp(body[0], "Content-Type:", 13) != 0) h += "\r\n";
  return s_->writestr(h.c_str()) == 0;
}

// The order is fixed by the protocol: greeting, EHLO, login, sender, recipients, data. The first
// refusal returns at once, so a recipient turned down in any of the three lists stops the mail
// before its content is sent.
outcome dialogue::run(const envelope& mail, const char* const* body, const mail_account& account) {
  char buf[SMTP_LINE_SIZE + 1];
  int code = 0;
  char* text = nullptr;
  if (smtp_consume(s_, buf, sizeof buf, code, text) != 0) return streamfailure(SMTP_NO_GREETING);
  std::string ehlo = "EHLO " + smtp_heloname(s_->tcp_sock).substr(0, 128) + "\r\n";
  if (s_->writestr(ehlo.c_str()) != 0) return streamfailure(SMTP_NO_GREETING);
  bool cram = false, plainlogin = false;
  if (smtp_consume(s_, buf, sizeof buf, code, text) == 0) {
    // Every line of the reply: the mechanisms may be listed on any of them.
    cram = strstr(buf, " CRAM-MD5") != nullptr;
    // The search can cover the whole reply because smtp_consume puts its terminator at the end of
    // the final line and leaves the earlier lines intact. The leading space finds LOGIN as a word
    // in a list such as "AUTH PLAIN LOGIN".
    plainlogin = strstr(buf, " LOGIN") != nullptr;
  }
  outcome out{0, nullptr};
  if (!blank(account.login) && !blank(account.password) &&
      !authenticate(account.login, account.password, cram, plainlogin, out))
    return out;

  char* reply = nullptr;
  // The suffix goes behind the closing bracket: "mail from:<a@b> BODY=8BITMIME".
  code = smtp_command(s_, "mail from:<", mail.from.c_str(), mail.eightbit ? " BODY=8BITMIME" : "",
                      reply);
  if (!step(code, reply, out)) return out;
  if (!recipients(mail.to, out)) return out;
  if (!blank(mail.bcc.c_str()) && !recipients(mail.bcc, out)) return out;
  if (!blank(mail.cc.c_str()) && !recipients(mail.cc, out)) return out;
  code = smtp_command(s_, "data", "", "", reply);
  if (!step(code, reply, out)) return out;

  if (!headers(mail, body)) return streamfailure(SMTP_WRITE_FAILED);
  for (const char* const* line = body; *line != nullptr; line++)
    if (smtp_data(s_, *line) != 0 || s_->writestr("\r\n") != 0)
      return streamfailure(SMTP_WRITE_FAILED);
  // The host may process the mail before it answers the final dot, so this reply has a timeout of
  // its own.
  s_->settimeout(SMTP_FINAL_TIMEOUT);
  // The leading line break puts the dot alone on its line. It must not go through smtp_data, which
  // would double the dot and leave the mail unfinished.
  code = smtp_command(s_, "\r\n.", "", "", reply);
  // The reply is kept on success too, so sendmail can hand the host's acceptance text to its
  // caller.
  return {code, reply};
}

}  // namespace

// Drops CR and LF and keeps the rest: "a\r\nb" becomes "ab". Null gives an empty string.
std::string smtp_headervalue(const char* value) {
  std::string out;
  for (const char* p = value; p != nullptr && *p; p++)
    if (*p != '\r' && *p != '\n') out += *p;
  return out;
}

std::string smtp_heloname(int sock) {
  char host[256] = "";
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut to fit
  // is still terminated.
  if (gethostname(host, sizeof host - 1) == 0 && plaindomain(host)) return host;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char text[INET6_ADDRSTRLEN] = "";
  if (sock >= 0 && getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET6 &&
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text))
      return std::string("[IPv6:") + text + "]";
    if (ss.ss_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text))
      return std::string("[") + text + "]";
  }
  return "[127.0.0.1]";
}

// The answer is the login, a space and 32 hexadecimal digits, encoded as one piece. The digits are
// the HMAC-MD5 of the decoded challenge with the password as key. On false, answer is unchanged.
bool smtp_crammd5(const char* login, const char* password, const char* challenge64,
                  std::string& answer) {
  CONTRACT(login != nullptr && password != nullptr && challenge64 != nullptr);
  char* challenge = nullptr;
  size_t length = 0;
  if (uudecode(challenge64, challenge, length, true) == nullptr) return false;
  unsigned char digest[16];
  hmac_md5(challenge, static_cast<int>(length), password, static_cast<int>(strlen(password)),
           digest);
  free(challenge);
  std::string plain = std::string(login) + " ";
  plain += hexencode(digest, sizeof digest);
  char* coded = httpget::uuencode(plain.c_str());
  if (coded == nullptr) return false;
  answer = coded;
  free(coded);
  return true;
}

// Collects a reply of one or more lines in buf. On success text points into buf, so it is valid
// only as long as the caller keeps that buffer unchanged; on failure text is null and code is
// SMTP_READ_FAILED.
int smtp_consume(httpget* stream, char* buf, int bufsize, int& code, char*& text) {
  CONTRACT(stream != nullptr && buf != nullptr && bufsize > 0);
  code = SMTP_READ_FAILED;
  text = nullptr;
  int used = 0;
  buf[0] = '\0';
  for (;;) {
    // A read may end in the middle of a line, so the whole buffer is searched again after each
    // one.
    char* line = finalline(buf);
    if (line != nullptr) {
      char* cr = strchr(line + 4, '\r');
      *cr = '\0';
      // "250 OK" gives 2 * 100 + 5 * 10 + 0 = 250, with text at "OK".
      code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      text = line + 4;
      return 0;
    }
    // One byte is reserved for the terminator. A reply that fills the rest without a final line
    // fails instead of being read further.
    if (used >= bufsize - 1) return -1;
    int n = stream->stream_read(buf + used, bufsize - 1 - used);
    if (n <= 0) {
      // Only a closed connection and a timeout get their message here; for other read errors the
      // stream's own error text stands.
      if (n == 0) stream->set_error("SMTP reply incomplete: the server closed the connection");
      if (n == HG_READ_TIMEOUT) stream->set_error("SMTP reply timed out");
      return -1;
    }
    used += n;
    buf[used] = '\0';
  }
}

int smtp_command(httpget* stream, const char* prefix, const char* argument, const char* suffix,
                 char*& reply) {
  CONTRACT(stream != nullptr && prefix != nullptr);
  reply = nullptr;
  const char* arg = argument != nullptr ? argument : "";
  const char* lt = strchr(arg, '<');
  // An argument may be a full mailbox. With the prefix "rcpt to:<", "Jo <jo@x>" is cut to "jo@x>"
  // and already has its closing bracket, while a plain "jo@x" has one added.
  if (lt != nullptr) arg = lt + 1;
  const char* sfx = suffix != nullptr ? suffix : "";
  size_t plen = strlen(prefix);
  bool close = plen > 0 && prefix[plen - 1] == '<' && lt == nullptr;
  std::string line = std::string(prefix) + arg + (close ? ">" : "") + sfx + "\r\n";
  if (plen + strlen(arg) + strlen(sfx) + 2 > static_cast<size_t>(SMTP_LINE_SIZE)) {
    bool angle = plen > 0 && prefix[plen - 1] == '<';
    if (stream->writestr(prefix) != 0 || stream->writestr(arg) != 0 ||
        stream->writestr(angle ? ">\r\n" : "\r\n") != 0) {
      reply = copytext(stream->errortext());
      return SMTP_LONG_WRITE_FAILED;
    }
  } else if (stream->writestr(line.c_str()) != 0) {
    reply = copytext(stream->errortext());
    return SMTP_WRITE_FAILED;
  }
  char buf[SMTP_LINE_SIZE + 1];
  int code = 0;
  char* text = nullptr;
  if (smtp_consume(stream, buf, sizeof buf, code, text) != 0) {
    reply = copytext(stream->errortext());
    return SMTP_READ_FAILED;
  }
  // The text points into the local buffer, so it is copied before the function returns.
  reply = copytext(text);
  return code;
}

// Turns LF into CRLF and doubles a dot at the start of a line, so that text cannot end the mail
// early: ".a\n.b" is sent as "..a\r\n..b". A CR is dropped, so CRLF input does not gain a second
// one. Each call counts as a line start, and the caller adds the final line break.
int smtp_data(httpget* stream, const char* text) {
  CONTRACT(stream != nullptr && text != nullptr);
  std::string out;
  bool linestart = true;
  for (const char* p = text; *p; p++) {
    if (*p == '\n') {
      out += "\r\n";
      linestart = true;
    } else if (*p == '\r') {
      linestart = true;
    } else {
      if (*p == '.' && linestart) out += '.';
      out += *p;
      linestart = false;
    }
  }
  return stream->writestr(out.c_str()) == 0 ? 0 : -1;
}

int sendmail(const mail_message& message, const mail_account& account, std::string& reply,
             bool* refused, httpget* stream) {
  reply.clear();
  // Set before the first return, so failures without a reply from the host leave it false.
  if (refused != nullptr) *refused = false;
  // A single text is wrapped as a list of one, so that run has one form of body to handle. If both
  // are given, lines wins over text.
  const char* const single[] = {message.text, nullptr};
  const char* const* body = message.lines != nullptr  ? message.lines
                            : message.text != nullptr ? single
                                                      : nullptr;
  std::unique_ptr<httpget> own;
  if (stream == nullptr) {
    own.reset(httpget::create());
    if (!own) {
      reply = NO_STREAM_TEXT;
      return SMTP_NO_CONNECTION;
    }
    stream = own.get();
  }
  // Incomplete mails are turned away before the stream is reset or connected.
  if (blank(message.from) || blank(message.to) || body == nullptr || blank(account.smarthost)) {
    reply = MISSING_FIELDS_TEXT;
    return SMTP_MISSING_FIELDS;
  }
  stream->reset();
  stream->settimeout(SMTP_REPLY_TIMEOUT);
  // The stream gets a writable copy, so account.smarthost stays as it was.
  std::string host = account.smarthost;
  if (stream->stream_connect(host.data(), SMTP_DEFAULT_PORT) != 0) {
    if (const char* why = stream->errortext()) reply = why;
    return SMTP_NO_CONNECTION;
  }
  const outcome out = dialogue(stream).run(envelope(message), body, account);
  // Disconnects after success and failure alike. Error texts were copied into the outcome earlier
  // and do not depend on the stream any more.
  stream->stream_noconnect();
  if (out.text != nullptr) reply = out.text;
  free(out.text);
  // The dialogue's own failures are all below 500, so a code from 500 on is the host's reply.
  if (refused != nullptr) *refused = out.code >= PERMANENT;
  return out.code;
}
