// AES on precomputed round tables, and the candidate-API layer over it: key and cipher
// instances, ECB, CBC and 1-bit CFB, plain and padded.

#include "velmoor/aes.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "foundation/contract.h"

namespace {

// The round tables are derived at compile time from the field arithmetic, so no table of
// magic numbers has to be trusted or reviewed by eye.
typedef std::array<uint32_t, 256> Table;

// Doubles an element of the AES field. The shift runs in int, the cast drops bit 8, and the xor
// with 0x1b folds that lost bit back in: 0x57 gives 0xae, and 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication: a is doubled for each bit of b and added, by xor, where that bit
// is set. gmul(0x63, 3) is 0x63 ^ 0xc6 = 0xa5.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The affine step of the S-box. Input 0 gives 0x63, and input 1 gives 0x1f ^ 0x63 = 0x7c.
constexpr uint8_t affine(uint8_t b) {
  return static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

struct SBoxes {
  uint8_t fwd[256] = {};
  uint8_t inv[256] = {};
};

// Inverses through powers of the generator 3, which keeps the compile-time work small.
constexpr SBoxes make_sboxes() {
  // The 255 nonzero field elements are exactly the powers of 3, so the loop fills power completely
  // and log everywhere except at 0, which has no logarithm.
  uint8_t power[255] = {}, log[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    power[i] = x;
    log[x] = static_cast<uint8_t>(i);
    // x ^ 2x is 3x, so the sequence runs 1, 3, 5, 15 and so on.
    x = static_cast<uint8_t>(x ^ xtime(x));
  }
  SBoxes s;
  for (int v = 0; v < 256; ++v) {
    // Zero has no inverse and maps to itself. For the rest, the inverse of 3^n is 3^(255-n): v = 3
    // has log 1 and takes power[254] = 0xf6. The modulo matters for v = 1, whose log 0 would
    // otherwise index one past the end of power.
    const uint8_t inverse = v == 0 ? 0 : power[(255 - log[v]) % 255];
    const uint8_t y = affine(inverse);
    s.fwd[v] = y;
    // The forward box is a permutation, so this one pass also fills every entry of the inverse.
    s.inv[y] = static_cast<uint8_t>(v);
  }
  return s;
}

constexpr SBoxes kSBoxes = make_sboxes();

// The first argument becomes the most significant byte. Widening to uint32_t before shifting keeps
// a high byte from being shifted into the sign bit of an int.
constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined. That is why the
// table builders handle rotation 0 themselves.
constexpr uint32_t ror(uint32_t w, int n) { return (w >> n) | (w << (32 - n)); }

// Each entry joins SubBytes and MixColumns for one input byte: S(x) times the column 2, 1, 1, 3.
// For x = 0, S is 0x63 and the word is c66363a5. The rotation by whole bytes gives the same
// contribution for a byte from another row.
constexpr Table make_te(int rotation) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = kSBoxes.fwd[x];
    const uint32_t w = word(gmul(s, 2), s, s, gmul(s, 3));
    t[x] = rotation == 0 ? w : ror(w, 8 * rotation);
  }
  return t;
}

// The decryption counterpart: the inverse S-box value times the InvMixColumns column 14, 9, 13,
// 11.
constexpr Table make_td(int rotation) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = kSBoxes.inv[x];
    const uint32_t w = word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
    t[x] = rotation == 0 ? w : ror(w, 8 * rotation);
  }
  return t;
}

// The box value stands in all four byte positions, so a user picks the position with a mask and
// needs no shift.
constexpr Table make_replicated(const uint8_t* box) {
  Table t{};
  for (int x = 0; x < 256; ++x) t[x] = word(box[x], box[x], box[x], box[x]);
  return t;
}

// Successive doublings of 1 in the top byte, ending 0x80, 0x1b, 0x36. Ten suffice: a 128-bit key
// uses all of them, and longer keys use fewer.
constexpr std::array<uint32_t, 10> make_rcon() {
  std::array<uint32_t, 10> r{};
  uint8_t x = 1;
  for (int i = 0; i < 10; ++i) {
    r[i] = uint32_t(x) << 24;
    x = xtime(x);
  }
  return r;
}

constexpr Table Te0 = make_te(0), Te1 = make_te(1), Te2 = make_te(2), Te3 = make_te(3);
constexpr Table Td0 = make_td(0), Td1 = make_td(1), Td2 = make_td(2), Td3 = make_td(3);
constexpr Table Te4 = make_replicated(kSBoxes.fwd);
constexpr Table Td4 = make_replicated(kSBoxes.inv);
constexpr std::array<uint32_t, 10> rcon = make_rcon();

