// Raw transactions a wallet signs that the node must refuse, and one it takes:
// a 19-byte receiver, a valid testnet transfer (nonce 0), and the high-s twin
// of that transfer. One hex line each.
//   node raw_signer.mjs <secret hex>
import { Signature, Transaction, Wallet, keccak256, encodeRlp, toBeArray, getBytes, hexlify } from 'ethers';

const wallet = new Wallet('0x' + process.argv[2]);
const CHAIN_ID = 1383295058n;
const N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
const q = (n) => (n === 0n ? '0x' : hexlify(toBeArray(n)));

function signFields(to) {
  const fields = [q(0n), q(1000000000n), q(21000n), to, q(10n ** 17n), '0x'];
  const digest = keccak256(encodeRlp([...fields, q(CHAIN_ID), '0x', '0x']));
  const sig = wallet.signingKey.sign(digest);
  return { fields, sig };
}

const short = signFields('0x' + '35'.repeat(19));
console.log(encodeRlp([...short.fields, q(CHAIN_ID * 2n + 35n + BigInt(short.sig.yParity)), short.sig.r, short.sig.s]));

const tx = Transaction.from({ type: 0, chainId: CHAIN_ID, nonce: 0, gasPrice: 1000000000n, gasLimit: 21000n,
  to: '0x' + '35'.repeat(20), value: 10n ** 17n });
tx.signature = wallet.signingKey.sign(tx.unsignedHash);
console.log(tx.serialized);

// The same signature with s replaced by n - s and the other recovery id.
const good = Signature.from(tx.signature);
const highS = q(N - BigInt(good.s));
const v = CHAIN_ID * 2n + 35n + BigInt(1 - good.yParity);
const fields = [q(0n), q(1000000000n), q(21000n), '0x' + '35'.repeat(20), q(10n ** 17n), '0x'];
console.log(encodeRlp([...fields, q(v), good.r, highS]));
void getBytes;
