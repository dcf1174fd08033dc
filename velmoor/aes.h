// AES (Rijndael with 128-bit blocks and 128-, 192- or 256-bit keys) on precomputed round
// tables, and the block-cipher interface of the AES candidate API on top of it: key instances
// made from hexadecimal key text, cipher instances with a mode and an initialisation vector,
// block and padded encryption and decryption in ECB, CBC and 1-bit CFB.
//
// The "{pae}" password format uses only the key schedules and the single-block operations.
#pragma once

#include <cstdint>

typedef unsigned char BYTE;

// Directions of a key instance.
enum { DIR_ENCRYPT = 0, DIR_DECRYPT = 1 };
// Cipher modes.
enum { MODE_ECB = 1, MODE_CBC = 2, MODE_CFB1 = 3 };

// Result codes of the block-cipher interface.
enum {
  AES_OK = 1,
  BAD_KEY_DIR = -1,
  BAD_KEY_MAT = -2,
  BAD_KEY_INSTANCE = -3,
  BAD_CIPHER_MODE = -4,
  BAD_CIPHER_STATE = -5,
  BAD_CIPHER_INSTANCE = -7,
  BAD_DATA = -8
};

const int AES_MAX_KEY_SIZE = 64;  // hexadecimal characters of a 256-bit key
const int AES_MAX_IV_SIZE = 16;   // bytes
const int AES_MAXNR = 14;
const int AES_BLOCK_BYTES = 16;

struct keyInstance {
  BYTE direction;
  int keyLen;  // bits
  char keyMaterial[AES_MAX_KEY_SIZE + 1];
  int Nr;                            // rounds
  uint32_t rk[4 * (AES_MAXNR + 1)];  // round keys for the instance's direction
  uint32_t ek[4 * (AES_MAXNR + 1)];  // encryption round keys (CFB1 in both directions)
};

struct cipherInstance {
  BYTE mode;
  BYTE IV[AES_MAX_IV_SIZE];
};

// Core. The caller guarantees 16-byte blocks and round-key arrays of 60 words.
int rijndaelKeySetupEnc(uint32_t rk[], const BYTE cipherKey[],
                        int keyBits);  // rounds, 0: bad length
int rijndaelKeySetupDec(uint32_t rk[], const BYTE cipherKey[], int keyBits);
void rijndaelEncrypt(const uint32_t rk[], int Nr, const BYTE pt[16], BYTE ct[16]);
void rijndaelDecrypt(const uint32_t rk[], int Nr, const BYTE ct[16], BYTE pt[16]);

// Block-cipher interface.
int makeKey(keyInstance* key, BYTE direction, int keyLen, const char* keyMaterial);
int cipherInit(cipherInstance* cipher, BYTE mode, const char* IV);
// Whole 128-bit blocks; a remainder below 128 bits is ignored. Bits processed, 0 or a code.
// In CBC and CFB1 the instance's vector advances in both directions, so a message split
// over several calls gives the same bytes as one call.
int blockEncrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputLen,
                 BYTE* outBuffer);
int blockDecrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputLen,
                 BYTE* outBuffer);
// ECB or CBC with n bytes of value n (1 to 16) after the data: always one block more than the
// whole blocks of the input, also for empty input. Bytes written, or a code.
int padEncrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputOctets,
               BYTE* outBuffer);
// Plaintext bytes, 0 for no input, or a code; the output is untouched on a refusal.
int padDecrypt(cipherInstance* cipher, keyInstance* key, const BYTE* input, int inputOctets,
               BYTE* outBuffer);
