// Request profiles: editing them from forms, building requests from them with their
// placeholders filled, and turning decoded packets back into profiles.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/keysub.h"
#include "foundation/netaddr.h"
#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "tarvix/dateformat.h"
#include "tarvix/ftable.h"
#include "tarvix/tarvix.h"
#include "tarvix/tvform.h"

namespace {

int set_var(aaContext* vars, const char* name, const char* value) {
  return aa_set(vars, name, value, AA_COPYKEY | AA_COPYVAL) < 0 ? -1 : 0;
}

char rand_upper() { return static_cast<char>('A' + rand() % 26); }
char rand_lower() { return static_cast<char>('a' + rand() % 26); }

// The variables that change with every request. The random draws happen in this order, left
// to right within each value, so that a seeded generator gives reproducible requests.
void builtin_vars(aaContext* vars, unsigned int counter) {
  char buf[64];
  const long long now = static_cast<long long>(time(nullptr));
  snprintf(buf, sizeof buf, "%lld", now);
  set_var(vars, "timestamp", buf);
  snprintf(buf, sizeof buf, "%u", counter);
  set_var(vars, "counter", buf);
  const struct {
    const char* name;
    unsigned int modulo;
  } cycles[] = {{"counter2", 2},
                {"counter3", 3},
                {"counter10", 10},
                {"counter100", 100},
                {"counter1000", 1000}};
  for (const auto& c : cycles) {
    snprintf(buf, sizeof buf, "%u", counter % c.modulo + 1);
    set_var(vars, c.name, buf);
  }
  buf[0] = static_cast<char>('A' + counter % 26);
  buf[1] = 0;
  set_var(vars, "counteraz", buf);

  char letters[11];
  for (int i = 0; i < 10; i++) letters[i] = rand_upper();
  letters[10] = 0;
  set_var(vars, "randaz", std::string(letters, 1).c_str());
  set_var(vars, "randaz5", std::string(letters, 5).c_str());
  set_var(vars, "randaz10", letters);

  const char upper = rand_upper();
  char lower[4];
  for (int i = 0; i < 3; i++) lower[i] = rand_lower();
  lower[3] = 0;
  snprintf(buf, sizeof buf, "%lld%c%u%s", now, upper, counter % 100, lower);
  set_var(vars, "sessionid", buf);

  int ip[4];
  for (int& part : ip) part = rand() % 255;
  snprintf(buf, sizeof buf, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  set_var(vars, "randip", buf);
}

std::unique_ptr<profile> profile_new() {
  std::unique_ptr<profile> p(new (std::nothrow) profile{});
  if (!p) return nullptr;
  p->variables = aa_new(AA_NOCASE);
  if (!p->attributes.create(AA_ORDERED) || !p->variables) return nullptr;
  p->authmethod = PROFILE_AUTH_PAP;
  p->nextkey = 1;
  return p;
}

// The sum of the numbers after "data!" of the check-box fields, or false when there is none.
bool checkbox_sum(aaContext* form, long long* sum) {
  bool any = false;
  *sum = 0;
  void* value;
  aa_first(form, nullptr);
  while (const char* key = aa_next(form, &value)) {
    const char* at = strstr(key, "data!");
    if (!at) continue;
    any = true;
    *sum += strtoll(key + 5, nullptr, 10);
  }
  aa_done(form);
  return any;
}

// The text form of a value as an editor shows it, by dictionary type.
std::string value_text(const radclient* rc, const VALUE_PAIR* vp) {
  char buf[64];
  const DICT_ATTR* da = rc->dict_getbyid(vp->vendor, vp->attribute);
  const uint32_t type = da ? da->type : vp->type;
  switch (type) {
    case DICT_TYPE_INTEGER:
    case DICT_TYPE_DATE:
    case DICT_TYPE_TAG_INTEGER:
    case DICT_TYPE_TAG_DATE:
    case DICT_TYPE_INTEGER16:
    case DICT_TYPE_INTEGER8: snprintf(buf, sizeof buf, "%u", vp->value.integer); return buf;
    case DICT_TYPE_SIGNED:
      snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(vp->value.integer));
      return buf;
    case DICT_TYPE_INTEGER64:
      snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(vp->value.integer64));
      return buf;
    case DICT_TYPE_IPADDR:
    case DICT_TYPE_TAG_IPADDR: ip2str(buf, vp->value.integer); return buf;
    case DICT_TYPE_IPADDR6: ipv6addr2str(buf, vp->value.ipv6); return buf;
    case DICT_TYPE_IPADDR6PREFIX:
      ipv6prefix2str(buf, vp->value.ipv6prefix[1], &vp->value.ipv6prefix[2]);
      return buf;
    case DICT_TYPE_OCTETS:
      if (vp->size <= 256) {
        std::string hex;
        for (int i = 0; i < vp->size && vp->data; i++) {
          snprintf(buf, sizeof buf, "%2.2x ", static_cast<unsigned char>(vp->data[i]));
          hex += buf;
        }
        return hex;
      }
      [[fallthrough]];
    case DICT_TYPE_STRING:
    case DICT_TYPE_TAG_STRING:
      return vp->data ? std::string(vp->data, static_cast<size_t>(vp->size)) : std::string();
    default: return std::string();
  }
}

}  // namespace

