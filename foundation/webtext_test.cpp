/*
 * Runs the web text conversions on tables of inputs and compares the exact output, naming the
 * failing row by its input. An allocated result is handed to heapstr at once and read through str,
 * so a NULL becomes a comparable text. In-place functions work on writable memory, never on the
 * string literals of a table. The size limits are tested with an array prefilled with '#', where a
 * changed byte behind the stated size reveals an overrun. The tests share no state, so their order
 * does not matter.
 */
#include "foundation/webtext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/owned.h"

namespace {

using heapstr = owned_ptr<char>;

// A std::string must not be built from a null pointer, hence the marker text. It also keeps a
// missing result distinct from an empty one.
std::string str(const heapstr& s) { return s ? std::string(s.get()) : std::string("<NULL>"); }

TEST(WebText, HtmlEscape) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"", ""},
      {"plain 'text'", "plain 'text'"},
      {"<>&\"", "&lt;&gt;&amp;&quot;"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(heapstr(htmlescape(c.in))), c.out) << c.in;
}

TEST(WebText, HtmlEscapeBufKeepsWholePiecesAndTerminates) {
  const struct {
    const char* in;
    size_t size;
    const char* out;
  } cases[] = {
      {"a&b", 5, "a"},       // "&amp;" and the NUL do not fit after "a"
      {"a&b", 7, "a&amp;"},  // the entity fits, the "b" does not
      {"a&b", 8, "a&amp;b"}, {"abc", 1, ""}, {"x\"y", 100, "x&quot;y"},
  };
  // A result must fit the 16 bytes with its NUL even where the stated size is larger: the row with
  // size 100 produces 8 characters. For "a&b" the sizes add up as 1 + 5 + NUL = 7, and one more
  // for the "b" makes 8.
  for (const auto& c : cases) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    htmlescapebuf(c.in, buf, c.size);
    EXPECT_STREQ(buf, c.out) << c.in << " into " << c.size;
    for (size_t i = c.size; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << "wrote past " << c.size;
  }
  htmlescapebuf("abc", nullptr, 10);  // nothing to do, no crash
}

TEST(WebText, HtmlDecode) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"&LT;x&Gt; &nbsp;&copy;", "<x>  &copy;"},
      {"&amp;lt;", "&lt;"},             // decoded once, not twice
      {"&apos;&QUOT;&amp", "'\"&amp"},  // ';' is required
      {"& &; &&amp;", "& &; &&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    size_t n = htmldecode(s.data());
    // Decoding leaves the std::string's own size as it was, so the text is compared through
    // c_str(), up to the new NUL, and the returned length separately.
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out));
  }
}

TEST(WebText, HtmlValueDecodeStopsAtLength) {
  // 18 is the full length of this text, so the last entity is complete and gets decoded. "&amp;"
  // stays because this decoder leaves it alone, unlike htmldecode.
  EXPECT_EQ(str(heapstr(htmlvaluedecode("a&LT;b&amp;c&quot;", 18))), "a<b&amp;c\"");
  EXPECT_EQ(str(heapstr(htmlvaluedecode("x&quot;y", 4))), "x&qu");  // entity cut by the length
  EXPECT_EQ(str(heapstr(htmlvaluedecode("ab", 10))), "ab");
}

TEST(WebText, HtmlTagValue) {
  const char* input = "input type=text NAME='a b' value=x";
  const struct {
    const char* tag;
    const char* name;
    const char* value;  // nullptr: no value
  } cases[] = {
      {input, "name", "a b"},
      {input, "value", "x"},
      {input, "size", nullptr},
      {"title=\"name=1\" name=2", "name", "2"},  // the first occurrence lies inside quotes
      {"input value=\"a&quot;b\"", "value", "a\"b"},
      {"input value = \r\n \"x y\" z", "value", "x y"},
      {"input value==y", "value", "y"},
      {"input value=\"unclosed text", "value", "unclosed text"},
      {"input value=", "value", ""},
      {"input value= ", "value", ""},
      {"input checked value=5", "checked", nullptr},  // no '=': no later occurrence is tried
      {"input username=u name=n", "name", "u"},       // part of a longer word counts
      {"input data-x='it\"s' x=1", "x", "it\"s"},
      {"\"", "", nullptr},  // an empty name inside quotes stops at the end of the tag
  };
  // A row expecting "" differs from one expecting nullptr: "value=" has an empty value, "checked"
  // has none. In the title row one quote precedes the first "name", an odd count, so it is
  // skipped; two precede the second, which gives "2".
  for (const auto& c : cases) {
    heapstr v(htmltagvalue(c.tag, c.name, strlen(c.name)));
    EXPECT_EQ(str(v), c.value ? c.value : "<NULL>") << c.tag << " / " << c.name;
  }
  // Only the given length of the name is looked for.
  EXPECT_EQ(str(heapstr(htmltagvalue("a sizex=1 size=2", "sizeXYZ", 5))), "1");
}

