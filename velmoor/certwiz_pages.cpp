/*
 * Serves the browser pages that lead an administrator through setting up the RADIUS server's EAP
 * key and certificate, and a separate CA for client certificates. One handler answers one request:
 * it reads what earlier steps left, checks it, and sends the user on through the page name in its
 * header or a link, so those names fix the order of steps. File names and the listener address
 * travel between steps in the registry, while subject, key size and expiry are read from the
 * request. The server walk splits at certwiz3 into a signing request or a self-signed certificate;
 * both ends, and the CA walk, finish in certwiz_done.
 */
#include "velmoor/certwiz_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/files.h"
#include "foundation/owned.h"
#include "foundation/registry.h"
#include "foundation/safewrite.h"
#include "foundation/webtext.h"
#include "velmoor/certwiz.h"
#include "velmoor/radlayout.h"
#include "web/webconfig.h"

namespace {

const char* const ERRCOLOR = "ff7777";
const char* const OKCOLOR = "77ff77";

// Longest listener address and setting name that go into a per-listener name.
constexpr size_t NAMEMAX = 128;
// Room for the address, an underscore, the setting name and the terminator: 128 + 1 + 128 + 1 =
// 258, so a name built by certwiz_attr is never cut in a buffer of this size.
constexpr int ATTRSIZE = 2 * NAMEMAX + 2;

// Size of the buffer that receives the PEM signing request, its terminator included.
constexpr size_t CSRSIZE = 8096;
constexpr size_t SHORTERR = 1024;
// The pages show at most 1024 characters of an error, so a SHORTERR text is shown whole while a
// LONGERR text may be cut on the page.
constexpr size_t LONGERR = 4096;

// Pairs of posted value and shown label, ended by a null. The value comes back as text and goes
// through formint; a size added here must also pass the goodsize test in certwiz2gen.
const char* const KEYSIZES[] = {"2048", "2048 bit (Recommended)", "4096", "4096 bit", nullptr};
// The same pairs, with the value in days. A year counts as 365 days without leap days, so 5 years
// is 1825. Values must stay within the 1000000 that formint accepts.
const char* const EXPIRIES[] = {"365",   "1 year",   "730",  "2 years",  "1095",  "3 years",
                                "1825",  "5 years",  "2555", "7 Years",  "3650",  "10 Years",
                                "5475",  "15 Years", "7300", "20 Years", "10950", "30 Years",
                                "14600", "40 Years", nullptr};

const char* const SERVER_CN_LABEL = "[CN] RADIUS server name (e.g. radius.example.com)";
const char* const CA_CN_LABEL = "[CN] Issuing company or org name (e.g. Norvane Software, Inc.)";
// Submits the first form of the page as soon as the browser reaches it, which is how pass_through
// moves on without a click.
const char* const AUTOSUBMIT = "<SCRIPT>document.forms[0].submit();</SCRIPT>";

// Escapes text for output in a page. The cut to max comes before the escaping, so it can't split
// an escape sequence, and the result may be longer than max. When escaping yields nothing, the
// text is dropped rather than shown raw.
std::string esc(const std::string& text, size_t max = std::string::npos) {
  char* e = htmlescape(text.substr(0, max).c_str());
  std::string out = e != nullptr ? e : "";
  ::free(e);
  return out;
}

// True for null, for an empty text and for one of white space only; settings and form fields of
// that kind count as not given. The cast matters because isspace is undefined for negative char
// values.
bool blank(const char* text) {
  if (text == nullptr) return true;
  for (; *text != '\0'; ++text)
    if (!isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

// The listener address becomes part of a settings key, so it may hold only what an address
// or a host name holds: nothing that could end a key or a line of the settings file.
bool goodlistener(const char* ip) {
  // No address is a good address: null and the empty text both pass and mean the default files.
  if (ip == nullptr) return true;
  if (strlen(ip) > NAMEMAX) return false;
  for (const char* p = ip; *p != '\0'; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && strchr(".:-_", *p) == nullptr) return false;
  return true;
}

// A setting's value; "" when absent or blank.
std::string setting(registry* reg, const char* key) {
  // The value is copied into a string before the registry's buffer is released, so callers have
  // nothing to free.
  char* v = nullptr;
  std::string out;
  if (reg->get(key, v) == 0 && !blank(v)) out = v;
  registry::free(v);
  return out;
}

std::string listener(wc_config* config) { return setting(config->reg, "certwizip"); }

// The wizard's setting `name` for its listener: "" when the listener address is refused.
std::string attr(wc_config* config, const char* name) {
  char out[ATTRSIZE];
  // certwiz_attr takes a plain char pointer but only reads the name, so casting away const does no
  // harm.
  certwiz_attr(config, out, const_cast<char*>(name), sizeof out);
  return out;
}

std::string fileof(wc_config* config, const char* name) {
  std::string key = attr(config, name);
  return key.empty() ? std::string() : setting(config->reg, key.c_str());
}

// A posted field as a string, "" when it is absent or blank, so callers need one test for both.
std::string formvalue(wc_config* config, const char* name) {
  const char* v = wc_formvalue(config->request, name);
  return blank(v) ? std::string() : std::string(v);
}

// A posted number from 0 to 1000000. An absent or blank field gives 0; text without leading
// digits, a negative number or one out of range gives -1. Thus "730" gives 730, while "abc" and
// "-5" give -1. Callers that need a positive number can reject both results with one comparison.
int formint(wc_config* config, const char* name) {
  std::string v = formvalue(config, name);
  if (v.empty()) return 0;
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so it has to be
  // cleared first.
  errno = 0;
  long n = strtol(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || n < 0 || n > 1000000) return -1;
  return static_cast<int>(n);
}

// Opens a page whose title tells which listener is being set up. `next` is the page that the form
// leads to; null stands for "save", used where the walk ends or goes on by links.
void certwiz_header(wc_config* config, const char* next) {
  std::string ip = listener(config);
  // Holds the longest title for an accepted address: 512 characters of title, 12 of " - Listener "
  // and 128 of address make 652, plus the terminator.
  char title[700];
  const char* t = config->title != nullptr ? config->title : "";
  if (!ip.empty())
    snprintf(title, sizeof title, "%.512s - Listener %s", t, esc(ip, NAMEMAX).c_str());
  else
    snprintf(title, sizeof title, "%.512s - Default", t);
  rad_header_cell(config, title, next != nullptr ? next : "save");
}

void certwiz_footer(wc_config* config, bool button) { rad_footer_cell(config, button); }

// Every step works on the listener's names, so a refused address stops every step; the way
// back starts the wizard again for the default files.
bool listener_refused(wc_config* config, const char* ip) {
  if (goodlistener(ip)) return false;
  // The plain header is used because certwiz_header would put the refused address into the title.
  // The target carries an empty certwizip, which passes goodlistener and so leads out of this
  // page.
  rad_header_cell(config, config->title, "certwiz?certwizip=");
  wc_printf(config,
            "<FONT COLOR=\"%.64s\">The listener address is longer than %zu characters or holds "
            "characters "
            "that no address holds.</FONT><P>Click continue to start over with the default files.",
            ERRCOLOR, NAMEMAX);
  certwiz_footer(config, true);
  return true;
}

// Tests the address held in the registry. True means that a complete page, header to footer, has
// already been written, so the caller must return at once without further output. An absent
// setting is not refused.
bool pending_listener_refused(wc_config* config) {
  char* v = nullptr;
  bool refused = config->reg->get("certwizip", v) == 0 && listener_refused(config, v);
  registry::free(v);
  return refused;
}

// The end of every walk: the files check out, and what remains is to save and restart.
int certwiz_done(wc_config* config) {
  // A null target leads to "save": the steps so far changed only pending settings, and the user
  // still has to apply them.
  certwiz_header(config, nullptr);
  wc_printf(config,
            "<FONT COLOR=\"%.64s\"><B>Certificates have been successfully configured and "
            "verified.</B></FONT> "
            "<P> To make certificate changes active take the following steps: <UL><LI>Click save "
            "changes above "
            "to apply your changes <LI>Restart the radiusd process </UL>",
            OKCOLOR);
  certwiz_footer(config, false);
  return 0;
}

// Saves what the step before posted and goes straight on to `next`; a listener step first
// checks the listener address the save may have brought.
int pass_through(wc_config* config, const char* next, bool listener) {
  // The save must come first: the listener check reads the registry, and the next page reads the
  // file names from there instead of from this request.
  wc_save(config);
  if (listener && pending_listener_refused(config)) return 0;
  certwiz_header(config, next);
  // The script goes inside the form that the header opened; the footer still asks for a button, so
  // a browser without scripts can go on by hand.
  wc_puts(config, AUTOSUBMIT);
  certwiz_footer(config, true);
  return 0;
}

// The six subject fields as posted, "" for one not given. They are copies, so they stay valid
// whatever happens to the request's own text.
struct subject {
  std::string cn, ou, o, l, st, c;
  // Asked for before a signing request, where a CA expects all six fields. The self-signed and CA
  // steps test only the common name.
  bool complete() const {
    return !cn.empty() && !ou.empty() && !o.empty() && !l.empty() && !st.empty() && !c.empty();
  }
};

subject certwiz_getsubject(wc_config* config) {
  subject s;
  s.cn = formvalue(config, "certwizCN");
  s.ou = formvalue(config, "certwizOU");
  s.o = formvalue(config, "certwizO");
  s.l = formvalue(config, "certwizL");
  s.st = formvalue(config, "certwizST");
  s.c = formvalue(config, "certwizC");
  return s;
}

// Repeats the given fields as hidden inputs, so that going back after an error brings them along
// in the next request, where certwiz_subject finds them and fills the form again. It has to run
// between header and footer, while the form is open.
void certwiz_hidesubject(wc_config* config, const subject& s) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"certwizCN", &s.cn}, {"certwizOU", &s.ou}, {"certwizO", &s.o},
      {"certwizL", &s.l},   {"certwizST", &s.st}, {"certwizC", &s.c}};
  for (const auto& f : fields)
    if (!f.second->empty()) wc_hidden(config, f.first, f.second->c_str());
}