VALUE_PAIR* tarvix::profile2vp(const char* profname, aaContext* vars) {
  CONTRACT(profname != nullptr);
  aaContext* own = nullptr;
  if (!vars && !(vars = own = aa_new(AA_ORDERED))) return nullptr;
  VALUE_PAIR* list = nullptr;
  {
    std::lock_guard<std::mutex> hold(profiles_lock);
    profile* p = profiles.find(profname);
    if (p && p->attributes) {
      p->counter++;
      builtin_vars(vars, p->counter);
      p->attributes.each([&](const char*, const profile_attr& a) {
        char* filled = keysub(a.data, vars);
        const char* text = filled ? filled : a.data;
        // A value that fills to nothing (a call record's empty AccountCode) is left out: no
        // RADIUS attribute can carry it, and the encoder would refuse the whole request.
        // One that does not parse by its type is left out too; the rest go on.
        if (*text)
          rc->vp_append(list, static_cast<int>(a.tag), static_cast<int>(a.vendorid),
                        static_cast<int>(a.attributeid), text);
        free(filled);
      });
    }
  }
  aa_free(own);
  return list;
}

bool tarvix::profile_storable(aaContext* form) {
  const char* data = tvform::field(form, "data");
  if (data && strlen(data) > TV_ATTRDATA_MAX) {
    // Cutting would store a different value (an odd number of hexadecimal digits even turns
    // octets into literal text), so the value is refused whole.
    char msg[160];
    snprintf(msg, sizeof msg, "Attribute value too long (%zu characters, at most %d)", strlen(data),
             TV_ATTRDATA_MAX);
    set_error(msg);
    return false;
  }
  const char* action = tvform::field(form, "action");
  const bool remove = action && strcasecmp(action, "delete") == 0;
  return remove || storable_fields(form, "Profile", {"name", "attrname", "astevent", "data"});
}

int tarvix::set_profile(aaContext* form) {
  CONTRACT(form != nullptr);
  const char* name = tvform::field(form, "name");
  if (!name) return -1;
  const char* data = tvform::field(form, "data");
  if (!profile_storable(form)) return -1;
  const char* attrname = tvform::field(form, "attrname");
  const char* action = tvform::field(form, "action");

  std::lock_guard<std::mutex> hold(profiles_lock);
  if (action && strcasecmp(action, "delete") == 0) {
    if (attrname) {
      profile* p = profiles.find(name);
      if (p && p->attributes) p->attributes.erase(attrname);
    } else {
      profiles.erase(name);
    }
    return 0;
  }
  profile* p = profiles.find(name);
  if (!p) {
    std::unique_ptr<profile> made = profile_new();
    if (!made || !(p = profiles.insert(name, made.release()))) return -1;
  }
  profile_attr* attr = nullptr;
  if (attrname) {
    char key[16];
    const char* k = attrname;
    if (strcasecmp(attrname, "ident") == 0) {
      snprintf(key, sizeof key, "%u", p->nextkey++);
      k = key;
    } else if (onlydigits(attrname) && *attrname) {
      const unsigned long n = strtoul(attrname, nullptr, 10);
      if (n > 0 && n >= p->nextkey && n < UINT32_MAX) p->nextkey = static_cast<unsigned int>(n) + 1;
    }
    attr = p->attributes.find(k);
    if (!attr) {
      attr = new (std::nothrow) profile_attr{};
      if (!attr || !p->attributes.insert(k, attr)) return -1;
    }
  }
  tvform::number(form, "role", p->role);
  tvform::number(form, "authmethod", p->authmethod);
  tvform::text(form, "astevent", p->astevent, sizeof p->astevent);
  if (!attr) return 0;
  tvform::number(form, "attributeid", attr->attributeid);
  tvform::number(form, "vendorid", attr->vendorid);
  tvform::number(form, "tag", attr->tag);
  long long sum;
  if (data) {
    const DICT_ATTR* da =
        rc->dict_getbyid(static_cast<int>(attr->vendorid), static_cast<int>(attr->attributeid));
    time_t when;
    if (da && (da->type == DICT_TYPE_DATE || da->type == DICT_TYPE_TAG_DATE) &&
        (when = string2time(data, dateformat, static_cast<char>(datesep))) != -1) {
      snprintf(attr->data, sizeof attr->data, "%lld", static_cast<long long>(when));
    } else {
      strncopy(attr->data, data, sizeof attr->data);
    }
  } else if (checkbox_sum(form, &sum)) {
    snprintf(attr->data, sizeof attr->data, "%lld", sum);
  }
  return 0;
}

