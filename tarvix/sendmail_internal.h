// Inside the SMTP client: the pieces that tests check on their own.
#pragma once

#include <string>

// The CRAM-MD5 answer (RFC 2195) to a base64 challenge: base64 of login, a space and the
// HMAC-MD5 of the challenge keyed with the password, in lower-case hex. False when the
// challenge is no base64 or memory ran out.
bool smtp_crammd5(const char* login, const char* password, const char* challenge64,
                  std::string& answer);

// The name this machine gives in EHLO: its host name when that is a plain domain name, else
// the address literal of the socket's local address ("[127.0.0.1]", "[IPv6:::1]").
std::string smtp_heloname(int sock);

// A header value with every carriage return and line feed removed.
std::string smtp_headervalue(const char* value);