// Writes one list item for each empty field; the caller opens and closes the list around it.
void certwiz_missing(wc_config* config, const subject& s) {
  if (s.cn.empty()) wc_printf(config, "<LI>%.1024s", "RADIUS server name");
  if (s.ou.empty()) wc_puts(config, "<LI>Division or department");
  if (s.o.empty()) wc_puts(config, "<LI>Company or organization name");
  if (s.l.empty()) wc_puts(config, "<LI>City or locality");
  if (s.st.empty()) wc_puts(config, "<LI>Full state or province name");
  if (s.c.empty()) wc_puts(config, "<LI>Two letter country abbreviation");
}

// The subject inputs show what the request carries, not stored settings.
void certwiz_subject(wc_config* config, bool ca) {
  // wc_input takes its values from config->reg, so the request's form table is dressed up as a
  // registry and put there for the time of these inputs. Without a form table, as on a first visit
  // by link, an empty one takes its place and the fields start out empty.
  aaContext* form = wc_formtable(config->request);
  aaContext* own = nullptr;
  // `own` remembers a table made here, so that only this one is freed at the end and the request's
  // table is left alone.
  if (form == nullptr) form = own = aa_new(AA_NOCASE);
  registry* formreg = form != nullptr ? registry::create(form) : nullptr;
  // If the table or the registry can't be made, no subject input is drawn, and config->reg is
  // untouched.
  if (formreg != nullptr) {
    registry* saved = config->reg;
    config->reg = formreg;
    wc_input(config, "certwizCN", WC_TEXT, 45, 64, ca ? CA_CN_LABEL : SERVER_CN_LABEL);
    wc_input(config, "certwizC", WC_TEXT, 2, 2, "[ C] Two letter country abbreviation (e.g. US)");
    wc_input(config, "certwizST", WC_TEXT, 42, 64,
             "[ST] Full state or province name (e.g. Washington)");
    wc_input(config, "certwizL", WC_TEXT, 42, 64, "[ L] City or locality (e.g. Seattle)");
    wc_input(config, "certwizO", WC_TEXT, 50, 80,
             "[ O] Company or organization name (e.g. Norvane Software, Inc.)");
    wc_input(config, "certwizOU", WC_TEXT, 50, 80, "[OU] Division or department (e.g. Billing)");
    // The real registry has to be back before the temporary one is deleted, or config would be
    // left with a dangling pointer for the rest of the page.
    config->reg = saved;
    delete formreg;
  }
  // Freed last, since the registry deleted above was created from this table.
  if (own != nullptr) aa_free(own);
}

