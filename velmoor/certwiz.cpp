// Key and certificate work of the certificate wizard on OpenSSL 3: RSA keys, the key and
// certificate check, signing requests, self-signed and CA-signed certificates, PKCS#12.

#include "velmoor/certwiz.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "foundation/contract.h"
#include "foundation/errtext.h"
#include "foundation/files.h"
#include "foundation/numtext.h"
#include "foundation/safewrite.h"
#include "foundation/strutil.h"
#include "velmoor/certwiz_internal.h"

namespace {

// Deleter for std::unique_ptr with the release function fixed as a template argument, so no
// function pointer has to be stored or passed. F must return void and take exactly T*, which is
// why some library calls need the small wrappers below.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
// BIO_free returns an int and would not fit Free; BIO_free_all returns void.
void bio_free(BIO* b) { BIO_free_all(b); }
// Releases the extensions in the list together with the list, so an extension pushed onto it must
// not be freed elsewhere.
void ext_list_free(STACK_OF(X509_EXTENSION) * l) {
  sk_X509_EXTENSION_pop_free(l, X509_EXTENSION_free);
}
// The result of fclose is dropped, which loses nothing here because File is used for reading.
void file_close(FILE* f) { std::fclose(f); }

// One owner type for each library object, so that the many early returns below release what was
// made so far. Locals go in reverse order of declaration, so an object that borrows from another
// is declared after it.
typedef std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>> PKey;
typedef std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> PKeyCtx;
typedef std::unique_ptr<X509, Free<X509, X509_free>> Cert;
typedef std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>> Req;
typedef std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>> Name;
typedef std::unique_ptr<BIO, Free<BIO, bio_free>> Bio;
typedef std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> BigNum;
typedef std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>> SslCtx;
typedef std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>> StoreCtx;
typedef std::unique_ptr<PKCS12, Free<PKCS12, PKCS12_free>> P12;
typedef std::unique_ptr<STACK_OF(X509_EXTENSION), Free<STACK_OF(X509_EXTENSION), ext_list_free>>
    ExtList;
typedef std::unique_ptr<FILE, Free<FILE, file_close>> File;

const char kOutOfMemory[] = "Out of memory";
const int kRsaExponent = 65537;
const long kSecondsPerDay = 86400;

// Ties a CERTWIZ_EXT code to the library's extension number and to the value text that
// X509V3_EXT_conf_nid parses.
struct Extension {
  int type;
  int nid;
  const char* value;
};
// The "critical," prefix is part of the value syntax and sets the critical flag, so software that
// does not understand the extension must reject the certificate.
const Extension kExtensions[] = {
    {CERTWIZ_EXT_CA, NID_basic_constraints, "critical,CA:TRUE"},
    {CERTWIZ_EXT_SERVERAUTH, NID_ext_key_usage, "TLS Web Server Authentication"},
    {CERTWIZ_EXT_CLIENTAUTH, NID_ext_key_usage, "TLS Web Client Authentication"},
};

const Extension* extension_of(int type) {
  for (const Extension& e : kExtensions)
    if (e.type == type) return &e;
  // A code without a row yields null, and the callers then add no extension of their own.
  return nullptr;
}

// Where an operation's message goes.
class Reply {
public:
  Reply(char* err, size_t size) : err_(err), size_(size) {
    // Starts with an empty message, so that after success the caller finds no old text. A null or
    // zero-sized buffer is left alone.
    if (err_ != nullptr && size_ > 0) err_[0] = '\0';
  }
  // Always returns -1, so a caller can report and leave in one statement. The implicit object
  // counts as the first argument, which puts the format at 2 and its values at 3 in the attribute.
  // Text beyond 2047 characters is cut.
  int fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (err_ != nullptr) strncopy(err_, text, size_);
    return -1;
  }

private:
  char* err_;
  size_t size_;
};

