// Provisional stand-in for the client object and dictionary until that branch lands.
#include <cstdlib>
#include <cstring>

#include "radclient/radclient.h"

radclient::radclient() {}
radclient::~radclient() { dict_free(); }

// Vendor ids stay unique: a known id returns 0 and keeps its first name. A new vendor goes in at
// the head, so the list runs newest first.
int radclient::vendor_add(const char* name, int vendorid) {
  for (DICT_VENDOR* v = vendorlist; v; v = v->next)
    if (v->vendorid == static_cast<uint32_t>(vendorid)) return 0;
  DICT_VENDOR* v = static_cast<DICT_VENDOR*>(calloc(1, sizeof(DICT_VENDOR)));
  strncpy(v->name, name, 80);
  v->vendorid = vendorid;
  v->next = vendorlist;
  vendorlist = v;
  return 0;
}

// Runs after the caller's type is stored, so it overrides it: vendor 9, attribute 36 added with
// type 0 ends up as 7.
static void forced(DICT_ATTR* a) {
  if (a->vendorid == 0 && a->attributeid == 69) a->type = 14;
  if (a->vendorid == 9 && a->attributeid == 36) a->type = 7;
}

// An id already under the vendor is updated in place, so pointers to that node stay valid. The
// result is -1 when no vendor has the id, which is why vendor_add must come first.
int radclient::dict_add(const char* name, int attributeid, int vendorid, int type) {
  for (DICT_VENDOR* v = vendorlist; v; v = v->next) {
    if (v->vendorid != static_cast<uint32_t>(vendorid)) continue;
    for (DICT_ATTR* a = v->attrs; a; a = a->next)
      if (a->attributeid == static_cast<uint32_t>(attributeid)) {
        // strncpy fills the rest of the 80 bytes with zeros, so a shorter new name leaves no tail
        // of the old one.
        strncpy(a->name, name ? name : "", 80);
        a->type = type;
        forced(a);
        return 0;
      }
    DICT_ATTR* a = static_cast<DICT_ATTR*>(calloc(1, sizeof(DICT_ATTR)));
    strncpy(a->name, name ? name : "", 80);
    a->vendorid = vendorid;
    a->attributeid = attributeid;
    a->type = type;
    forced(a);
    a->next = v->attrs;
    v->attrs = a;
    return 0;
  }
  return -1;
}

DICT_ATTR* radclient::dict_getbyid(int vendorid, int attributeid) {
  for (DICT_VENDOR* v = vendorlist; v; v = v->next) {
    if (v->vendorid != static_cast<uint32_t>(vendorid)) continue;
    for (DICT_ATTR* a = v->attrs; a; a = a->next)
      if (a->attributeid == static_cast<uint32_t>(attributeid)) return a;
  }
  return nullptr;
}

// Each head moves on before its node is freed, as the link lives inside the node. The list ends up
// null, so a second call, such as the destructor's, does nothing.
void radclient::dict_free() {
  while (vendorlist) {
    DICT_VENDOR* v = vendorlist;
    vendorlist = v->next;
    while (v->attrs) {
      DICT_ATTR* a = v->attrs;
      v->attrs = a->next;
      free(a);
    }
    free(v);
  }
}

int radclient::dict_builtin() {
  struct {
    int id, type;
    const char* name;
  } std_attrs[] = {{1, 0, "User-Name"}, {2, 6, "Password"}, {4, 2, "NAS-IP-Address"},
                   {5, 1, "NAS-Port"}, {6, 1, "Service-Type"}, {8, 2, "Framed-IP-Address"}, {12, 1, "Framed-MTU"}, {16, 1, "Login-TCP-Port"},
                   {18, 0, "Reply-Message"}, {25, 0, "Class"}, {27, 1, "Session-Timeout"},
                   {55, 3, "Event-Time"}, {64, 11, "Tunnel-Type"}, {65, 11, "Tunnel-Medium-Type"},
                   {66, 10, "Tunnel-Client-Endpoint"}, {69, 14, "Tunnel-Password"},
                   {79, 6, "EAP-Message"}, {80, 6, "Message-Authenticator"},
                   {81, 10, "Tunnel-Private-Group-ID"}, {101, 1, "Error-Cause"}};
  // Each vendor precedes its attributes, because dict_add looks it up.
  vendor_add("Standard", 0);
  for (auto& a : std_attrs) dict_add(a.name, a.id, 0, a.type);
  vendor_add("Cisco", 9);
  dict_add("h323-conf-id", 24, 9, 0);
  dict_add("h323-call-origin", 26, 9, 0);
  dict_add("h323-return-code", 103, 9, 0);
  vendor_add("WISPr", 14122);
  dict_add("WISPr-Location-ID", 1, 14122, 0);
  dict_add("WISPr-Bandwidth-Max-Up", 7, 14122, 1);
  return 0;
}