void certwiz_keysize(wc_config* config) {
  // The default is one of the values in KEYSIZES; one outside that table would match no entry of
  // the list.
  wc_default(config, "certwizkeysize", 2048);
  wc_select(config, "certwizkeysize", KEYSIZES, nullptr, "Private key length");
}

// Sets no default of its own; ca_subject_form sets one before calling this.
void certwiz_expiry(wc_config* config) {
  wc_select(config, "certwizExp", EXPIRIES, nullptr, "Certificate expiration");
}

// Builds the message from errno, so it must be called right after the failing call, before
// anything else can change errno. At most 256 characters of the file name are shown.
void seterr(char* err, size_t size, const char* what, const std::string& file) {
  snprintf(err, size, "%s '%.256s': %s", what, file.c_str(), strerror(errno));
}

// A new certificate file, never a replaced one: made and checked under a temporary name
// beside the target, then put in place by a safe write that fails when the target appeared
// meanwhile (a link included) and syncs the folder, so that the new file survives a power cut.
int certwiz_newcert(const std::string& key, const std::string& cert, int days, const subject& s,
                    int exttype, char* err, size_t errsize) {
  // An early answer that saves the work of signing. It doesn't settle the matter, as the file may
  // appear later; the EEXIST result of the write below does.
  if (fileexists(cert.c_str())) {
    snprintf(err, errsize, "file '%.256s' already exists", cert.c_str());
    return -1;
  }
  std::vector<char> tmp(cert.begin(), cert.end());
  const char suffix[] = ".wizXXXXXX";
  // sizeof counts the terminator, so the vector ends as a proper C string: "/etc/s.pem" becomes
  // "/etc/s.pem.wizXXXXXX". mkstemp needs the six X at the very end and writes the real name over
  // them.
  tmp.insert(tmp.end(), suffix, suffix + sizeof suffix);
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    seterr(err, errsize, "Cannot create a file beside", cert);
    return -1;
  }
  // Only the reserved name is needed; certwiz_cert opens the file by name and replaces its
  // content.
  close(fd);
  // The serial number is the current time in seconds, so no counter has to be stored between
  // certificates.
  long serial = static_cast<long>(time(nullptr));
  int rc = certwiz_cert(key.c_str(), tmp.data(), days, serial, s.cn.c_str(), s.ou.c_str(),
                        s.o.c_str(), s.l.c_str(), s.st.c_str(), s.c.c_str(), exttype, err, errsize);
  // A self-signed certificate is its own CA file.
  if (rc == 0) rc = certwiz_verify(key.c_str(), tmp.data(), tmp.data(), err, errsize);
  if (rc == 0) {
    size_t length = 0;
    // The checked bytes are read back and written to the target, so what ends up there is exactly
    // what passed certwiz_verify. A failed read is reported through errno, with EIO standing in
    // when errno is 0, so that it can't pass for success.
    owned_ptr<char> pem(fileread(tmp.data(), &length));
    // A certificate is public; the RADIUS server and its tools read it.
    const int werr = pem ? safe_write(cert, pem.get(), length, 0644, false) : errno ? errno : EIO;
    // The target appeared after the first check. It is left as it is, and the user gets the same
    // message as for a file that was there from the start.
    if (werr == EEXIST) {
      snprintf(err, errsize, "file '%.256s' already exists", cert.c_str());
      rc = -1;
    } else if (werr != 0) {
      // The write hands back its error as a value, while seterr takes it from errno.
      errno = werr;
      seterr(err, errsize, "Cannot create", cert);
      rc = -1;
    }
  }
  // Reached on success and on failure alike once the temporary file exists, so no copy stays
  // behind beside the target.
  unlink(tmp.data());
  return rc;
}

// A step that only asks: its explanation ends the form's first cell, the inputs take rows of
// their own and the continue button the last one. The server-certificate steps ask for the
// listener's own files and stop at a refused listener address; the CA wizard keeps its two
// files under fixed names, whatever the listener.
struct file_input {
  // The setting that holds the file name. For a listener step it is the bare name, and show_form
  // puts the address in front.
  const char* name;
  int size, max;
  const char* label;
};

struct form_step {
  // The page that receives the posted form, which must be a name registered at the end of this
  // code.
  const char* next;
  // Must close the table cell that the header opened, since show_form goes straight on with input
  // rows.
  const char* text;
  // Decides two things at once: whether a refused listener address stops the step, and whether the
  // file settings get the listener's name.
  bool listener;
  file_input files[2];  // unused ones have no name
  bool subject;
};