// The text of the calling thread's earliest queued library error.
std::string libtext() {
  char text[256];
  // ERR_get_error takes the entry off the queue, so a second call reports the next one. The public
  // operations that report messages clear the queue first; otherwise an error left by earlier work
  // on this thread would be shown.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

// Keys are never decrypted here: asking for a pass phrase would block a worker on a terminal
// nobody watches.
int no_passphrase(char*, int, int, void*) { return -1; }

// Returns null on failure and leaves the reason in the library's queue for libtext.
PKey generate_rsa(int bits) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BigNum exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), kRsaExponent) != 1) return nullptr;
  // The init call has to come first, because size and exponent are settings of a key generation in
  // progress. These calls can return negative values as well as zero, so they are tested with <=
  // 0. The set1 call copies the exponent, which BigNum still frees.
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0)
    return nullptr;
  // Null asks the library to allocate the key; the PKey below then owns it.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

// Reads an unencrypted PEM private key; the formats take the file name (and the library text).
PKey read_key(const char* file, Reply& reply, const char* openfmt, const char* readfmt) {
  // The "e" closes the descriptor on exec, so a child process does not inherit an open key file.
  File f(std::fopen(file, "re"));
  if (!f) {
    reply.fail(openfmt, file);
    return nullptr;
  }
  PKey key(PEM_read_PrivateKey(f.get(), nullptr, no_passphrase, nullptr));
  if (!key) reply.fail(readfmt, file, libtext().c_str());
  return key;
}

// Writes the data through a safe write, so that `path` holds either its old content or all of
// the new. Without `replace` an existing `path` (a link included) is never touched. 0, or an
// errno value; `opened` tells whether the new file could be created at all.
int write_whole(const char* path, const char* data, size_t length, bool replace, mode_t mode,
                bool& opened) {
  safe_stage stage = safe_stage::none;
  const int err = safe_write(path, data, length, mode, replace, &stage);
  // True after success and after a failure at a later stage. certwiz_cert uses this to tell a file
  // that could not be created from one that could not be written.
  opened = stage != safe_stage::create;
  return err;
}

// Subject fields in their fixed order.
int set_subject(X509_NAME* name, const char* cn, const char* ou, const char* o, const char* l,
                const char* st, const char* c) {
  // This order is the order of the entries in the name. Null and empty fields are passed over by
  // certwiz_setname, so cn and o alone give CN, O.
  const char* fields[][2] = {{"CN", cn}, {"OU", ou}, {"O", o}, {"L", l}, {"ST", st}, {"C", c}};
  for (auto& f : fields)
    if (certwiz_setname(name, f[0], f[1]) != 0) return -1;
  return 0;
}

// Compares what the paths refer to and not their spelling, so "a.pem" and "./a.pem" count as one
// file.
bool same_file(const char* a, const char* b) {
  return file_stamp::at(a).same_file(file_stamp::at(b));
}

// Validity from now for `days` days and the serial number.
bool set_serial_and_validity(X509* x, long serial, int days) {
  // One reading of the clock serves both ends, so the span is exact: 365 days give 31536000
  // seconds between them.
  const time_t now = std::time(nullptr);
  // The library's parameter is not const, though the time is only read.
  time_t* at = const_cast<time_t*>(&now);
  return ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
         X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, at) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(x), 0, long(days) * kSecondsPerDay, at) != nullptr;
}

}  // namespace

// A successful push hands the extension to the list. After a failed push nobody else owns it, so
// it is freed here and the list stays as it was.
int certwiz_addext(STACK_OF(X509_EXTENSION) * list, int nid, const char* value) {
  CONTRACT(list != nullptr && value != nullptr);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (ext == nullptr) return -1;
  if (sk_X509_EXTENSION_push(list, ext) <= 0) {
    X509_EXTENSION_free(ext);
    return -1;
  }
  return 0;
}

// Unlike the list version, X509_add_ext stores a copy, so the extension is freed here whether or
// not it was added. The -1 appends it after those already present.
int certwiz_certext(X509* cert, int nid, const char* value) {
  CONTRACT(cert != nullptr && value != nullptr);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (ext == nullptr) return -1;
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return added == 1 ? 0 : -1;
}

// Sets a field so that it occurs once, replacing earlier values. A null or empty value is success
// and keeps what is there. sign_client relies on the replacement to exchange the CA's common name
// for the client's.
int certwiz_setname(X509_NAME* name, const char* field, const char* value) {
  CONTRACT(name != nullptr && field != nullptr);
  if (value == nullptr || *value == '\0') return 0;
  const int nid = OBJ_txt2nid(field);
  if (nid != NID_undef)
    for (int i; (i = X509_NAME_get_index_by_NID(name, nid, -1)) >= 0;)
      X509_NAME_ENTRY_free(X509_NAME_delete_entry(name, i));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(value);
  // The first -1 has the length taken from the terminating zero, the second appends the entry, and
  // 0 gives it a component of its own. The library's length limits apply: a C value of three
  // letters fails, and by then the old entries are already gone.
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, bytes, -1, -1, 0) == 1 ? 0 : -1;
}

