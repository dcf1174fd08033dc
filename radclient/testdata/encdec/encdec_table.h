// Reads the encoder/decoder table fixtures of this folder (the dictionary and the cases) for
// the unit tests, the dissector comparison, the fuzzer seeds and the benchmark.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "radclient/radclient.h"

namespace encdec {

// Text fixtures become client data in two steps: load_dictionary registers the names and types,
// and load_cases parses the table into test_case records holding items. build_list then turns the
// items into a VALUE_PAIR list, ready to encode and compare with the expected hex. request_packet
// puts a header before encoded attributes, and show_value renders a decoded pair as text.
// Malformed numbers in the fixtures surface as exceptions from std::stoi and its kin, not as
// return codes.
struct item {
  std::string kind;  // attr, num, raw, fill
  int vendor = 0;
  int id = 0;
  int tag = 0;
  int type = 0;      // raw and fill
  std::string text;  // attr text, num number, raw hex, fill count
};

// The salt bytes mean something only while has_salt is true, since their zero default is also a
// possible salt.
struct test_case {
  std::string name;
  std::vector<item> items;
  std::string hex;
  bool has_salt = false;
  unsigned char salt[2] = {0, 0};
  int error = 0;
  bool dissector = true;
};

#ifdef SOURCE_DIR
// Where the table lives, for the test programs (they are built knowing the source folder).
inline const std::string dir = std::string(SOURCE_DIR) + "/radclient/testdata/encdec";
#endif

const char* const secret = "testing123";
const unsigned char vector[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

// An inline variable, so the translation units including this header share one array; set it
// before fixed_salt_source is called.
inline unsigned char fixed_salt[2];
inline void fixed_salt_source(unsigned char salt[2]) {
  salt[0] = fixed_salt[0];
  salt[1] = fixed_salt[1];
}

inline std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Writing i + 1 < size, not i < size - 1, keeps empty input from wrapping the unsigned size. A
  // trailing odd digit is dropped: "0a1" yields the single byte 0x0a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const unsigned char* bytes, int n) {
  std::string s;
  // Two digits and the terminating NUL that snprintf writes.
  char b[3];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

// "241.1" packs into 0xF101; plain decimal stays as it is.
inline int parse_id(const std::string& text) {
  int id = 0;
  std::stringstream ss(text);
  std::string part;
  bool first = true;
  while (std::getline(ss, part, '.')) {
    int v = std::stoi(part);
    // The first part is taken as it is and later ones are pushed onto it: "241.1" starts as 241,
    // then attrid_push(241, 1) gives 0xF101.
    id = first ? v : radclient::attrid_push(id, v);
    first = false;
  }
  return id;
}

// Returns -1 for an unknown word, which load_dictionary hands on to dict_add unchanged.
inline int type_code(const std::string& word) {
  static const std::map<std::string, int> types = {
      {"string", 0},        {"integer", 1},     {"ipaddr", 2},       {"date", 3},
      {"ipaddr6", 5},       {"octets", 6},      {"tunnelpw", 7},     {"integer64", 8},
      {"ipaddr6prefix", 9}, {"tag_string", 10}, {"tag_integer", 11}, {"tlv", 20},
      {"ext", 21},          {"extfrag", 22},    {"comboip", 24},     {"integer16", 25},
      {"integer8", 26},     {"signed", 29},     {"tag_date", 13}};
  auto it = types.find(word);
  return it == types.end() ? -1 : it->second;
}

// Adds the table's vendors and attributes to the client's dictionary (after the built-in one).
inline bool load_dictionary(radclient& rc, const std::string& dir) {
  std::ifstream in(dir + "/dictionary");
  if (!in) return false;
  std::map<std::string, int> vendors;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key, name, id, type, vendor;
    // Fields absent from the line stay empty, so an ATTRIBUTE without a fifth word belongs to
    // vendor 0.
    ls >> key >> name >> id >> type >> vendor;
    if (key == "VENDOR") {
      vendors[name] = std::stoi(id);
      if (rc.vendor_add(name.c_str(), std::stoi(id)) != 0) return false;
    } else if (key == "ATTRIBUTE") {
      // A VENDOR line must come before the attributes naming it, because at() throws for a name
      // not yet read.
      int v = vendor.empty() ? 0 : vendors.at(vendor);
      if (rc.dict_add(name.c_str(), parse_id(id), v, type_code(type)) != 0) return false;
    }
  }
  return rc.dict_index() == 0;
}

// A table that cannot be opened gives an empty vector, the same as one without cases, so callers
// should check for that.
inline std::vector<test_case> load_cases(const std::string& dir) {
  std::vector<test_case> cases;
  std::ifstream in(dir + "/table");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key.empty() || key[0] == '#') continue;
    if (key == "case") {
      cases.emplace_back();
      ls >> cases.back().name;
      continue;
    }
    // Lines other than "case" extend the latest case, so the table must begin with a "case" line.
    test_case& tc = cases.back();
    if (key == "hex") {
      std::string h;
      ls >> h;
      // Appending lets a long packet be spread over several hex lines.
      tc.hex += h;
    } else if (key == "salt") {
      std::string h;
      ls >> h;
      auto b = from_hex(h);
      tc.has_salt = true;
      tc.salt[0] = b.at(0);
      tc.salt[1] = b.at(1);
    } else if (key == "error") {
      ls >> tc.error;
    } else if (key == "dissector") {
      tc.dissector = false;
    } else {
      item it;
      it.kind = key;
      std::string idtag;
      ls >> it.vendor >> idtag;
      // The tag follows the id after a colon: "64:1" gives tag 1 and leaves "64" for parse_id.
      // Without a colon the tag stays 0.
      size_t colon = idtag.find(':');
      if (colon != std::string::npos) {
        it.tag = std::stoi(idtag.substr(colon + 1));
        idtag.resize(colon);
      }
      it.id = parse_id(idtag);
      if (key == "raw" || key == "fill") ls >> it.type;
      // Skipping the blanks first lets getline take the rest of the line as the value, inner
      // spaces included.
      ls >> std::ws;
      std::getline(ls, it.text);
      cases.back().items.push_back(it);
    }
  }
  return cases;
}