// The quote counts at positions 0 to 4 are 0, 1, 1, 2, 2. The closing quote at position 3
// therefore already counts as outside.
TEST(WebText, OutsideQuotes) {
  const char* t = "a\"b\"c";
  EXPECT_TRUE(outsidequotes(t, t));
  EXPECT_FALSE(outsidequotes(t, t + 1));  // the opening quote itself counts
  EXPECT_FALSE(outsidequotes(t, t + 2));
  EXPECT_TRUE(outsidequotes(t, t + 3));
  EXPECT_TRUE(outsidequotes(t, t + 4));
}

TEST(WebText, UrlEncode) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b&c~", "a+b%26c~"},       {"\xc3\xa9", "%C3%A9"},        {"AZaz09-._", "AZaz09-._"},
      {"+%=/?", "%2B%25%3D%2F%3F"}, {"\x01\x7f\xff", "%01%7F%FF"}, {"", ""},
  };
  for (const auto& c : cases) {
    // The start value matches no row's length, so a call that leaves len unset fails, also for the
    // empty text, where 0 is expected.
    size_t len = 99;
    heapstr e(urlencode(c.in, &len));
    EXPECT_EQ(str(e), c.out) << c.in;
    EXPECT_EQ(len, strlen(c.out));
  }
}

TEST(WebText, ScriptEscapeLeavesOnlyLettersDigitsAndEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ab9", "Ab9"},
      {"q\");alert(1);//", "q\\x22\\x29\\x3balert\\x281\\x29\\x3b\\x2f\\x2f"},
      {"'\\ ", "\\x27\\x5c\\x20"},
      {"</script>", "\\x3c\\x2fscript\\x3e"},
      {"a\nb\r\t&", "a\\x0ab\\x0d\\x09\\x26"},
      {"x\xe2\x80\xa8y", "x\\u2028y"},                            // line separator
      {"\xc3\xb1\xd0\xb1\xe6\x97\xa5", "\\u00f1\\u0431\\u65e5"},  // ñ б 日
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},                     // above U+FFFF: a surrogate pair
      {"\xff\xc3", "\\ufffd\\ufffd"},                             // not UTF-8
      {"\xc0\xaf", "\\ufffd\\ufffd"},                             // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},                  // a lone surrogate
      {"", ""},
  };
  // The surrogate row is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give d83d
  // and lower ten bits 0x200 give de00. Malformed input yields one replacement per byte, so three
  // bytes of a lone surrogate give three. The hex digits are lower case here, unlike those of
  // urlencode.
  for (const auto& c : cases) {
    heapstr e(scriptescape(c.in));
    EXPECT_EQ(str(e), c.out) << c.in;
  }
}

TEST(WebText, UrlDecode) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%26c%zz%4", "a b&c %4"},
      {"%41bc", "Abc"},
      {"%e9%C3%a9", "\xe9\xc3\xa9"},
      {"%", "%"},
      {"x%4", "x%4"},
      {"%4g%g4", "  "},    // either character not hex: one blank for all three
      {"%2B+%25", "+ %"},  // decoded bytes are not decoded again
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    // The returned pointer must be the argument itself, which lets a call be nested in an
    // expression, as the round trip test does.
    EXPECT_EQ(urldecode(s.data()), s.data());
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST(WebText, UrlEncodeDecodeRoundTrip) {
  std::string all;
  // Starts at 1 because a zero byte would end the C string. The other 255 values include those
  // above 127, which are negative where char is signed.
  for (int b = 1; b < 256; b++) all += static_cast<char>(b);
  heapstr e(urlencode(all.c_str()));
  // Stops here on NULL, since the next line decodes inside this buffer.
  ASSERT_TRUE(e);
  EXPECT_STREQ(urldecode(e.get()), all.c_str());
}

TEST(WebText, HexByte) {
  EXPECT_EQ(hexbyte('4', '1'), 'A');
  EXPECT_EQ(hexbyte('f', 'F'), '\xff');
  EXPECT_EQ(hexbyte('0', '0'), '\0');
  // The blank is also the proper result for '2' and '0', so a caller cannot tell bad digits from
  // an encoded space by the result alone.
  EXPECT_EQ(hexbyte('g', '0'), ' ');
  EXPECT_EQ(hexbyte('0', 'G'), ' ');
}

TEST(WebText, UrlPathName) {
  const struct {
    const char* base;
    const char* page;
    const char* ext;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1/app", "index.htm", "html", "http://127.0.0.1/app/index.html"},
      {"http://127.0.0.1/app?x=1", "index.htm", nullptr, "http://127.0.0.1/app?x=1index.htm"},
      {"http://h/app/", "page", nullptr, "http://h/app/page"},
      {"http://h/app", "/page", nullptr, "http://h/app/page"},
      {"http://h/a pp", "my page.htm", ".asp", "http://h/app/mypage.asp"},
      {"http://h/app", "index.htm", "", "http://h/app/index"},
      {"http://h/app", "index", "html", "http://h/app/index"},  // no '.' near the end
      {"http://h/app", "x.y.tar.gz", "b z", "http://h/app/x.y.tar.bz"},
      {"http://h/app", nullptr, "html", "http://h/app"},
      {"ab", "c.d", "e", "ab/c.d"},  // not longer than 6 characters
  };
  // In "x.y.tar.gz" the last 6 characters are "tar.gz", so the earlier dots are left alone and
  // "gz" gives way to "bz", the blank in "b z" being dropped. An ext may bring its own dot: ".asp"
  // does not double it.
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_EQ(urlpathname(buf, sizeof buf, c.base, c.page, c.ext), 0) << c.base;
    EXPECT_STREQ(buf, c.out) << c.base << " + " << (c.page ? c.page : "NULL");
  }
}