// Writes a new unencrypted RSA key to a file that must not exist yet. Failures give -1 without a
// message.
int certwiz_genkey(const char* file, int bits) {
  if (strblank(file)) return -1;
  ERR_clear_error();
  struct stat st;
  // lstat also finds a link whose target is missing. The test only saves time; write_whole refuses
  // an existing file again, since one may appear while the key is being generated.
  if (lstat(file, &st) == 0) return -1;  // refused before the slow part
  PKey key = generate_rsa(bits);
  if (!key) return -1;
  // Holds the plain key text in the library's secure heap where one has been set up.
  Bio mem(BIO_new(BIO_s_secmem()));
  if (!mem ||
      PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return -1;
  char* pem = nullptr;
  // `pem` points into the BIO and is not a copy, so `mem` must live until the write is done.
  const long length = BIO_get_mem_data(mem.get(), &pem);
  if (length <= 0) return -1;
  bool opened;
  // Mode 0600 keeps the key readable by its owner alone.
  return write_whole(file, pem, size_t(length), false, 0600, opened) == 0 ? 0 : -1;
}

// Checks whichever files are named: the certificate loads, the key loads and matches it, and the
// certificate chains to the CA file. With all three names blank there is nothing to check and the
// result is 0.
int certwiz_verify(const char* keyfile, const char* certfile, const char* cafile, char* err,
                   size_t errsize) {
  Reply reply(err, errsize);
  ERR_clear_error();
  const bool key = !strblank(keyfile), cert = !strblank(certfile), ca = !strblank(cafile);
  if (ca && !(key && cert))
    return reply.fail("Unable to check intermediate certificates without public and private keys");

  // The context is never used for a connection; it loads the files and holds certificate, key and
  // CA store together.
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return reply.fail(kOutOfMemory);
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
  if (cert && SSL_CTX_use_certificate_file(ctx.get(), certfile, SSL_FILETYPE_PEM) != 1)
    return reply.fail("Error checking public key (%.256s): %.1024s", certfile, libtext().c_str());
  // Loaded after the certificate, the key must also match it.
  if (key && SSL_CTX_use_PrivateKey_file(ctx.get(), keyfile, SSL_FILETYPE_PEM) != 1)
    return reply.fail("Error checking private key (%.256s): %.1024s", keyfile, libtext().c_str());
  if (!ca) return 0;

  const char* cafmt = "Error checking CA intermediate certificates (%.256s): %.1024s";
  if (SSL_CTX_load_verify_locations(ctx.get(), cafile, nullptr) != 1)
    return reply.fail(cafmt, cafile, libtext().c_str());
  // Loading proves only that the file parses; the certificate must also chain to it. The
  // file may hold an intermediate CA alone, so a partial chain is accepted.
  StoreCtx verify(X509_STORE_CTX_new());
  if (!verify) return reply.fail(kOutOfMemory);
  // Store and certificate are borrowed from `ctx`, which is declared earlier and so outlives
  // `verify`. The null means that no further untrusted certificates are offered for building the
  // chain.
  if (X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx.get()),
                          SSL_CTX_get0_certificate(ctx.get()), nullptr) != 1)
    return reply.fail(cafmt, cafile, libtext().c_str());
  // Has to follow the init call, which sets up the verification parameters anew.
  X509_STORE_CTX_set_flags(verify.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The reason for a failed chain is kept in the store context and not in the error queue, so
  // libtext is not used here.
  if (X509_verify_cert(verify.get()) != 1)
    return reply.fail(cafmt, cafile,
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify.get())));
  return 0;
}