// Types whose value sits in the 32-bit value.integer. build_list and show_value both rely on this
// set; integer64 (8) is outside it because it has its own wider member.
inline bool numeric_type(int type) {
  return type == 1 || type == 2 || type == 3 || type == 11 || type == 12 || type == 13 ||
         type == 25 || type == 26 || type == 29;
}

// The case's attribute list; -1 when an item could not be added.
inline int build_list(radclient& rc, const test_case& tc, VALUE_PAIR*& list) {
  for (const item& it : tc.items) {
    // Stays -1 for an unknown kind, so a misspelt keyword fails the build. Items added before a
    // failure remain in the caller's list.
    int r = -1;
    if (it.kind == "attr") {
      r = rc.vp_append(list, it.tag, it.vendor, it.id, it.text.c_str());
    } else if (it.kind == "num") {
      r = rc.vp_append_num(list, it.tag, it.vendor, it.id, std::stoull(it.text));
    } else if (it.kind == "raw" || it.kind == "fill") {
      std::vector<unsigned char> bytes;
      if (it.kind == "raw") {
        bytes = from_hex(it.text);
      } else {
        // The bytes count up from 0 and wrap after 255, so a fill of 300 ends with 43.
        for (int i = 0, n = std::stoi(it.text); i < n; ++i)
          bytes.push_back(static_cast<unsigned char>(i));
      }
      uint32_t v = 0;
      // Folds the bytes most significant first: 00000102 becomes 258.
      if (numeric_type(it.type))
        for (unsigned char b : bytes) v = v << 8 | b;
      // Numeric types pass the value with a fixed size of 4 and no data; the others pass the bytes
      // and their count.
      r = rc.vp_new(list, nullptr, it.tag, it.vendor, it.id, it.type, v,
                    numeric_type(it.type) ? 4 : static_cast<int>(bytes.size()),
                    numeric_type(it.type) ? nullptr : bytes.data());
    }
    if (r != 0) return -1;
  }
  return 0;
}

// A value as text, the way a dissector shows it: strings as text, octets in hexadecimal,
// numbers in decimal, addresses in their usual notation.
inline std::string show_value(const VALUE_PAIR* vp) {
  char buf[64];
  switch (vp->type) {
    case 0:
    case 7:
    case 10:
    case 14: {
      // Size bounds the copy, so no terminator is needed; a null data pointer shows as empty text.
      std::string s(vp->data ? vp->data : "", vp->data ? static_cast<size_t>(vp->size) : 0);
      while (!s.empty() && s.back() == 0) s.pop_back();
      return s;
    }
    case 2:
    case 12: {
      in_addr a;
      // The pair holds the address in host order, while inet_ntop expects network order.
      a.s_addr = htonl(vp->value.integer);
      return inet_ntop(AF_INET, &a, buf, sizeof buf);
    }
    case 5: return inet_ntop(AF_INET6, vp->value.ipv6, buf, sizeof buf);
    case 9: {
      unsigned char addr[16];
      // The prefix length is in byte 1 and the address starts at byte 2.
      memcpy(addr, vp->value.ipv6prefix + 2, 16);
      return std::string(inet_ntop(AF_INET6, addr, buf, sizeof buf)) + "/" +
             std::to_string(vp->value.ipv6prefix[1]);
    }
    case 8: return std::to_string(vp->value.integer64);
    case 29: return std::to_string(static_cast<int32_t>(vp->value.integer));
    default:
      if (numeric_type(vp->type)) return std::to_string(vp->value.integer);
      return to_hex(reinterpret_cast<const unsigned char*>(vp->data), vp->data ? vp->size : 0);
  }
}

// Access-Request carrying the encoded attributes, with the table's authenticator.
inline std::vector<unsigned char> request_packet(const std::vector<unsigned char>& attrs) {
  std::vector<unsigned char> p(20);
  p[0] = 1;
  p[1] = 1;
  // The length field covers the 20-byte header too, high byte first: 300 attribute bytes give 320,
  // stored as 1 and 64.
  size_t n = 20 + attrs.size();
  p[2] = static_cast<unsigned char>(n >> 8);
  p[3] = static_cast<unsigned char>(n);
  memcpy(&p[4], vector, 16);
  p.insert(p.end(), attrs.begin(), attrs.end());
  return p;
}

}  // namespace encdec