int show_form(wc_config* config, const form_step& step) {
  // Comes before any output, as a refusal writes a page of its own.
  if (step.listener && pending_listener_refused(config)) return 0;
  certwiz_header(config, step.next);
  wc_puts(config, step.text);
  for (const file_input& f : step.files) {
    if (f.name == nullptr) continue;
    // The address was accepted just above, so attr gives a usable name and not "". The string must
    // outlive the wc_input call that reads it.
    std::string name = step.listener ? attr(config, f.name) : f.name;
    wc_input(config, name.c_str(), WC_TEXT, f.size, f.max, f.label);
  }
  if (step.subject) certwiz_subject(config, false);
  // Opens the last row for the footer; the step's text closed the first cell, and the inputs
  // brought rows of their own.
  wc_puts(config, "<TR><TD COLSPAN=2>");
  certwiz_footer(config, true);
  return 0;
}

// certwiz2 saves this file name and then decides whether the key is to be checked or created.
const form_step PRIVATE_KEY_FILE = {
    "certwiz2",
    "First lets configure a private key. Within TLS private key field below enter full filename "
    "including "
    "directory path of an existing private key on this server in base64 format you would like to "
    "use. "
    "<P>If you do not have a private key and would like to create one enter the full filename "
    "including "
    "directory path where a new private key should be placed on this server.</TD>",
    true,
    {{"PEAPSSLPrivate", 55, 100, "TLS private key file"}},
    false};

// No file inputs: the key is already configured, and certwiz4ca takes the subject straight from
// the request.
const form_step SIGNING_REQUEST = {
    "certwiz4ca",
    "To create a certificate signing request (CSR) fill out all fields below.  Once completed a "
    "signing "
    "request will be presented for transmission to your certificate authority to complete signing "
    "process.</TD>",
    true,
    {},
    true};

// certwiz6ca saves both names and verifies the files. The intermediate file may stay empty, in
// which case the certificate is checked against the key alone.
const form_step SIGNED_FILES = {"certwiz6ca",
                                "Copy both Public Key and Intermediate certificate files from CA "
                                "to a directory on this server.  Enter "
                                "full filename and path to each file below. <P> Note: If using an "
                                "internal CA without intermediate "
                                "certificates leave Intermediate certificate field blank. </TD>",
                                true,
                                {{"PEAPSSLPublic", 55, 128, "Public Key file"},
                                 {"PEAPSSLCACert", 55, 128, "Intermediate certificate file"}},
                                false};

// Goes through certwiz3ss1, which only saves the name, so that certwiz4ss can be reached again by
// later steps without a new save.
const form_step SELF_SIGNED_FILE = {"certwiz3ss1",
                                    "Within TLS public key field below enter full filename "
                                    "including directory path on this server where "
                                    "self-signed public key will be stored.</TD>",
                                    true,
                                    {{"PEAPSSLPublic", 55, 100, "TLS public key file"}},
                                    false};

// The setting names are fixed here and read under the same names in certwizca1 and certwizca2;
// changing one means changing it in all three places.
const form_step CA_FILES = {
    "certwizca0",
    "Welcome to the CA certificate wizard.  This wizard creates or verifies Certificate Authority "
    "used in "
    "issuing client certificates to Vessary operators. <P> In fields below enter full filename and "
    "path "
    "where the CA public and private key files shall be stored on this server.</TD>",
    false,
    {{"SSLClientPrivate", 50, 128, "CA private key file"},
     {"SSLClientPublic", 50, 128, "CA public key file"}},
    false};

}  // namespace

void certwiz_attr(wc_config* config, char* out, char* name, int size) {
  CONTRACT(config != nullptr && config->reg != nullptr && out != nullptr && name != nullptr &&
           size > 0);
  // Keeps a long name from being cut silently by the %.128s below, which could make two settings
  // share one key.
  CONTRACT(strlen(name) <= NAMEMAX);
  char* ip = nullptr;
  // A blank address counts as none, so the default files are used.
  bool has = config->reg->get("certwizip", ip) == 0 && !blank(ip);
  size_t room = static_cast<size_t>(size);
  if (!has)
    snprintf(out, room, "%s", name);
  else if (!goodlistener(ip))
    out[0] = '\0';
  else
    snprintf(out, room, "%.128s_%.128s", ip, name);
  registry::free(ip);
}

int certwiz(wc_config* config) {
  WC_CONTRACT_CONFIG();
  // The posted address is tested before the save, so that a refused one never reaches the
  // registry; the test after the save covers an address that was already stored there.
  if (listener_refused(config, wc_formvalue(config->request, "certwizip"))) return 0;
  wc_save(config);
  if (pending_listener_refused(config)) return 0;
  certwiz_header(config, "certwiz1");
  wc_puts(config,
          "Welcome to the EAP server certificate wizard. This wizard offers guidance configuring "
          "certificates used "
          "to provide secure EAP-PEAP and EAP-TTLS authentication. <P><P>When using a company or "
          "third party CA "
          "you will be guided through following steps: <UL><LI>Create new or check existing "
          "private key "
          "<LI>Create a certificate signing request <LI>Configure filename of public key provided "
          "by CA "
          "<LI>Configure filename of intermediate certificates provided by CA <LI>Check "
          "configuration <LI>Save "
          "settings </UL><P> <P>If using self-signed certificates you will be guided through "
          "following steps: "
          "<UL><LI>Create new or check existing private key <LI>Create or check existing public "
          "key <LI>Check "
          "configuration <LI>Save settings </UL><P>");
  certwiz_footer(config, true);
  return 0;
}

int certwiz1(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return show_form(config, PRIVATE_KEY_FILE);
}