// Builds a signing request for an existing key and returns it as PEM text. `out` is written only
// after everything has succeeded, so a failure leaves it unchanged.
int certwiz_csr(const char* keyfile, const char* cn, const char* ou, const char* o, const char* l,
                const char* st, const char* c, int exttype, char* out, size_t outsize, char* err,
                size_t errsize) {
  Reply reply(err, errsize);
  ERR_clear_error();
  if (strblank(keyfile)) return reply.fail("Private key required");
  if (strblank(cn)) return reply.fail("Common Name (CN) required");
  CONTRACT(out != nullptr);
  PKey key = read_key(keyfile, reply, "Open private key file '%.128s' for read failed",
                      "Read private key '%.128s' failed: %.512s");
  if (!key) return -1;

  Req req(X509_REQ_new());
  if (!req) return reply.fail(kOutOfMemory);
  // This is the request's own name and not a copy: set_subject fills it in place, and nothing has
  // to be stored back or freed.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (name == nullptr)
    return reply.fail("Unable to retrieve subject name from CSR: %.512s", libtext().c_str());
  if (exttype != CERTWIZ_EXT_NONE) {
    // The request takes an encoded form of the list, so the list is still owned here and goes at
    // the end of the block.
    ExtList list(sk_X509_EXTENSION_new_null());
    if (!list) return reply.fail(kOutOfMemory);
    const Extension* ext = extension_of(exttype);
    if (ext != nullptr && certwiz_addext(list.get(), ext->nid, ext->value) != 0)
      return reply.fail("Unable to assign key usage extensions to CSR: %.512s", libtext().c_str());
    if (X509_REQ_add_extensions(req.get(), list.get()) != 1)
      return reply.fail("Error adding key usage extensions to CSR: %.512s", libtext().c_str());
  }
  if (set_subject(name, cn, ou, o, l, st, c) != 0)
    return reply.fail("Unable to set one or more attributes within subject name of CSR: %.512s",
                      libtext().c_str());
  // Only the public half of the key goes into the request.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1)
    return reply.fail("Error setting client private key for CSR: %.512s", libtext().c_str());
  // Signing comes last because the signature covers the subject, the public key and the
  // extensions. On success the result is the signature's size, not 1.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return reply.fail("Error signing CSR with client private key: %.512s", libtext().c_str());

  Bio mem(BIO_new(BIO_s_mem()));
  if (!mem) return reply.fail(kOutOfMemory);
  if (PEM_write_bio_X509_REQ(mem.get(), req.get()) != 1)
    return reply.fail("Error writing CSR to memory BIO: %.512s", libtext().c_str());
  char* pem = nullptr;
  const long length = BIO_get_mem_data(mem.get(), &pem);
  // Equality is refused too, because the terminating zero needs a byte: 1000 bytes of PEM need a
  // buffer of at least 1001.
  if (length < 0 || size_t(length) >= outsize)
    return reply.fail("CSR larger than supplied buffer (CSR len:%d, buffer len:%d)", int(length),
                      int(outsize));
  std::memcpy(out, pem, size_t(length));
  out[length] = '\0';
  return 0;
}

