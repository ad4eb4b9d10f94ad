/*
 * Computes 32-byte Keccak-256 and SHA3-256 digests with one sponge. Both entry points pass their
 * padding byte to sponge256, which XORs each 136-byte block into the first 17 of 25 lanes,
 * permutes, and reads the digest from the first four lanes. The round code is written once, as
 * macros used by permute, and compiled into a portable function and, on x86-64, one using BMI
 * instructions. keccak_f1600 picks one on its first call and keeps that choice.
 */
#include "ztypes/keccak.hpp"

#include <bit>
#include <cstring>

namespace ztypes {
namespace {

// Must stay a multiple of 8, as the absorbing loops take it as 17 lanes; the other 8 lanes are the
// capacity, which input never touches directly.
constexpr std::size_t kRate = 136;  // bytes absorbed per permutation (1088 bits)

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v;
  // The input may sit at any address, so a direct 64-bit read could be misaligned.
  std::memcpy(&v, p, 8);
  // Lanes are little-endian by definition, so the digest is the same on either kind of host.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store_le(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

// One round maps the 25 lanes S.. to D..; lanes are named by row (b g k m s = y 0..4) and
// column (a e i o u = x 0..4). Each output row is chi over five lanes that theta, rho and pi
// bring together; two rounds per loop step swap the roles of the two sets of locals.
#define ZT_ROL(v, n) std::rotl(v, n)
// Reads only c0 to c4 from the enclosing scope, so the order of the assignments doesn't matter. A
// bit flips where the next lane has 0 and the one after has 1: c0, c1, c2 = 0, 0, 1 gives 1.
#define ZT_CHI_ROW(D, row)                 \
  D##row##a = c0 ^ (~c1 & c2);             \
  D##row##e = c1 ^ (~c2 & c3);             \
  D##row##i = c2 ^ (~c3 & c4);             \
  D##row##o = c3 ^ (~c4 & c0);             \
  D##row##u = c4 ^ (~c0 & c1);
// S and D must be different sets: each output row reads one lane from every input row, so writing
// in place would destroy lanes still needed. ca to cu are column parities, and da to du mix two
// neighbouring parities into each lane of a column (theta). The rotations are rho, and taking ba,
// ge, ki, mo, su for row b is pi. Only lane ba gets the round constant.
#define ZT_ROUND(S, D, rc)                                                        \
  {                                                                               \
    const std::uint64_t ca = S##ba ^ S##ga ^ S##ka ^ S##ma ^ S##sa;               \
    const std::uint64_t ce = S##be ^ S##ge ^ S##ke ^ S##me ^ S##se;               \
    const std::uint64_t ci = S##bi ^ S##gi ^ S##ki ^ S##mi ^ S##si;               \
    const std::uint64_t co = S##bo ^ S##go ^ S##ko ^ S##mo ^ S##so;               \
    const std::uint64_t cu = S##bu ^ S##gu ^ S##ku ^ S##mu ^ S##su;               \
    const std::uint64_t da = cu ^ ZT_ROL(ce, 1);                                  \
    const std::uint64_t de = ca ^ ZT_ROL(ci, 1);                                  \
    const std::uint64_t di = ce ^ ZT_ROL(co, 1);                                  \
    const std::uint64_t dd = ci ^ ZT_ROL(cu, 1);                                  \
    const std::uint64_t du = co ^ ZT_ROL(ca, 1);                                  \
    std::uint64_t c0, c1, c2, c3, c4;                                             \
    c0 = S##ba ^ da;                                                              \
    c1 = ZT_ROL(S##ge ^ de, 44);                                                  \
    c2 = ZT_ROL(S##ki ^ di, 43);                                                  \
    c3 = ZT_ROL(S##mo ^ dd, 21);                                                  \
    c4 = ZT_ROL(S##su ^ du, 14);                                                  \
    ZT_CHI_ROW(D, b)                                                              \
    D##ba ^= (rc);                                                                \
    c0 = ZT_ROL(S##bo ^ dd, 28);                                                  \
    c1 = ZT_ROL(S##gu ^ du, 20);                                                  \
    c2 = ZT_ROL(S##ka ^ da, 3);                                                   \
    c3 = ZT_ROL(S##me ^ de, 45);                                                  \
    c4 = ZT_ROL(S##si ^ di, 61);                                                  \
    ZT_CHI_ROW(D, g)                                                              \
    c0 = ZT_ROL(S##be ^ de, 1);                                                   \
    c1 = ZT_ROL(S##gi ^ di, 6);                                                   \
    c2 = ZT_ROL(S##ko ^ dd, 25);                                                  \
    c3 = ZT_ROL(S##mu ^ du, 8);                                                   \
    c4 = ZT_ROL(S##sa ^ da, 18);                                                  \
    ZT_CHI_ROW(D, k)                                                              \
    c0 = ZT_ROL(S##bu ^ du, 27);                                                  \
    c1 = ZT_ROL(S##ga ^ da, 36);                                                  \
    c2 = ZT_ROL(S##ke ^ de, 10);                                                  \
    c3 = ZT_ROL(S##mi ^ di, 15);                                                  \
    c4 = ZT_ROL(S##so ^ dd, 56);                                                  \
    ZT_CHI_ROW(D, m)                                                              \
    c0 = ZT_ROL(S##bi ^ di, 62);                                                  \
    c1 = ZT_ROL(S##go ^ dd, 55);                                                  \
    c2 = ZT_ROL(S##ku ^ du, 39);                                                  \
    c3 = ZT_ROL(S##ma ^ da, 41);                                                  \
    c4 = ZT_ROL(S##se ^ de, 2);                                                   \
    ZT_CHI_ROW(D, s)                                                              \
  }
#define ZT_LANES(P)                                                                                   \
  std::uint64_t P##ba, P##be, P##bi, P##bo, P##bu, P##ga, P##ge, P##gi, P##go, P##gu, P##ka, P##ke,  \
      P##ki, P##ko, P##ku, P##ma, P##me, P##mi, P##mo, P##mu, P##sa, P##se, P##si, P##so, P##su

namespace {

// Forced inline so that each wrapper below compiles its own copy for its own instruction set; a
// shared copy would gain nothing from BMI.
[[gnu::always_inline]] inline void permute(std::uint64_t st[25]) {
  ZT_LANES(a);
  ZT_LANES(e);
  aba = st[0], abe = st[1], abi = st[2], abo = st[3], abu = st[4];
  aga = st[5], age = st[6], agi = st[7], ago = st[8], agu = st[9];
  aka = st[10], ake = st[11], aki = st[12], ako = st[13], aku = st[14];
  ama = st[15], ame = st[16], ami = st[17], amo = st[18], amu = st[19];
  asa = st[20], ase = st[21], asi = st[22], aso = st[23], asu = st[24];
  // The step of two needs an even round count, so that the last result lands in set a, which is
  // stored back.
  for (int round = 0; round < 24; round += 2) {
    ZT_ROUND(a, e, kRoundConstants[round])
    ZT_ROUND(e, a, kRoundConstants[round + 1])
  }
  st[0] = aba, st[1] = abe, st[2] = abi, st[3] = abo, st[4] = abu;
  st[5] = aga, st[6] = age, st[7] = agi, st[8] = ago, st[9] = agu;
  st[10] = aka, st[11] = ake, st[12] = aki, st[13] = ako, st[14] = aku;
  st[15] = ama, st[16] = ame, st[17] = ami, st[18] = amo, st[19] = amu;
  st[20] = asa, st[21] = ase, st[22] = asi, st[23] = aso, st[24] = asu;
}

using Permutation = void (*)(std::uint64_t*);

void permute_portable(std::uint64_t st[25]) { permute(st); }

#if defined(__x86_64__) && defined(__GNUC__)
// ANDN (BMI1) and RORX (BMI2) shorten chi and the rotations by about a fifth; chosen at
// run time so the build stays portable.
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::uint64_t st[25]) { permute(st); }
#endif

Permutation pick_permutation() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  // Both are needed, since permute_bmi may contain either kind of instruction and could crash on a
  // CPU without it.
  if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) return permute_bmi;
#endif
  return permute_portable;
}

}  // namespace

void keccak_f1600(std::uint64_t st[25]) {
  // Set once on the first call, even when several threads arrive together.
  static const Permutation chosen = pick_permutation();
  chosen(st);
}

#undef ZT_LANES
#undef ZT_ROUND
#undef ZT_CHI_ROW
#undef ZT_ROL

namespace {

// The 256-bit sponge; Keccak and SHA-3 differ only in the first padding byte.
void sponge256(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::uint8_t pad) {
  std::uint64_t st[25] = {};
  // Leaves 0 to 135 bytes: 300 bytes make two passes and leave 28, while 136 leave 0 and still get
  // a block of padding alone.
  while (size >= kRate) {
    for (int i = 0; i < 17; ++i) st[i] ^= load_le(data + 8 * i);
    keccak_f1600(st);
    data += kRate;
    size -= kRate;
  }
  // The last, partial block with the padding pad … 0x80.
  std::uint8_t last[kRate] = {};
  // A null data is allowed with size 0, but memcpy must not receive it.
  if (size) std::memcpy(last, data, size);
  // XOR rather than assignment, because with 135 bytes left both marks share the last byte: 0x01 ^
  // 0x80 = 0x81.
  last[size] ^= pad;
  last[kRate - 1] ^= 0x80;
  for (int i = 0; i < 17; ++i) st[i] ^= load_le(last + 8 * i);
  keccak_f1600(st);
  // 32 bytes fit within one block's rate, so no further permutation is needed.
  for (int i = 0; i < 4; ++i) store_le(out + 8 * i, st[i]);
}

}  // namespace

void keccak256_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out) { sponge256(data, size, out, 0x01); }

// 0x06 is SHA-3's suffix bits 0, 1 and then the first padding 1, lowest bit first; Keccak's 0x01
// is that padding bit alone.
void sha3_256_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out) { sponge256(data, size, out, 0x06); }

}  // namespace ztypes