int certwiz2(wc_config* config) {
  WC_CONTRACT_CONFIG();
  // The file name was posted by certwiz1 and is read back from the registry below, so it has to be
  // saved first.
  wc_save(config);
  if (pending_listener_refused(config)) return 0;
  // Four outcomes follow: no name goes back to certwiz1, a name without a file goes on to
  // certwiz2gen to create the key, a file that fails to load goes back, and a good key goes on to
  // certwiz3.
  std::string key = fileof(config, "PEAPSSLPrivate");
  if (key.empty()) {
    certwiz_header(config, "certwiz1");
    wc_puts(config,
            "Private key filename was not entered, click continue to return and try again.");
  } else if (!fileexists(key.c_str())) {
    certwiz_header(config, "certwiz2gen");
    wc_printf(config,
              "Private key file '%s' does not yet exist so a new key will be created. Please "
              "select desired key "
              "length below. <P>Note: If you do not wish to generate a new key and have an "
              "existing private key "
              "you would like to use instead, <A HREF=certwiz1>click here</A> to go back and enter "
              "it now.",
              esc(key, 256).c_str());
    // Closes the text cell so that the key length list gets a row of its own; the cell opened
    // after it takes the footer.
    wc_puts(config, "</TD>");
    certwiz_keysize(config);
    wc_puts(config, "<TR><TD COLSPAN=2>");
  } else {
    char err[SHORTERR] = "";
    // With null for certificate and CA, only the private key is loaded and checked.
    if (certwiz_verify(key.c_str(), nullptr, nullptr, err, sizeof err) != 0) {
      certwiz_header(config, "certwiz1");
      wc_printf(config,
                "<FONT COLOR=\"%.64s\">Given private key file '%s' exists yet does not appear to "
                "contain a private "
                "key.  Key validation failed with error '%s'</FONT><P>Click continue below to go "
                "back and select a "
                "new private key file or make sure referenced file has been removed and <A "
                "HREF=certwiz2>click "
                "here</A> to try again.<P>Note: Private keys must be stored in base64 format and "
                "may be identified "
                "as a text file starting with line <NOBR>\"-----BEGIN RSA PRIVATE "
                "KEY-----\"</NOBR>.  Other "
                "private key types and formats are not supported.",
                ERRCOLOR, esc(key, 256).c_str(), esc(err, 1024).c_str());
    } else {
      certwiz_header(config, "certwiz3");
      wc_printf(config,
                "Existing private key '%s' is valid and will be used.  Click continue to move on "
                "to signing "
                "options.<P>",
                esc(key, 256).c_str());
    }
  }
  certwiz_footer(config, true);
  return 0;
}

int certwiz2gen(wc_config* config) {
  WC_CONTRACT_CONFIG();
  if (pending_listener_refused(config)) return 0;
  // The size comes with this request, whereas the file name was saved by certwiz2. A missing size
  // gives 0 and an unreadable one -1, and both fail the test below.
  int bits = formint(config, "certwizkeysize");
  std::string key = fileof(config, "PEAPSSLPrivate");
  bool goodsize = bits == 2048 || bits == 4096 || bits == 8192;
  if (goodsize && !key.empty()) {
    // certwiz_genkey creates the file exclusively: an existing key is never replaced.
    if (certwiz_genkey(key.c_str(), bits) != 0) {
      certwiz_header(config, "certwiz1");
      wc_printf(
          config,
          "Private key could not be written to file '%s'.  Please make sure containing directory "
          "exists "
          "and server has write permission.  Click continue to return to private key settings.",
          esc(key, 256).c_str());
    } else {
      certwiz_header(config, "certwiz3");
      wc_printf(config,
                "%d bit private key successfully written to '%s'.  Click continue to move on to "
                "signing options.",
                bits, esc(key, 256).c_str());
    }
  } else {
    certwiz_header(config, "certwiz1");
    wc_puts(config, "Following configuration parameters are missing or invalid: <UL>");
    if (key.empty()) wc_puts(config, "<LI>Location of TLS Private key unspecified");
    if (!goodsize)
      wc_printf(config, "<LI>Key length (%d bit) invalid (Must be 2048 or 4096 bit)",
                bits < 0 ? 0 : bits);
    wc_puts(config, "</UL>Click continue to return to private key settings.");
  }
  certwiz_footer(config, true);
  return 0;
}

int certwiz3(wc_config* config) {
  WC_CONTRACT_CONFIG();
  if (pending_listener_refused(config)) return 0;
  // No form target is needed, as the user goes on by one of the two links: certwiz3ca for a
  // signing request or certwiz3ss for a self-signed certificate.
  certwiz_header(config, nullptr);
  wc_puts(
      config,
      "Chose one of the following signing options: <UL> <LI><A HREF=certwiz3ca>Certificate Signing "
      "Request</A> for signing by a certificate authority (CA). <P> <LI><A "
      "HREF=certwiz3ss>Self-Signed "
      "Certificate</A> for internal use</UL>");
  certwiz_footer(config, false);
  return 0;
}

int certwiz3ca(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return show_form(config, SIGNING_REQUEST);
}