TEST(WebText, UrlPathNameCountsTheAddedSlash) {
  // "ab" + "/" + "cd" needs 6 bytes with the NUL; the three lengths alone add up to 4.
  for (size_t size = 1; size <= 6; size++) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    int rc = urlpathname(buf, size, "ab", "cd", nullptr);
    EXPECT_EQ(rc, size == 6 ? 0 : -1) << size;
    EXPECT_STREQ(buf, size == 6 ? "ab/cd" : "");
    for (size_t i = size; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << "wrote past " << size;
  }
  char buf[16];
  EXPECT_EQ(urlpathname(buf, 8, "http://x", nullptr, nullptr), -1);
  EXPECT_EQ(urlpathname(buf, 9, "http://x", nullptr, nullptr), 0);
}

TEST(WebText, UrlSplit) {
  const struct {
    const char* url;
    int rc;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://[::1]:8443/x/y", 0, "::1", 8443, "/x/y"},
      {"http://10.0.0.1", 0, "10.0.0.1", 80, "/"},
      {"HTTPS://Host.example/", 0, "Host.example", 443, "/"},
      {"http://h:/p", 0, "h", 80, "/p"},
      {"http://h:65535/p?q=1", 0, "h", 65535, "/p?q=1"},
      {"http://h:00080", 0, "h", 80, "/"},
      {"http://[fe80::1%25eth0]/", 0, "fe80::1%25eth0", 80, "/"},
      {"https://[2001:db8::2]", 0, "2001:db8::2", 443, "/"},
      {"http://[::1]:/z", 0, "::1", 80, "/z"},
      {"ftp://10.0.0.1", -1, nullptr, 0, nullptr},
      {"http:/10.0.0.1", -1, nullptr, 0, nullptr},
      {"http://10.0.0.1:abc/", -1, nullptr, 0, nullptr},
      {"http://h:0/", -1, nullptr, 0, nullptr},
      {"http://h:65536/", -1, nullptr, 0, nullptr},
      {"http://h:99999999999999999999/", -1, nullptr, 0, nullptr},
      {"http://h:-1/", -1, nullptr, 0, nullptr},
      {"http://h:+80/", -1, nullptr, 0, nullptr},
      {"http://h:80x/", -1, nullptr, 0, nullptr},
      {"http://h: 80/", -1, nullptr, 0, nullptr},
      {"http://[::1/x", -1, nullptr, 0, nullptr},
      {"http://::1]/x", -1, nullptr, 0, nullptr},
      {"http://[::1]x/", -1, nullptr, 0, nullptr},
      {"http://[::1]:8o/", -1, nullptr, 0, nullptr},
      {"http://fe80::1/", -1, nullptr, 0, nullptr},  // an IPv6 literal needs its brackets
      {"http:///x", -1, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    // These start values differ from every expected result, so outputs that urlsplit leaves unset
    // are noticed. On failure the port is not compared; the 0 in those rows is a filler.
    int port = -7;
    char* host = reinterpret_cast<char*>(1);
    char* path = reinterpret_cast<char*>(1);
    std::string url = c.url;
    int rc = urlsplit(url.c_str(), &port, &host, &path);
    // Ownership is taken before the assertion on rc, which leaves the test function when it fails.
    heapstr h(host), p(path);
    EXPECT_EQ(url, c.url) << "URL changed";
    ASSERT_EQ(rc, c.rc) << c.url;
    if (rc == 0) {
      EXPECT_EQ(str(h), c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_EQ(str(p), c.path) << c.url;
    } else {
      EXPECT_EQ(host, nullptr) << c.url;
      EXPECT_EQ(path, nullptr) << c.url;
    }
  }
}

TEST(WebTextDeath, NullArgumentsAreContractViolations) {
  // The death message must match the pattern, so renaming webtext.cpp or one of these functions
  // means changing it here too. The doubled backslash makes the dot literal.
  EXPECT_DEATH(htmlescape(nullptr), "webtext\\.cpp:[0-9]+: .*htmlescape");
  EXPECT_DEATH(htmltagvalue("a=1", nullptr, 1), "webtext\\.cpp:[0-9]+: .*htmltagvalue");
  // A NULL buffer is fatal here, whereas htmlescapebuf accepts one and does nothing.
  EXPECT_DEATH(urlpathname(nullptr, 4, "b", nullptr, nullptr),
               "webtext\\.cpp:[0-9]+: .*urlpathname");
}

}  // namespace
