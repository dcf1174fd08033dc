// A client-side TCP stream with time-outs, names resolved through the shared name cache, an
// error text that says what went wrong, and an HTTP/1.0 request sender with retries on top.
//
// One thread owns a stream at a time. Another thread may stop it with stream_shutdown, which
// wakes a waiting connect or read; only the owner closes the descriptor, so a stop can never
// hit a number that has since been reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct aaContext;
class dnscache;

// Transports of stream_connect and settarget.
enum : unsigned {
  HG_TRANSPORT_NONE = 0,
  HG_TRANSPORT_TCP = 1,
};

// Results of stream_read besides a byte count.
enum : int {
  HG_READ_ERROR = -1,
  HG_READ_TIMEOUT = -2,
};

class httpget {
public:
  static constexpr int default_retry_delay = 3000;  // milliseconds
  static constexpr int max_method = 14;

  httpget();
  // Resolves names through `cache`, which stays its owner's.
  explicit httpget(dnscache* cache);
  ~httpget();
  httpget(const httpget&) = delete;
  httpget& operator=(const httpget&) = delete;
  // Heap forms for callers that cannot take an exception: null when memory is short.
  static httpget* create();
  static httpget* create(dnscache* cache);

  // Closes the stream and forgets host, path, texts, headers, retries and time-out.
  void reset();

  void settimeout(int ms) { timeout_ = ms; }
  int gettimeout() const { return timeout_; }
  void setretries(int count) { retries_ = count < 0 ? 0 : count; }
  void setretry(int count, int delay_ms);
  void set_retries(int count) { retries_ = count; }
  void set_retrydelay(int ms) { retry_delay_ = ms; }
  void set_status(unsigned status) { status_ = status; }
  // 0, or -1 (method cleared) for a text above 14 characters; null clears the method.
  int setmethod(const char* method);

  // Stores a copy of the text; null clears it, which reads as "Out of memory".
  void set_error(const char* text);
  const char* errortext() const;
  const char* gethost() const { return host_.c_str(); }
  unsigned short getport() const { return port_; }
  unsigned gettransport() const { return transport_; }
  unsigned getstatus() const { return status_; }
  int getretries() const { return retries_; }
  int getretrydelay() const { return retry_delay_; }
  // The whole response of the last failed request, or null.
  const char* geterrorbody() const { return errorbody_; }
  // Releases a response text of httpsend.
  static void freetext(char* text);

  // Sets a header field (the value copied) or removes it when value is null. 0, or -1.
  int setheader(const char* name, const char* value);
  const char* getheader(const char* name) const;
  // "Authorization: Basic ..." of user ":" password; either null removes it. 0, or -1.
  int setauth(const char* user, const char* password);
  // Base64 of a text, malloc'ed; null when memory is short.
  static char* uuencode(const char* text);

  // Stream. Each returns 0 or -1 with the error text unless said otherwise.
  int stream_connect(const char* host, unsigned short port, int transport);
  // "host", "host:port" (port 1-65535, else the default) or an IPv6 address taken whole.
  int stream_connect(const char* hostport, int defport);
  int stream_write(const char* data, int len);
  int writestr(const char* text);
  // One receive: the byte count (0 at the end of the stream), HG_READ_TIMEOUT when nothing
  // arrived within the time-out, or HG_READ_ERROR.
  int stream_read(char* buf, int size);
  // stream_read with the count apart: 0 (count 0 at the end of the stream) or the negative
  // result with count 0.
  int readonce(char* buf, int size, int& count);
  // Reads exactly len bytes; an early end of the stream is an error.
  int readexact(char* buf, int len, int& count);
  // Shuts the stream down and closes it (owner only).
  void stream_noconnect();
  // From any thread: wakes the owner's connect or read and makes every later connect, read
  // and write of this stream fail. The descriptor stays open until the owner closes it.
  void stream_shutdown();
  bool stream_stopped() const { return stopped_.load(); }

  // HTTP client.
  int seturl(const char* url);
  int settarget(unsigned transport, unsigned short port, const char* host, const char* path);
  // Sends form fields and body (either may be null) and returns the whole response
  // (malloc'ed, NUL-terminated) with its byte count in *count, or null.
  char* httpsend(aaContext* form, const char* body, int len, int* count);
  char* httpsend(const char* body);
  char* httpsend(const char* body, int len);
  char* httpsend(int* count);
  char* httpsend();
  // Sends the form and decodes the response body's "name=value&..." into dest. 0, or -1.
  int httpsend(aaContext* form, aaContext* dest);

  int tcp_sock = -1;
  aaContext* env = nullptr;  // header fields, created on first use

private:
  enum class attempt_result { done, retry, abandon };

  void init(dnscache* cache);
  int connect_address(const struct addrinfo* ai, const char* host, unsigned short port);
  bool wait_for(short events, int fd);
  void close_socket();
  int error_errno(const char* format, int err);
  bool ensure_env();
  void set_host_header();
  char* send_once(aaContext* form, const char* body, int len, int* count, attempt_result& result);
  bool send_request(aaContext* form, const char* body, int len, attempt_result& result);
  char* read_response(int* count);

  unsigned short port_ = 0;
  std::string path_;
  bool has_path_ = false;
  std::string host_;
  std::string error_;
  bool has_error_ = false;
  char* errorbody_ = nullptr;
  std::string method_;
  int retries_ = 0;
  int retry_delay_ = default_retry_delay;
  unsigned status_ = 0;
  int timeout_ = 0;
  unsigned transport_ = HG_TRANSPORT_NONE;
  bool shared_cache_ = false;
  dnscache* cache_ = nullptr;
  std::mutex sock_mutex_;  // tcp_sock changes and the shutdown from another thread
  std::atomic<bool> stopped_{false};
};

// Splits "a=1&b=x+y" into dest (URL-decoded; a name keeps only its part after the last '>',
// with every '.' removed). 0, or -1 when a store failed.
int urldecode(aaContext* dest, char* text);

// True when name equals pattern (ignoring case), or pattern is "*.domain" and name's part
// from its first '.' is ".domain".
bool hostmatch(const char* name, const char* pattern);