int certwiz4ca(wc_config* config) {
  WC_CONTRACT_CONFIG();
  if (pending_listener_refused(config)) return 0;
  std::string key = fileof(config, "PEAPSSLPrivate");
  // The fields are taken from the request and used at once; on an error, hidden inputs carry them
  // back to certwiz3ca so that nothing has to be typed again.
  subject s = certwiz_getsubject(config);
  if (!s.complete()) {
    certwiz_header(config, "certwiz3ca");
    certwiz_hidesubject(config, s);
    wc_puts(
        config,
        "Following required fields are missing, click continue to return and try again. <P><UL>");
    certwiz_missing(config, s);
    wc_puts(config, "</UL>");
    certwiz_footer(config, true);
    return 0;
  }
  std::vector<char> csr(CSRSIZE, '\0');
  char err[SHORTERR] = "";
  // Asks for the server authentication usage, as the certificate is to identify the RADIUS server
  // to EAP clients. The private key is only used for signing here; the page shows the request
  // alone.
  if (certwiz_csr(key.c_str(), s.cn.c_str(), s.ou.c_str(), s.o.c_str(), s.l.c_str(), s.st.c_str(),
                  s.c.c_str(), CERTWIZ_EXT_SERVERAUTH, csr.data(), csr.size(), err,
                  sizeof err) != 0) {
    certwiz_header(config, "certwiz3ca");
    certwiz_hidesubject(config, s);
    wc_printf(config,
              "<FONT COLOR=\"%.64s\">Certificate signing request (CSR) has failed with the "
              "following error: "
              "%s</FONT><P>Click continue to return and try again.",
              ERRCOLOR, esc(err, 1024).c_str());
    certwiz_footer(config, true);
    return 0;
  }
  certwiz_header(config, "certwiz5ca");
  wc_puts(
      config,
      "Certificate signing request (CSR) has been successfully generated.  Copy full signing "
      "request including "
      "BEGIN and END CERTIFICATE portions from the box below to your certificate authority "
      "(CA).<P>  Once CSR "
      "has been processed by CA you shall be provided with following items: <UL><LI>CA signed "
      "public key in "
      "base64/PEM format <LI>Intermediate certificate bundle </UL><P>If CA wants to know your "
      "server type and "
      "a base64/PEM option is not available chose \"OpenSSL\" or \"Apache\" as server type to make "
      "sure "
      "public key and intermediate certificates will be returned to you in the correct base64/PEM "
      "format.<P>");
  wc_puts(config, "<TEXTAREA ROWS=50 COLS=70>");
  // Escaped without a length limit, because a request cut short would be useless to the CA.
  wc_puts(config, esc(csr.data()).c_str());
  wc_puts(config, "</TEXTAREA>");
  wc_printf(config, "<P>Subject Name:<UL><LI>CN=%s<LI>OU=%s<LI>O=%s<LI>L=%s<LI>ST=%s<LI>C=%s</UL>",
            esc(s.cn, 128).c_str(), esc(s.ou, 128).c_str(), esc(s.o, 128).c_str(),
            esc(s.l, 128).c_str(), esc(s.st, 128).c_str(), esc(s.c, 128).c_str());
  wc_puts(config,
          "<P>Once CSR has been successfully processed by CA and you have successfully downloaded "
          "both public key "
          "and intermediate certificates click continue to move on to the next step.");
  certwiz_footer(config, true);
  return 0;
}

int certwiz5ca(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return show_form(config, SIGNED_FILES);
}

int certwiz6ca(wc_config* config) {
  WC_CONTRACT_CONFIG();
  // Both file names come from the form of certwiz5ca and must be in the registry before fileof
  // reads them.
  wc_save(config);
  if (pending_listener_refused(config)) return 0;
  std::string key = fileof(config, "PEAPSSLPrivate");
  std::string cert = fileof(config, "PEAPSSLPublic");
  // May be empty, as with an internal CA that has no intermediate certificates; certwiz_verify
  // then leaves out the CA check and still makes sure that key and certificate match.
  std::string ca = fileof(config, "PEAPSSLCACert");
  char err[LONGERR] = "";
  if (key.empty()) {
    certwiz_header(config, "certwiz");
    wc_puts(config,
            "Private key settings are missing, please contact your support representitive for "
            "assistance or click "
            "continue to try again.");
  } else if (cert.empty()) {
    certwiz_header(config, "certwiz5ca");
    wc_puts(config, "Public key is required, click continue to return and try again.");
  } else if (certwiz_verify(key.c_str(), cert.c_str(), ca.c_str(), err, sizeof err) != 0) {
    certwiz_header(config, "certwiz5ca");
    wc_printf(config,
              "<FONT COLOR=\"%.64s\">An error occured verifying public and private keys: "
              "%s.</FONT><P>Click continue "
              "to return and try again.",
              ERRCOLOR, esc(err, 1024).c_str());
  } else {
    // certwiz_done writes its own header and footer, so this path must not fall through to the
    // footer below.
    return certwiz_done(config);
  }
  certwiz_footer(config, true);
  return 0;
}

int certwiz3ss(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return show_form(config, SELF_SIGNED_FILE);
}

int certwiz3ss1(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return pass_through(config, "certwiz4ss", true);
}

int certwiz4ss(wc_config* config) {
  WC_CONTRACT_CONFIG();
  if (pending_listener_refused(config)) return 0;
  std::string cert = fileof(config, "PEAPSSLPublic");
  if (cert.empty()) {
    certwiz_header(config, "certwiz3ss");
    wc_puts(config, "TLS public key file is required.  Click continue to return and try again.");
  } else if (fileexists(cert.c_str())) {
    // Caught here so that the user learns of it before filling in the form; certwiz_newcert tests
    // again when the certificate is made.
    certwiz_header(config, "certwiz3ss");
    wc_printf(config,
              "<FONT COLOR=\"%.64s\">Public key file '%s' already exists.</FONT><P>Please click "
              "continue to return "
              "and try again.",
              ERRCOLOR, esc(cert, 128).c_str());
  } else {
    certwiz_header(config, "certwiz5ss");
    wc_printf(config,
              "To create a self-signed certificate fill out the fields below.  Once completed "
              "public key will be "
              "written to '%s'<P></TD>",
              esc(cert, 128).c_str());
    certwiz_subject(config, false);
    certwiz_expiry(config);
    wc_puts(config, "<TR><TD COLSPAN=2>");
  }
  certwiz_footer(config, true);
  return 0;
}