namespace {

// Why a decoded value cannot go into a profile whole, or null. A profile holds the value's
// text, which becomes the value again when a request is built: a text that does not give the
// same value back (cut at a NUL byte, a type without a text form, long octets that read as
// hexadecimal) would store a different attribute.
const char* not_whole(radclient* rc, const VALUE_PAIR* vp, const std::string& text) {
  if (text.find('\0') != std::string::npos) return "it holds a NUL byte";
  if (text.empty()) return vp->size > 0 ? "its type has no text form" : "it is empty";
  VALUE_PAIR* back = nullptr;
  rc->vp_append(back, vp->tag, vp->vendor, vp->attribute, text.c_str());
  const bool same =
      back && (vp->data ? back->data && back->size == vp->size &&
                              memcmp(back->data, vp->data, static_cast<size_t>(vp->size)) == 0
                        : !back->data && memcmp(&back->value, &vp->value, sizeof vp->value) == 0);
  vp_free(back);
  return same ? nullptr : "its text does not read back as the same value";
}

}  // namespace

// Every attribute is checked before the first is added: a packet goes into the profile whole
// or not at all, and a refusal names the attribute.
int tarvix::vp2profile(const char* profname, VALUE_PAIR* pair) {
  CONTRACT(profname != nullptr && pair != nullptr);
  std::vector<std::unique_ptr<aaContext, void (*)(aaContext*)>> forms;
  for (VALUE_PAIR* vp = pair; vp; vp = vp->next) {
    forms.emplace_back(aa_new(AA_NOCASE | AA_ORDERED), aa_free);
    aaContext* form = forms.back().get();
    if (!form) {
      set_error("Out of memory");
      return -1;
    }
    char num[24];
    int stored = aa_set(form, "name", profname, AA_COPYVAL);
    stored |= aa_set(form, "attrname", "ident", AA_COPYVAL);
    snprintf(num, sizeof num, "%u", static_cast<unsigned int>(vp->vendor));
    stored |= aa_set(form, "vendorid", num, AA_COPYVAL);
    snprintf(num, sizeof num, "%u", static_cast<unsigned int>(vp->attribute));
    stored |= aa_set(form, "attributeid", num, AA_COPYVAL);
    snprintf(num, sizeof num, "%u", static_cast<unsigned int>(vp->tag));
    stored |= aa_set(form, "tag", num, AA_COPYVAL);
    const std::string data = value_text(rc, vp);
    stored |= aa_set(form, "data", data.c_str(), AA_COPYVAL);
    if (stored < 0) {
      set_error("Out of memory");
      return -1;
    }
    std::string why;
    if (const char* cut = not_whole(rc, vp, data))
      why = cut;
    else if (data.size() > static_cast<size_t>(TV_ATTRDATA_MAX))
      why = "it is too long (" + std::to_string(data.size()) + " characters, at most " +
            std::to_string(TV_ATTRDATA_MAX) + ")";
    else if (const char* unstorable = ftable::unstorable(data.c_str(), "\t"))
      why = unstorable;
    if (!why.empty() || !profile_storable(form)) {
      const DICT_ATTR* da = rc->dict_getbyid(vp->vendor, vp->attribute);
      const std::string which = da ? da->name
                                   : "vendor " + std::to_string(vp->vendor) + " attribute " +
                                         std::to_string(vp->attribute);
      if (why.empty()) why = get_error();
      set_error(("Nothing was added: the value of attribute " + which + " cannot be stored: " + why)
                    .c_str());
      return -1;
    }
  }
  for (const auto& form : forms)
    if (set_profile(form.get()) != 0) return -1;
  return 0;
}