// Makes a self-signed certificate: the subject is also the issuer, and the key that is certified
// also signs. An existing certificate file is replaced.
int certwiz_cert(const char* keyfile, const char* certfile, int days, long serial, const char* cn,
                 const char* ou, const char* o, const char* l, const char* st, const char* c,
                 int exttype, char* err, size_t errsize) {
  Reply reply(err, errsize);
  ERR_clear_error();
  if (strblank(keyfile)) return reply.fail("Private key required");
  if (strblank(certfile)) return reply.fail("Public key required");
  if (strblank(cn)) return reply.fail("Common Name (CN) required");
  PKey key = read_key(keyfile, reply, "Open private key file '%.128s' for read failed",
                      "Read private key '%.128s' failed: %.512s");
  if (!key) return -1;

  Cert x509(X509_new());
  if (!x509) return reply.fail(kOutOfMemory);
  X509* x = x509.get();
  if (!set_serial_and_validity(x, serial, days)) return reply.fail(kOutOfMemory);
  X509_NAME* name = X509_get_subject_name(x);
  if (name == nullptr)
    return reply.fail("Could not get subject name from public key: %.512s", libtext().c_str());
  // Extensions exist only in version 3 certificates, and a new X509 object starts as version 1.
  if (X509_set_version(x, X509_VERSION_3) != 1)
    return reply.fail("Failed to set X509 version 3 for public key: %.512s", libtext().c_str());
  if (set_subject(name, cn, ou, o, l, st, c) != 0)
    return reply.fail(
        "Unable to set one or more attributes within subject name of public key: %.512s",
        libtext().c_str());
  if (const Extension* ext = extension_of(exttype))
    if (certwiz_certext(x, ext->nid, ext->value) != 0)
      return reply.fail("Unable to set one or more key usage extensions for public key: %.512s",
                        libtext().c_str());
  // Copies the name as it stands now, so the subject must be complete before this line or the two
  // names would differ.
  if (X509_set_issuer_name(x, name) != 1)
    return reply.fail("Assignment of issuer name to public key failed: %.512s", libtext().c_str());
  if (X509_set_pubkey(x, key.get()) != 1)
    return reply.fail("Error setting private key for public key: %.512s", libtext().c_str());
  // Covers all fields set above, so nothing in the certificate may change after it.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0)
    return reply.fail("Unable to sign public key with private key: %.512s", libtext().c_str());

  Bio mem(BIO_new(BIO_s_mem()));
  if (!mem) return reply.fail(kOutOfMemory);
  if (PEM_write_bio_X509(mem.get(), x) != 1)
    return reply.fail("Writing public key to file %.256s failed: %.512s", certfile,
                      libtext().c_str());
  char* pem = nullptr;
  const long length = BIO_get_mem_data(mem.get(), &pem);
  // Writing the certificate over its own key would lose the key for good.
  if (same_file(keyfile, certfile))
    return reply.fail("Unable to open public key file '%.256s' for write", certfile);
  bool opened;
  // Replacing lets a certificate be renewed in place, and 0644 suits it because it holds no
  // private key.
  const int werr = write_whole(certfile, pem, size_t(length), true, 0644, opened);
  // Looked at before werr, so that a failed creation gets its own message and later failures carry
  // the system's error text.
  if (!opened) return reply.fail("Unable to open public key file '%.256s' for write", certfile);
  if (werr != 0)
    return reply.fail("Writing public key to file %.256s failed: %.512s", certfile,
                      errnotext(werr));
  return 0;
}

namespace {

// The client certificate for the request's key, named after the CA with its own CN and
// signed by the CA. 0, or -1 with the message given.
int sign_client(X509* x, X509_REQ* req, X509* cacert, EVP_PKEY* cakey, long serial, int days,
                const char* cn, Reply& reply) {
  if (!set_serial_and_validity(x, serial, days)) return reply.fail(kOutOfMemory);
  // Borrowed from the CA certificate. It must become the issuer unchanged, because a chain is
  // built by matching a certificate's issuer to the CA's subject.
  X509_NAME* issuer = X509_get_subject_name(cacert);
  if (issuer == nullptr)
    return reply.fail("Unable to retreive subject name from CA public key: %.512s",
                      libtext().c_str());
  if (X509_set_issuer_name(x, issuer) != 1)
    return reply.fail("Issuer name could not be set for client public key: %.512s",
                      libtext().c_str());
  // A copy is needed because the next step changes the common name, which would otherwise alter
  // the CA certificate in memory.
  Name subject(X509_NAME_dup(issuer));
  if (!subject)
    return reply.fail("Failed to copy CA public key subject name: %.512s", libtext().c_str());
  // The old CN is removed and the new one appended: O=Example, CN=Root CA becomes O=Example,
  // CN=client1.
  if (certwiz_setname(subject.get(), "CN", cn) != 0)
    return reply.fail("Unable to set common name attribute '%.512s' for client public key: %.512s",
                      cn, libtext().c_str());
  if (certwiz_certext(x, NID_ext_key_usage, "TLS Web Client Authentication") != 0)
    return reply.fail("Failed to set client authentication EKU in client public key: %.512s",
                      libtext().c_str());
  if (X509_set_subject_name(x, subject.get()) != 1)
    return reply.fail("Assignment of subject name to client public key failed: %.512s",
                      libtext().c_str());
  // Borrowed from the request and not freed here; the certificate takes its own reference below.
  EVP_PKEY* reqkey = X509_REQ_get0_pubkey(req);
  if (reqkey == nullptr)
    return reply.fail("Unable to retreive public key from CSR: %.512s", libtext().c_str());
  if (X509_set_pubkey(x, reqkey) != 1)
    return reply.fail("Failed to assign CSR to client public key: %.512s", libtext().c_str());
  // Signed with the CA's key, whereas certwiz_cert signs with the certificate's own.
  if (X509_sign(x, cakey, EVP_sha256()) <= 0)
    return reply.fail("Unable to sign client public key with ca private key: %.512s",
                      libtext().c_str());
  return 0;
}

}  // namespace