int certwiz5ss(wc_config* config) {
  WC_CONTRACT_CONFIG();
  if (pending_listener_refused(config)) return 0;
  std::string key = fileof(config, "PEAPSSLPrivate");
  std::string cert = fileof(config, "PEAPSSLPublic");
  subject s = certwiz_getsubject(config);
  // The number of days from the expiry list; 0 when it is missing and -1 when it is unreadable,
  // both caught by the test for days below.
  int days = formint(config, "certwizExp");
  char err[LONGERR] = "";
  // The tests run from the earliest step to the latest: missing file names restart the wizard,
  // while a missing common name or expiry goes back only to the form. Nothing is written to disk
  // until all of them pass.
  if (key.empty() || cert.empty()) {
    certwiz_header(config, "certwiz");
    wc_puts(config,
            "Public or Private key file settings are missing.  Contact your support representitive "
            "for assistance "
            "or click continue to restart this wizard");
  } else if (s.cn.empty() || days <= 0) {
    certwiz_header(config, "certwiz4ss");
    if (!s.cn.empty())
      wc_puts(config,
              "Certificate expiration missing.  Contact your support representive for assistance "
              "or click continue "
              "to return and try again.");
    else
      wc_printf(config, "%.1024s is required.  Click continue to return and try again.",
                "RADIUS server name");
  } else if (certwiz_newcert(key, cert, days, s, CERTWIZ_EXT_SERVERAUTH, err, sizeof err) == 0) {
    return certwiz_done(config);
  } else {
    certwiz_header(config, "certwiz4ss");
    wc_printf(config,
              "<FONT COLOR=\"%.64s\">Creation of public key '%s' failed: %s</FONT><P>Click "
              "continue to return and "
              "try again.",
              ERRCOLOR, esc(cert, 128).c_str(), esc(err, 1024).c_str());
  }
  // Shared by all the failing branches, so that the form of certwiz4ss comes back with the subject
  // already filled in.
  certwiz_hidesubject(config, s);
  certwiz_footer(config, true);
  return 0;
}

int certwizca(wc_config* config) {
  WC_CONTRACT_CONFIG();
  return show_form(config, CA_FILES);
}

int certwizca0(wc_config* config) {
  WC_CONTRACT_CONFIG();
  // The CA files don't depend on a listener, so the address is not checked on this walk.
  return pass_through(config, "certwizca1", false);
}

namespace {

// Expects an open table cell and leaves another one open for the footer, so it works both after
// plain text and after the key length row.
void ca_subject_form(wc_config* config) {
  wc_puts(config, "</TD>");
  certwiz_subject(config, true);
  // 7300 days is the 20 years entry of EXPIRIES. The default has to be set before the list is
  // drawn.
  wc_default(config, "certwizExp", 7300);
  certwiz_expiry(config);
  wc_puts(config, "<TR><TD COLSPAN=2>");
}

}  // namespace

int certwizca1(wc_config* config) {
  WC_CONTRACT_CONFIG();
  std::string key = setting(config->reg, "SSLClientPrivate");
  std::string cert = setting(config->reg, "SSLClientPublic");
  char err[SHORTERR] = "";
  if (key.empty() || cert.empty()) {
    certwiz_header(config, "certwizca");
    wc_puts(config, "Following required fields are missing:<UL>");
    if (key.empty()) wc_puts(config, "<LI>CA private key file");
    if (cert.empty()) wc_puts(config, "<LI>CA public key file");
    wc_puts(config, "</UL> Click continue to return and try again");
  } else {
    // The two flags select the branch: certificate without key is an error, neither means both are
    // created, both are verified as a pair, and a key alone is checked and then used for a new
    // certificate.
    bool haskey = fileexists(key.c_str());
    bool hascert = fileexists(cert.c_str());
    if (!haskey && hascert) {
      certwiz_header(config, "certwizca");
      wc_printf(config,
                "The private key file '%s' does not exist however private key file '%s' was found. "
                "<P>If you "
                "intended to use existing CA certificate files confirm the location of the private "
                "key is accurate "
                "and that file exists and is accessible <P>If you wish to create a new CA "
                "certificate the CA public "
                "key file must not already exist on the server. <P>Click contine to return and try "
                "again.",
                esc(key, 128).c_str(), esc(cert, 128).c_str());
    } else if (!haskey) {
      certwiz_header(config, "certwizca2");
      wc_puts(config,
              "To create new CA public and private keys completely fill out the form below.</TD>");
      certwiz_keysize(config);
      wc_puts(config, "<TR><TD COLSPAN=2>");
      ca_subject_form(config);
    } else if (hascert) {
      // No CA file is passed, so the check is that both files load and that the key matches the
      // certificate.
      if (certwiz_verify(key.c_str(), cert.c_str(), nullptr, err, sizeof err) != 0) {
        certwiz_header(config, "certwizca");
        wc_printf(config,
                  "<FONT COLOR=\"%.64s\">Validation of CA certificates failed: %s</FONT><P>Click "
                  "continue to return "
                  "and try again",
                  ERRCOLOR, esc(err, 1024).c_str());
      } else {
        return certwiz_done(config);
      }
    } else if (certwiz_verify(key.c_str(), nullptr, nullptr, err, sizeof err) != 0) {
      certwiz_header(config, "certwizca");
      wc_printf(config,
                "<FONT COLOR=\"%.64s\">Validation of CA private key file '%s' failed: "
                "%s</FONT><P>Click continue to "
                "return and try again",
                ERRCOLOR, esc(key, 128).c_str(), esc(err, 1024).c_str());
    } else {
      // No key length is asked for here, since certwizca2 creates a key only when the file is
      // missing.
      certwiz_header(config, "certwizca2");
      wc_printf(config,
                "Existing private key '%s' is valid and will be used to generate CA public key.<P> "
                "To create CA "
                "public certificate fill out all fields below. Once completed generated public key "
                "shall be written "
                "to '%s'",
                esc(key, 128).c_str(), esc(cert, 128).c_str());
      ca_subject_form(config);
    }
  }
  certwiz_footer(config, true);
  return 0;
}