// Known entries checked at compile time. They cover both the field arithmetic and the rotation
// direction, as Te1[0] is Te0[0] turned right by one byte.
static_assert(Te0[0] == 0xc66363a5u && Te1[0] == 0xa5c66363u, "encryption table");
static_assert(Td0[0] == 0x51f4a750u && Td3[0] == 0xf4a75051u, "decryption table");
static_assert(rcon[9] == 0x36000000u, "round constants");

// Reads big-endian byte by byte, so neither the alignment of the buffer nor the byte order of the
// host matters.
inline uint32_t getu32(const BYTE* p) { return word(p[0], p[1], p[2], p[3]); }

inline void putu32(BYTE* p, uint32_t w) {
  p[0] = BYTE(w >> 24);
  p[1] = BYTE(w >> 16);
  p[2] = BYTE(w >> 8);
  p[3] = BYTE(w);
}

inline uint32_t subword(uint32_t w) {
  return (Te4[w >> 24] & 0xff000000) ^ (Te4[(w >> 16) & 0xff] & 0x00ff0000) ^
         (Te4[(w >> 8) & 0xff] & 0x0000ff00) ^ (Te4[w & 0xff] & 0x000000ff);
}

// The 0 for an unsupported length is what the key schedules and makeKey test to refuse it.
int rounds_for(int keyBits) {
  switch (keyBits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

}  // namespace

// Fills 4 * (Nr + 1) words: 44, 52 or 60 for the three key lengths. A bad length returns before rk
// is touched.
int rijndaelKeySetupEnc(uint32_t rk[], const BYTE cipherKey[], int keyBits) {
  const int Nr = rounds_for(keyBits);
  if (Nr == 0) return 0;
  const int Nk = keyBits / 32;
  for (int i = 0; i < Nk; ++i) rk[i] = getu32(cipherKey + 4 * i);
  for (int i = Nk; i < 4 * (Nr + 1); ++i) {
    uint32_t temp = rk[i - 1];
    // The first word of each group of Nk is rotated left one byte, substituted and given a round
    // constant; for a 128-bit key, word 4 takes rcon[0]. Only 256-bit keys (Nk = 8) have the extra
    // substitution halfway through the group, as at word 12.
    if (i % Nk == 0)
      temp = subword((temp << 8) | (temp >> 24)) ^ rcon[i / Nk - 1];
    else if (Nk > 6 && i % Nk == 4)
      temp = subword(temp);
    rk[i] = rk[i - Nk] ^ temp;
  }
  return Nr;
}

int rijndaelKeySetupDec(uint32_t rk[], const BYTE cipherKey[], int keyBits) {
  const int Nr = rijndaelKeySetupEnc(rk, cipherKey, keyBits);
  if (Nr == 0) return 0;
  // Reverses the order of the round keys, four words at a time, because decryption walks the same
  // array forwards. Nr is even, so the middle round key stays in place.
  for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4)
    for (int k = 0; k < 4; ++k) {
      const uint32_t t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  // Td0[S(x)] is InvMixColumns of x, which turns the round keys into those of the
  // equivalent inverse cipher.
  for (int i = 4; i < 4 * Nr; ++i) {
    const uint32_t w = rk[i];
    // Te4 applies the S-box first to cancel the inverse S-box built into the Td tables, leaving
    // only the column mixing. The first and last round keys are left out, since no mixing
    // surrounds them.
    rk[i] = Td0[Te4[w >> 24] & 0xff] ^ Td1[Te4[(w >> 16) & 0xff] & 0xff] ^
            Td2[Te4[(w >> 8) & 0xff] & 0xff] ^ Td3[Te4[w & 0xff] & 0xff];
  }
  return Nr;
}

namespace {

// Encryption and decryption are the same walk over their own tables; they differ in the way
// the rows turn, one column on (step 1) or one back (step 3), so that column i mixes the bytes
// of columns i, i+step, i+2*step and i+3*step.
template <int step>
void cipher(const uint32_t rk[], int Nr, const Table& t0, const Table& t1, const Table& t2,
            const Table& t3, const Table& last, const BYTE in[16], BYTE out[16]) {
  // The mask wraps around the four columns; with step 3, i + 3k is the same as i - k modulo 4.
  auto col = [](int i, int k) { return (i + k * step) & 3; };
  uint32_t s[4];
  // The whole input is loaded before anything is written to out, so in and out may be the same
  // block.
  for (int i = 0; i < 4; ++i) s[i] = getu32(in + 4 * i) ^ rk[i];
  for (int r = 1; r < Nr; ++r) {
    rk += 4;
    // Every new column needs old values from all four columns, so the results gather in t before s
    // is replaced.
    uint32_t t[4];
    for (int i = 0; i < 4; ++i)
      t[i] = t0[s[i] >> 24] ^ t1[(s[col(i, 1)] >> 16) & 0xff] ^ t2[(s[col(i, 2)] >> 8) & 0xff] ^
             t3[s[col(i, 3)] & 0xff] ^ rk[i];
    for (int i = 0; i < 4; ++i) s[i] = t[i];
  }
  // The last round has no column mixing, hence the plain box in last instead of the t tables.
  rk += 4;
  for (int i = 0; i < 4; ++i)
    putu32(out + 4 * i, (last[s[i] >> 24] & 0xff000000) ^
                            (last[(s[col(i, 1)] >> 16) & 0xff] & 0x00ff0000) ^
                            (last[(s[col(i, 2)] >> 8) & 0xff] & 0x0000ff00) ^
                            (last[s[col(i, 3)] & 0xff] & 0x000000ff) ^ rk[i]);
}

}  // namespace

void rijndaelEncrypt(const uint32_t rk[], int Nr, const BYTE pt[16], BYTE ct[16]) {
  cipher<1>(rk, Nr, Te0, Te1, Te2, Te3, Te4, pt, ct);
}

// Needs the schedule of rijndaelKeySetupDec; the encryption schedule has the wrong order and
// unmixed keys for these tables.
void rijndaelDecrypt(const uint32_t rk[], int Nr, const BYTE ct[16], BYTE pt[16]) {
  cipher<3>(rk, Nr, Td0, Td1, Td2, Td3, Td4, ct, pt);
}

// ---- block-cipher interface ----

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` bytes from pairs of hexadecimal digits; false on any other character.
bool parse_hex(const char* text, BYTE* out, int count) {
  for (int i = 0; i < count; ++i) {
    const int hi = hexval(text[2 * i]);
    // When the first digit is bad the second isn't read, so text that ends early stops at its
    // terminator. Bytes already parsed stay in out even when the result is false.
    const int lo = hi < 0 ? -1 : hexval(text[2 * i + 1]);
    if (lo < 0) return false;
    out[i] = BYTE(hi << 4 | lo);
  }
  return true;
}

void xor_block(BYTE* dst, const BYTE* a, const BYTE* b) {
  for (int i = 0; i < AES_BLOCK_BYTES; ++i) dst[i] = a[i] ^ b[i];
}

bool block_mode(BYTE mode) { return mode == MODE_ECB || mode == MODE_CBC; }

// ECB or CBC over whole blocks; `iv` is the chaining vector and advances.
void encrypt_blocks(BYTE mode, const keyInstance* key, BYTE* iv, const BYTE* in, int blocks,
                    BYTE* out) {
  for (int b = 0; b < blocks; ++b, in += AES_BLOCK_BYTES, out += AES_BLOCK_BYTES) {
    // Works on a copy, so the input is left alone and may share the output buffer.
    BYTE block[AES_BLOCK_BYTES];
    if (mode == MODE_CBC)
      xor_block(block, in, iv);
    else
      std::memcpy(block, in, AES_BLOCK_BYTES);
    rijndaelEncrypt(key->rk, key->Nr, block, out);
    if (mode == MODE_CBC) std::memcpy(iv, out, AES_BLOCK_BYTES);
  }
}

void decrypt_blocks(BYTE mode, const keyInstance* key, BYTE* iv, const BYTE* in, int blocks,
                    BYTE* out) {
  for (int b = 0; b < blocks; ++b, in += AES_BLOCK_BYTES, out += AES_BLOCK_BYTES) {
    BYTE cipherblock[AES_BLOCK_BYTES];
    std::memcpy(cipherblock, in, AES_BLOCK_BYTES);  // in and out may be the same buffer
    rijndaelDecrypt(key->rk, key->Nr, cipherblock, out);
    if (mode == MODE_CBC) {
      xor_block(out, out, iv);
      // The next block is chained to the cipher text, which an in-place decryption has just
      // overwritten in the buffer; only the copy still has it.
      std::memcpy(iv, cipherblock, AES_BLOCK_BYTES);
    }
  }
}

// One bit at a time, most significant bit of the first byte first; the bit fed back into the
// vector is always the cipher-text bit.
void cfb1_blocks(cipherInstance* cipher, const keyInstance* key, const BYTE* in, int blocks,
                 BYTE* out, bool decrypting) {
  BYTE* iv = cipher->IV;
  // Each bit costs one full block encryption, 128 for each block of data.
  for (int k = 0; k < blocks * 128; ++k) {
    BYTE stream[AES_BLOCK_BYTES];
    // CFB uses the forward cipher in both directions, so the key stream comes from ek, whatever
    // direction the key was made for.
    rijndaelEncrypt(key->ek, key->Nr, iv, stream);
    // Bit k = 10 is in byte 1 at shift 5.
    const int shift = 7 - (k & 7);
    const BYTE inbit = BYTE((in[k >> 3] >> shift) & 1);
    const BYTE outbit = BYTE(inbit ^ (stream[0] >> 7));
    // Replaces just this bit, so the bits not yet processed survive when in and out are the same
    // buffer.
    out[k >> 3] = BYTE((out[k >> 3] & ~(1 << shift)) | (outbit << shift));
    const BYTE feed = decrypting ? inbit : outbit;
    // Shifts the 128-bit vector left by one. Ascending order matters: iv[i + 1] must still hold
    // its old top bit.
    for (int i = 0; i < AES_BLOCK_BYTES - 1; ++i) iv[i] = BYTE(iv[i] << 1 | iv[i + 1] >> 7);
    iv[AES_BLOCK_BYTES - 1] = BYTE(iv[AES_BLOCK_BYTES - 1] << 1 | feed);
  }
}

}  // namespace

int makeKey(keyInstance* key, BYTE direction, int keyLen, const char* keyMaterial) {
  if (key == nullptr) return BAD_KEY_INSTANCE;
  if (direction != DIR_ENCRYPT && direction != DIR_DECRYPT) return BAD_KEY_DIR;
  if (rounds_for(keyLen) == 0) return BAD_KEY_MAT;
  char material[AES_MAX_KEY_SIZE + 1];
  // A null keyMaterial reuses the text already stored in the instance, which must then hold enough
  // hexadecimal digits from an earlier call.
  std::memcpy(material, key->keyMaterial, sizeof material);
  // Takes 32, 48 or 64 digits. Shorter text is filled with zero characters, which parse_hex then
  // refuses.
  if (keyMaterial != nullptr) strncpy(material, keyMaterial, keyLen / 4);
  material[AES_MAX_KEY_SIZE] = '\0';
  BYTE bytes[32];
  if (!parse_hex(material, bytes, keyLen / 8)) {
    OPENSSL_cleanse(material, sizeof material);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return BAD_KEY_MAT;
  }
  // The instance is changed only from here on, so a refused call leaves the previous key usable.
  key->direction = direction;
  key->keyLen = keyLen;
  std::memcpy(key->keyMaterial, material, sizeof material);
  key->Nr = direction == DIR_ENCRYPT ? rijndaelKeySetupEnc(key->rk, bytes, keyLen)
                                     : rijndaelKeySetupDec(key->rk, bytes, keyLen);
  // The second schedule is made for both directions because CFB1 decryption needs it too.
  rijndaelKeySetupEnc(key->ek, bytes, keyLen);
  OPENSSL_cleanse(material, sizeof material);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return AES_OK;
}

int cipherInit(cipherInstance* cipher, BYTE mode, const char* IV) {
  CONTRACT(cipher != nullptr);
  if (mode != MODE_ECB && mode != MODE_CBC && mode != MODE_CFB1) return BAD_CIPHER_MODE;
  // Parsed into a local first, so bad text leaves the instance unchanged. A null IV means sixteen
  // zero bytes; otherwise 32 digits are required, even for ECB.
  BYTE iv[AES_MAX_IV_SIZE] = {};
  if (IV != nullptr && !parse_hex(IV, iv, AES_MAX_IV_SIZE)) return BAD_CIPHER_INSTANCE;
  cipher->mode = mode;
  std::memcpy(cipher->IV, iv, sizeof iv);
  return AES_OK;
}

int blockEncrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputLen,
                 BYTE* outBuffer) {
  if (cipher == nullptr || key == nullptr || key->direction == DIR_DECRYPT) return BAD_CIPHER_STATE;
  if (!block_mode(cipher->mode) && cipher->mode != MODE_CFB1) return BAD_CIPHER_STATE;
  if (input == nullptr || inputLen <= 0) return 0;
  CONTRACT(outBuffer != nullptr);
  // The length is in bits: 300 bits make 2 blocks, and the result is 256.
  const int blocks = inputLen / 128;
  if (cipher->mode == MODE_CFB1)
    cfb1_blocks(cipher, key, input, blocks, outBuffer, false);
  else
    encrypt_blocks(cipher->mode, key, cipher->IV, input, blocks, outBuffer);
  return 128 * blocks;
}

int blockDecrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputLen,
                 BYTE* outBuffer) {
  if (cipher == nullptr || key == nullptr) return BAD_CIPHER_STATE;
  if (!block_mode(cipher->mode) && cipher->mode != MODE_CFB1) return BAD_CIPHER_STATE;
  // ECB and CBC need the decryption schedule in rk, whereas CFB1 works from ek and accepts a key
  // of either direction.
  if (cipher->mode != MODE_CFB1 && key->direction == DIR_ENCRYPT) return BAD_CIPHER_STATE;
  if (input == nullptr || inputLen <= 0) return 0;
  CONTRACT(outBuffer != nullptr);
  const int blocks = inputLen / 128;
  if (cipher->mode == MODE_CFB1)
    cfb1_blocks(cipher, key, input, blocks, outBuffer, true);
  else
    decrypt_blocks(cipher->mode, key, cipher->IV, input, blocks, outBuffer);
  return 128 * blocks;
}

int padEncrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputOctets,
               BYTE* outBuffer) {
  if (cipher == nullptr || key == nullptr || key->direction == DIR_DECRYPT) return BAD_CIPHER_STATE;
  if (!block_mode(cipher->mode)) return BAD_CIPHER_STATE;
  // An empty message is still a message: it gets its block of padding so that it decrypts.
  if (inputOctets < 0 || (input == nullptr && inputOctets > 0)) return 0;
  CONTRACT(outBuffer != nullptr);
  const int blocks = inputOctets / AES_BLOCK_BYTES;
  const int rest = inputOctets - blocks * AES_BLOCK_BYTES;
  BYTE last[AES_BLOCK_BYTES];
  // For 20 bytes, rest is 4 and pad is 12, giving 32 bytes of output. For 16 bytes, rest is 0 and
  // a whole block of 16s is added. outBuffer must have room for this.
  const BYTE pad = BYTE(AES_BLOCK_BYTES - rest);
  if (rest > 0) std::memcpy(last, input + blocks * AES_BLOCK_BYTES, rest);
  std::memset(last + rest, pad, pad);
  encrypt_blocks(cipher->mode, key, cipher->IV, input, blocks, outBuffer);
  // Must follow the call above: in CBC it chains to the vector which that call left behind.
  encrypt_blocks(cipher->mode, key, cipher->IV, last, 1, outBuffer + blocks * AES_BLOCK_BYTES);
  return AES_BLOCK_BYTES * (blocks + 1);
}

int padDecrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputOctets,
               BYTE* outBuffer) {
  if (cipher == nullptr || key == nullptr || key->direction == DIR_ENCRYPT) return BAD_CIPHER_STATE;
  if (!block_mode(cipher->mode)) return BAD_CIPHER_STATE;
  if (input == nullptr || inputOctets <= 0) return 0;
  if (inputOctets % AES_BLOCK_BYTES != 0) return BAD_DATA;
  CONTRACT(outBuffer != nullptr);
  const int blocks = inputOctets / AES_BLOCK_BYTES;
  const BYTE* lastin = input + (blocks - 1) * AES_BLOCK_BYTES;

  // The last block is checked first so that bad padding leaves the output untouched.
  BYTE last[AES_BLOCK_BYTES], lastcipher[AES_BLOCK_BYTES];
  // Kept because in-place decryption may overwrite the input, and this block becomes the vector at
  // the end.
  std::memcpy(lastcipher, lastin, AES_BLOCK_BYTES);
  rijndaelDecrypt(key->rk, key->Nr, lastcipher, last);
  if (cipher->mode == MODE_CBC)
    xor_block(last, last, blocks > 1 ? lastin - AES_BLOCK_BYTES : cipher->IV);
  // The last byte gives the padding length: with 32 bytes of input and a value of 12, the last
  // twelve bytes must all be 12 and the result is 20.
  const int pad = last[AES_BLOCK_BYTES - 1];
  if (pad < 1 || pad > AES_BLOCK_BYTES) return BAD_DATA;
  for (int i = AES_BLOCK_BYTES - pad; i < AES_BLOCK_BYTES; ++i)
    if (last[i] != pad) return BAD_DATA;

  decrypt_blocks(cipher->mode, key, cipher->IV, input, blocks - 1, outBuffer);
  // Copies only the data bytes of the last block, none when pad is 16, so no padding reaches the
  // output.
  std::memcpy(outBuffer + (blocks - 1) * AES_BLOCK_BYTES, last, AES_BLOCK_BYTES - pad);
  // decrypt_blocks stopped one block short, so the vector is moved on to the final cipher block
  // here.
  if (cipher->mode == MODE_CBC) std::memcpy(cipher->IV, lastcipher, AES_BLOCK_BYTES);
  return inputOctets - pad;
}