// Makes a fresh client key, has sign_client certify it and packs both as PKCS#12 into `out`. The
// client key is never written to a file here, so the package is its only copy once the call
// returns.
int certwiz_pkcs12(const char* cakeyfile, const char* cacertfile, int bits, int days, long serial,
                   const char* cn, unsigned char* out, size_t& outlen, size_t outsize, char* err,
                   size_t errsize) {
  Reply reply(err, errsize);
  ERR_clear_error();
  // Cleared first, so a refusal before the encoding step reports a length of zero.
  outlen = 0;
  if (strblank(cakeyfile)) return reply.fail("CA private key required");
  if (strblank(cacertfile)) return reply.fail("CA public key required");
  if (strblank(cn)) return reply.fail("Common Name (CN) required");
  if (bits != 2048 && bits != 4096 && bits != 8192)
    return reply.fail("bitsize must be 2048 or 4096");
  CONTRACT(out != nullptr);
  PKey cakey = read_key(cakeyfile, reply, "Open CA private key file '%.128s' for read failed",
                        "Read CA private key '%.128s' failed: %.512s");
  if (!cakey) return -1;
  File cafile(std::fopen(cacertfile, "re"));
  if (!cafile) return reply.fail("Open CA public key file '%.128s' for read failed", cacertfile);
  Cert cacert(PEM_read_X509(cafile.get(), nullptr, no_passphrase, nullptr));
  if (!cacert)
    return reply.fail("Read CA public key '%.128s' failed: %.512s", cacertfile, libtext().c_str());

  Req req(X509_REQ_new());
  Cert client(X509_new());
  if (!req || !client) return reply.fail(kOutOfMemory);
  // The slow step comes after both CA files have been read, so a wrong path or an unreadable file
  // fails quickly.
  PKey key = generate_rsa(bits);
  if (!key)
    return reply.fail("Generation of client %d bit private key failed: %.512s", bits,
                      libtext().c_str());
  if (X509_get_subject_name(cacert.get()) == nullptr)
    return reply.fail("Could not get subject name from CA public key: %.512s", libtext().c_str());
  // The request stays inside this function; its purpose is to carry the client's public key to
  // sign_client.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1)
    return reply.fail("Error setting client private key for CSR: %.512s", libtext().c_str());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return reply.fail("Error signing CSR with client private key: %.512s", libtext().c_str());
  if (sign_client(client.get(), req.get(), cacert.get(), cakey.get(), serial, days, cn, reply) != 0)
    return -1;

  // The null stands for extra certificates, so the CA certificate is not in the package. The zeros
  // leave algorithms, iteration counts and key type to the library's defaults.
  P12 p12(PKCS12_create("", cn, key.get(), client.get(), nullptr, 0, 0, 0, 0, 0));
  if (!p12)
    return reply.fail("Creation of pkcs12 client certificate package failed: %.512s",
                      libtext().c_str());
  // The encoding contains the private key, hence the same kind of BIO as in certwiz_genkey.
  Bio mem(BIO_new(BIO_s_secmem()));
  if (!mem) return reply.fail(kOutOfMemory);
  if (i2d_PKCS12_bio(mem.get(), p12.get()) != 1)
    return reply.fail("Failed to write pkcs12 to memory BIO: %.512s", libtext().c_str());
  char* der = nullptr;
  const long length = BIO_get_mem_data(mem.get(), &der);
  // Set before the size test, so a caller whose buffer is too small learns the real size. A
  // package of 3000 bytes needs an outsize of at least 3001.
  outlen = length > 0 ? size_t(length) : 0;
  if (outlen >= outsize)
    return reply.fail("PKCS12 data larger than supplied buffer (PKCS12 len:%d, buffer len:%d)",
                      int(length), int(outsize));
  // The data is binary DER with no terminating zero, so `outlen` is the only mark of its end.
  std::memcpy(out, der, outlen);
  return 0;
}