int certwizca2(wc_config* config) {
  WC_CONTRACT_CONFIG();
  std::string key = setting(config->reg, "SSLClientPrivate");
  std::string cert = setting(config->reg, "SSLClientPublic");
  int days = formint(config, "certwizExp");
  int bits = formint(config, "certwizkeysize");
  subject s = certwiz_getsubject(config);
  char err[LONGERR] = "";
  // certwizca1 offers this step only when both names are set and the certificate doesn't exist.
  // Sending the form a second time after a success ends here too, because the certificate is there
  // by then.
  if (key.empty() || cert.empty() || fileexists(cert.c_str())) {
    certwiz_header(config, "certwizca1");
    wc_puts(config,
            "State discrepancy found.  Contact your support representitive for assistance or click "
            "continue to "
            "return and try again.");
    certwiz_footer(config, true);
    return 0;
  }
  // An existing key is kept and the posted size ignored. A key created here stays on disk even if
  // the certificate then fails; the way back through certwizca1 finds it and takes the branch for
  // an existing key.
  if (!fileexists(key.c_str()) && certwiz_genkey(key.c_str(), bits) != 0) {
    certwiz_header(config, "certwizca");
    wc_printf(config,
              "<FONT COLOR=\"%.64s\">Unable to write CA private key to file '%s'</FONT><P>Click "
              "continue to return "
              "and try again.",
              ERRCOLOR, esc(key, 128).c_str());
    certwiz_footer(config, true);
    return 0;
  }
  if (!s.cn.empty() && days > 0) {
    // The CA extension marks the certificate as one that may sign others, which certwiz_pkcs12
    // needs of the CA it is given.
    if (certwiz_newcert(key, cert, days, s, CERTWIZ_EXT_CA, err, sizeof err) == 0) {
      return certwiz_done(config);
    }
    certwiz_header(config, "certwizca1");
    wc_printf(config,
              "<FONT COLOR=\"%.64s\">Creation of public key '%s' failed: %s</FONT><P>Click "
              "continue to return and "
              "try again.",
              ERRCOLOR, esc(cert, 128).c_str(), esc(err, 1024).c_str());
    certwiz_hidesubject(config, s);
  } else {
    certwiz_header(config, "certwizca1");
    wc_puts(config,
            !s.cn.empty()
                ? "Certificate expiration missing.  Contact your support representive for "
                  "assistance or click continue to return and try again."
                : "Issuing company or org name is required.  Click continue to return and try "
                  "again.");
  }
  certwiz_footer(config, true);
  return 0;
}

namespace {

// One page: the name used in links and form targets, the title, and the function that answers it.
// Renaming a page means changing each header target and link that leads to it.
struct page_row {
  const char* name;
  const char* title;
  wc_handler handler;
};

// The sum of the registration results, 0 when all succeed.
template <size_t N>
int add_pages(webconfigs* wc, const page_row (&pages)[N]) {
  int sum = 0;
  // A failed registration doesn't stop the loop, so the remaining pages are still added.
  for (const page_row& p : pages) sum += wc->pageAdd(p.name, p.title, p.handler);
  return sum;
}

}  // namespace

// Registers the server certificate walk; the CA walk is registered separately by
// certwiz_register_ca, so a program can offer either one alone.
int certwiz_register(webconfigs* wc) {
  CONTRACT(wc != nullptr);
  static const page_row pages[] = {
      {"certwiz", "Certificate Wizard", certwiz},
      {"certwiz1", "Cert Wizard - Step 1 - Private Key File", certwiz1},
      {"certwiz2", "Cert Wizard - Step 2 - Private Key Check", certwiz2},
      {"certwiz2gen", "Cert Wizard - Step 2 - Private Key Creation", certwiz2gen},
      {"certwiz3", "Cert Wizard - Step 3 - Signing Options", certwiz3},
      {"certwiz3ca", "Cert Wizard - Step 3 - Certificate Signing Request", certwiz3ca},
      {"certwiz4ca", "Cert Wizard - Step 4 - CSR Response", certwiz4ca},
      {"certwiz5ca", "Cert Wizard - Step 5 - Public Key and Intermediate Certs", certwiz5ca},
      {"certwiz6ca", "Cert Wizard - Step 6 - Completion", certwiz6ca},
      {"certwiz3ss", "Cert Wizard - Step 3 - Private Key File", certwiz3ss},
      {"certwiz3ss1", "Cert Wizard - Step 3 - Pass Through", certwiz3ss1},
      {"certwiz4ss", "Cert Wizard - Step 4 - Public Key Options", certwiz4ss},
      {"certwiz5ss", "Cert Wizard - Step 5 - Completion", certwiz5ss},
  };
  return add_pages(wc, pages);
}

// Registers the CA walk, whose pages lead only to each other and to "save", so it works without
// the server certificate pages.
int certwiz_register_ca(webconfigs* wc) {
  CONTRACT(wc != nullptr);
  static const page_row pages[] = {
      {"certwizca", "CA Wizard - Step 1 - CA Files", certwizca},
      {"certwizca0", "CA Wizard - Step 1 - Pass Through", certwizca0},
      {"certwizca1", "CA Wizard - Step 2 - CA Check", certwizca1},
      {"certwizca2", "CA Wizard - Step 3 - CA Creation", certwizca2},
  };
  return add_pages(wc, pages);
}
