// Independent signer for the end-to-end tests: ethers' secp256k1 over the
// SHA-256 digest, and the canonical transaction encoding written from the
// record layout (u64 little-endian lengths, amounts as decimal text).
//   node signer.mjs address <secret hex>
//   node signer.mjs sign-text <secret hex> <text>
//   node signer.mjs transfer <secret hex> <receiver> <amount> <fee> <nonce>
//   node signer.mjs call <url> <method> <params json>   (ethers as a JSON-RPC client)
import { JsonRpcProvider, SigningKey, computeAddress, sha256 } from 'ethers';

const [command, secret, ...rest] = process.argv.slice(2);
const key = secret.startsWith('0x') || command === 'call' ? secret : '0x' + secret;

const nativeAddress = () => computeAddress(key).toLowerCase().replace(/^0x/, 'zPub');
const zsig = (bytes) => {
  const signature = new SigningKey(key).sign(sha256(bytes));
  return 'zSig' + signature.r.slice(2) + signature.s.slice(2);
};
const u64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
};
const text = (t) => {
  const b = Buffer.from(t, 'utf8');
  return Buffer.concat([u64(b.length), b]);
};
const encodeTx = (tx) =>
  Buffer.concat([
    text(tx.sender), text(tx.receiver), text(BigInt(tx.amount).toString()), text(BigInt(tx.fee).toString()),
    u64(tx.nonce), text(tx.signature), u64(tx.data_payload.length), Buffer.from(tx.data_payload),
  ]);

if (command === 'address') {
  console.log(nativeAddress());
} else if (command === 'sign-text') {
  console.log(zsig(Buffer.from(rest[0], 'utf8')));
} else if (command === 'transfer') {
  const [receiver, amount, fee, nonce] = rest;
  const tx = { sender: nativeAddress(), receiver, amount, fee, nonce: Number(nonce), signature: '', data_payload: [] };
  tx.signature = zsig(encodeTx(tx));
  console.log(JSON.stringify(tx));
} else if (command === 'call') {
  // ethers batches by default; the endpoint takes one request per body. The
  // network is given, so ethers asks nothing before the call itself.
  const provider = new JsonRpcProvider(secret, 1383295057, { batchMaxCount: 1, staticNetwork: true });
  const result = await provider.send(rest[0], JSON.parse(rest[1]));
  console.log(JSON.stringify(result));
  provider.destroy();
} else {
  console.error('unknown command ' + command);
  process.exit(2);
}
